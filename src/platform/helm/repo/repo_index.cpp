/*
 * Parses a chart repository index, YAML or JSON, into compact sorted tables and answers lookups on
 * them. LoadIndex feeds parser events to an IndexSink, a state machine that walks the root and the
 * entries mapping itself and buffers other nodes in a Capture. A NodeDecoder turns each captured
 * node into records whose texts and tables live in an Arena. Finish must run after the last event
 * and before the arena is handed to the IndexFile, since it sorts the entries and drops the intern
 * tables. Views given out stay valid as long as that index's data.
 */
#include "platform/helm/repo/repo_index.h"
#include "base/file.h"
#include "platform/golang/url.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/golang/path.h"
#include "platform/golang/quote.h"
#include "platform/golang/strings.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"
#include "platform/json/unmarshal.h"
#include "platform/semver/constraints.h"
#include "platform/semver/version.h"
#include "platform/yaml/event_reader.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm {

// Bump allocator for every text and table of an index. All stored types are trivially
// destructible, so the blocks are simply freed with the index.
class Arena {
 public:
  static constexpr size_t kBlockSize = 256 * 1024;

  // Hands out n bytes at the requested alignment by advancing through the current block. For an
  // address 5 past a multiple of 8 and align 8, pad is (8 - 5) % 8 = 3; the outer modulo turns a
  // pad of 8 into 0 when the address is already aligned.
  void* Allocate(size_t n, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    if (cur_ == nullptr || pad + n > left_) {
      // The limit is 262144 / 4 = 65536 bytes, alignment included. It is tested only when the
      // piece does not fit, so a larger piece may still come from the current block if there is
      // room. Giving big pieces their own block avoids abandoning a mostly free one.
      if (n + align > kBlockSize / 4) {
        // A big piece gets a block of its own; the current block stays in use.
        blocks_.push_back(std::make_unique<char[]>(n + align));
        bytes_ += n + align;
        char* p = blocks_.back().get();
        return p + (align - reinterpret_cast<uintptr_t>(p) % align) % align;
      }
      blocks_.push_back(std::make_unique<char[]>(kBlockSize));
      bytes_ += kBlockSize;
      cur_ = blocks_.back().get();
      left_ = kBlockSize;
      // The pad depended on the old address and has to be worked out again. The piece surely fits
      // now, as n + align is at most a quarter of the block.
      pad = (align - reinterpret_cast<uintptr_t>(cur_) % align) % align;
    }
    char* p = cur_ + pad;
    cur_ += pad + n;
    left_ -= pad + n;
    return p;
  }

  // Constructs the copies in raw arena bytes. The copy is shallow: views and spans inside the
  // elements must already point into the arena, or they would dangle once the caller's buffers go.
  template <class T>
  std::span<const T> CopySpan(const std::vector<T>& v) {
    if (v.empty()) return {};
    T* p = static_cast<T*>(Allocate(sizeof(T) * v.size(), alignof(T)));
    std::uninitialized_copy(v.begin(), v.end(), p);
    return {p, v.size()};
  }

  // The stored copy of a small table that repeats from version to version (keywords,
  // maintainers, annotations, dependencies); equal tables share one copy while the intern tables
  // live. Texts in the tables must come from Intern, so that equal texts are equal pointers.
  template <class T>
  std::span<const T> InternSpan(const std::vector<T>& v) {
    if (v.empty()) return {};
    size_t h = v.size();
    // Multiplying before each step makes the hash depend on order, so that reordered lists usually
    // land in different buckets.
    for (const T& x : v) h = h * 1000003 ^ HashOf(x);
    auto& table = std::get<SpanTable<T>>(spans_);
    auto [lo, hi] = table.equal_range(h);
    for (auto it = lo; it != hi; ++it) {
      // An equal hash only narrows the search. Different tables may share one, which is why the
      // table is a multimap and each candidate is compared in full.
      if (std::ranges::equal(it->second, v, [](const T& a, const T& b) { return Same(a, b); })) {
        return it->second;
      }
    }
    std::span<const T> stored = CopySpan(v);
    table.emplace(h, stored);
    return stored;
  }

  // The stored copy of s; equal texts share one copy while the intern table lives.
  std::string_view Intern(std::string_view s) {
    if (s.empty()) return {};
    auto it = interned_.find(s);
    if (it != interned_.end()) return *it;
    char* p = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    std::string_view stored(p, s.size());
    // The set keeps the arena copy as its key. Inserting s itself would leave it pointing into a
    // caller's temporary buffer.
    interned_.insert(stored);
    return stored;
  }

  // Swapping with an empty set frees the buckets, which clear() would keep. Stored texts remain
  // valid, but a text interned afterwards gets a new copy, so pointer equality no longer holds
  // across this call.
  void DropInternTable() {
    std::unordered_set<std::string_view>().swap(interned_);
    spans_ = {};
  }
  // Counts whole blocks as allocated, including the unused tail of each.
  size_t bytes() const { return bytes_; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t bytes_ = 0;
  std::unordered_set<std::string_view> interned_;

  template <class T>
  using SpanTable = std::unordered_multimap<size_t, std::span<const T>>;
  std::tuple<SpanTable<std::string_view>, SpanTable<StringPair>, SpanTable<IndexMaintainer>,
             SpanTable<IndexDependency>>
      spans_;

  // Interned texts: the same text is the same pointer.
  static size_t HashOf(std::string_view s) {
    // Hashing the address spares reading the text. Empty texts come from Intern as null views, so
    // they hash alike too.
    return std::hash<const void*>()(s.data()) ^ (s.size() << 1);
  }
  static size_t HashOf(const StringPair& p) { return HashOf(p.first) * 31 ^ HashOf(p.second); }
  static size_t HashOf(const IndexMaintainer& m) {
    return (HashOf(m.name) * 31 ^ HashOf(m.email)) * 31 ^ HashOf(m.url);
  }
  // The condition and the tags' contents are left out of the hash. That is allowed because Same
  // compares them; dependencies differing only there just cost an extra comparison.
  static size_t HashOf(const IndexDependency& d) {
    size_t h = HashOf(d.name) * 31 ^ HashOf(d.version);
    h = h * 31 ^ HashOf(d.repository);
    h = h * 31 ^ HashOf(d.alias);
    return h * 31 ^ d.tags.size() ^ static_cast<size_t>(d.enabled);
  }
  // The comparisons go by content, so a text that was not interned cannot cause a wrong match; it
  // would only hash differently and be stored a second time.
  static bool Same(std::string_view a, std::string_view b) { return a == b; }
  static bool Same(const StringPair& a, const StringPair& b) { return a == b; }
  static bool Same(const IndexMaintainer& a, const IndexMaintainer& b) {
    return a.name == b.name && a.email == b.email && a.url == b.url;
  }
  static bool Same(const IndexDependency& a, const IndexDependency& b) {
    return a.name == b.name && a.version == b.version && a.repository == b.repository &&
           a.condition == b.condition && a.alias == b.alias && a.enabled == b.enabled &&
           std::ranges::equal(a.tags, b.tags);
  }
};

struct IndexFile::Impl {
  // The views and spans below, and those inside the entries, point into this arena, so the two
  // must live and move together. Only the entries vector has its own heap storage.
  Arena arena;
  std::string_view api_version;
  std::string_view generated;
  std::span<const std::string_view> public_keys;
  std::span<const StringPair> annotations;
  std::vector<ChartEntry> entries;  // by name
};

namespace {

using semver::Version;

// An error of sigs.k8s.io/yaml's JSON step: "json: <text>" after its prefix.
Error JSONError(std::string text) {
  return PlainError(std::string(yaml::kJSONStepErrorPrefix) + "json: " + std::move(text));
}

// encoding/json's type error after that prefix.
Error JSONTypeError(std::string_view kind, std::string_view field, std::string_view type) {
  return yaml::JSONStepError(json::UnmarshalTypeError(kind, field, type));
}

bool EqualFold(std::string_view a, std::string_view b) { return golang::EqualFoldASCII(a, b); }

// Helm's sanitizeString: every Unicode space becomes a blank, characters that are not printable
// go.
std::string_view Sanitize(std::string_view s, std::string& scratch) {
  // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above 0x7e),
  // so non-ASCII text takes the slow path. On the fast path the result is s itself, uncopied.
  bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (plain) return s;
  scratch.clear();
  while (!s.empty()) {
    auto [r, n] = golang::DecodeRune(s);
    // Space is tested before printability, so a tab becomes a blank and is not dropped: "a\tb"
    // gives "a b", while "a\x01b" gives "ab".
    if (golang::IsSpace(r)) {
      scratch += ' ';
    } else if (golang::IsPrint(r)) {
      // An invalid byte decodes as U+FFFD with width 1 and is written as the three-byte
      // replacement character. A genuine U+FFFD has width 3 and is copied as it stands.
      if (r == 0xFFFD && n == 1) {
        scratch += "\xEF\xBF\xBD";
      } else {
        scratch.append(s.substr(0, n));
      }
    }
    s.remove_prefix(n);
  }
  // The view points into scratch and lasts only until the next call with the same buffer, so
  // callers intern it at once.
  return scratch;
}

// One event of a captured node, its texts kept in the capture's buffer.
struct Ev {
  yaml_event_type_t type;
  // Offsets are used, not pointers, because the text buffer may move while it grows.
  uint32_t off = 0, len = 0;  // scalar text
  uint32_t tag_off = 0, tag_len = 0;
  // Counted from 0 as libyaml does; messages add 1.
  uint32_t line = 0;
  bool plain = false;  // a plain scalar without a tag
};

struct Capture {
  std::vector<Ev> events;
  std::string texts;
  // Open mappings and sequences. A value of 0 after Add means that the node is complete: a scalar
  // stays at 0, and {a: [1]} runs through 1, 1, 2, 2, 1, 0.
  int depth = 0;

  void Clear() {
    events.clear();
    texts.clear();
    depth = 0;
  }
  void Add(const yaml_event_t& e) {
    Ev ev{.type = e.type, .line = static_cast<uint32_t>(e.start_mark.line)};
    if (e.type == YAML_SCALAR_EVENT) {
      ev.off = static_cast<uint32_t>(texts.size());
      ev.len = static_cast<uint32_t>(e.data.scalar.length);
      // The text belongs to the parser's event and must be copied to outlive it.
      texts.append(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      if (e.data.scalar.tag != nullptr) {
        const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
        ev.tag_off = static_cast<uint32_t>(texts.size());
        ev.tag_len = static_cast<uint32_t>(std::strlen(tag));
        texts.append(tag);
      }
      // Quoted scalars have plain_implicit at 0, so true can resolve to a bool while "true" stays
      // a string.
      ev.plain = e.data.scalar.plain_implicit != 0 && e.data.scalar.tag == nullptr;
    } else if (e.type == YAML_MAPPING_START_EVENT || e.type == YAML_SEQUENCE_START_EVENT) {
      ++depth;
    } else if (e.type == YAML_MAPPING_END_EVENT || e.type == YAML_SEQUENCE_END_EVENT) {
      --depth;
    }
    events.push_back(ev);
  }
  std::string_view Text(const Ev& e) const { return std::string_view(texts).substr(e.off, e.len); }
  std::string_view Tag(const Ev& e) const {
    return std::string_view(texts).substr(e.tag_off, e.tag_len);
  }
};

// A scalar as the JSON step sees it.
struct Scalar {
  // A null has empty text, which lets text readers treat it as an empty field.
  enum Kind { kNull, kString, kNumber, kBool } kind = kNull;
  std::string text;  // strings; numbers and bools in the form a text field takes
  bool flag = false;
};

const char* KindName(const Ev& e, const Scalar* s) {
  if (e.type == YAML_MAPPING_START_EVENT) return "object";
  if (e.type == YAML_SEQUENCE_START_EVENT) return "array";
  if (s != nullptr && s->kind == Scalar::kNumber) return "number";
  if (s != nullptr && s->kind == Scalar::kBool) return "bool";
  return "string";
}

// Decodes captured nodes into the arena's records. `json` is set for JSON input, where texts are
// not coerced and unknown keys are ignored.
class NodeDecoder {
 public:
  // Keeps references to the capture and the arena. The capture must stay unchanged while the
  // decoder is in use, since events are read in place.
  NodeDecoder(const Capture& c, Arena& arena, bool json) : c_(c), arena_(arena), json_(json) {}

  // The next event to read. Readers that take a field name start with it on the first event of
  // their value and, on success, leave it just past the value.
  size_t pos = 0;

  // There is no bounds check. Captures hold whole, balanced nodes, so the loops below meet their
  // end event before the events run out.
  const Ev& Peek() const { return c_.events[pos]; }

  Result<Scalar> ReadScalar(const Ev& e) const {
    std::string_view text = c_.Text(e);
    // The input was already accepted as JSON, so an unquoted token that is not null, true or false
    // has to be a number. It is kept as spelled in the source.
    if (json_ && e.plain) {
      Scalar s;
      if (text == "null") return s;
      if (text == "true" || text == "false")
        return Scalar{Scalar::kBool, std::string(text), text == "true"};
      return Scalar{Scalar::kNumber, std::string(text)};
    }
    ZARN_ASSIGN_OR_RETURN(auto resolved, yaml::ResolveScalar(c_.Tag(e), text, e.plain));
    Scalar s;
    switch (resolved.type) {
      case yaml::ScalarType::kNull:
        return s;
      case yaml::ScalarType::kBool:
        s.kind = Scalar::kBool;
        s.flag = resolved.value.AsBool();
        break;
      case yaml::ScalarType::kInt:
      case yaml::ScalarType::kFloat:
        s.kind = Scalar::kNumber;
        break;
      default:
        s.kind = Scalar::kString;
        s.text = resolved.value.AsString();
        return s;
    }
    // For YAML the text is made from the resolved value, not from its spelling in the source. If
    // no conversion exists, the text stays empty.
    if (auto t = yaml::CoerceToJSONString(resolved.value)) s.text = *t;
    return s;
  }

  Error TypeError(const Ev& e, const Scalar* s, std::string_view field,
                  std::string_view type) const {
    return JSONTypeError(KindName(e, s), field, type);
  }

  // Steps over one whole node. A scalar leaves depth at 0 and costs one event; {a: 1} takes four,
  // up to its matching end.
  void Skip() {
    int depth = 0;
    do {
      const Ev& e = c_.events[pos++];
      if (e.type == YAML_MAPPING_START_EVENT || e.type == YAML_SEQUENCE_START_EVENT) ++depth;
      if (e.type == YAML_MAPPING_END_EVENT || e.type == YAML_SEQUENCE_END_EVENT) --depth;
    } while (depth > 0);
  }

  // A text field. YAML numbers and bools become texts; in JSON they are type errors.
  Result<std::string_view> ReadText(std::string_view field) {
    const Ev& e = c_.events[pos];
    if (e.type != YAML_SCALAR_EVENT) return std::unexpected(TypeError(e, nullptr, field, "string"));
    ++pos;
    ZARN_ASSIGN_OR_RETURN(Scalar s, ReadScalar(e));
    if (s.kind == Scalar::kNull) return std::string_view();
    if (json_ && s.kind != Scalar::kString) {
      return std::unexpected(TypeError(e, &s, field, "string"));
    }
    // s and scratch_ are both temporary, so the text must be copied into the arena before it is
    // returned.
    return arena_.Intern(Sanitize(s.text, scratch_));
  }

  // A text field that Helm does not sanitise.
  Result<std::string_view> ReadRawText(std::string_view field) {
    const Ev& e = c_.events[pos];
    if (e.type != YAML_SCALAR_EVENT) return std::unexpected(TypeError(e, nullptr, field, "string"));
    ++pos;
    ZARN_ASSIGN_OR_RETURN(Scalar s, ReadScalar(e));
    // A null needs no branch of its own: its text is empty, and Intern answers an empty view for
    // that.
    if (json_ && s.kind != Scalar::kString && s.kind != Scalar::kNull) {
      return std::unexpected(TypeError(e, &s, field, "string"));
    }
    return arena_.Intern(s.text);
  }

  Result<bool> ReadBool(std::string_view field) {
    const Ev& e = c_.events[pos];
    if (e.type != YAML_SCALAR_EVENT) return std::unexpected(TypeError(e, nullptr, field, "bool"));
    ++pos;
    ZARN_ASSIGN_OR_RETURN(Scalar s, ReadScalar(e));
    if (s.kind == Scalar::kNull) return false;
    // There is no conversion here, so a quoted "true" is a type error even in YAML.
    if (s.kind != Scalar::kBool) return std::unexpected(TypeError(e, &s, field, "bool"));
    return s.flag;
  }

  Result<std::span<const std::string_view>> ReadTextList(std::string_view field, bool sanitize) {
    const Ev& e = c_.events[pos];
    if (e.type == YAML_SCALAR_EVENT) {
      ZARN_ASSIGN_OR_RETURN(Scalar s, ReadScalar(e));
      // Null stands for an empty list; other scalars are refused and not wrapped into a one-item
      // list.
      if (s.kind != Scalar::kNull) return std::unexpected(TypeError(e, &s, field, "[]string"));
      ++pos;
      return std::span<const std::string_view>();
    }
    if (e.type != YAML_SEQUENCE_START_EVENT) {
      return std::unexpected(TypeError(e, nullptr, field, "[]string"));
    }
    ++pos;
    std::vector<std::string_view> items;
    while (Peek().type != YAML_SEQUENCE_END_EVENT) {
      // Null items are kept as empty texts, so ["a", null] gives two items, "a" and "".
      ZARN_ASSIGN_OR_RETURN(auto item, sanitize ? ReadText(field) : ReadRawText(field));
      items.push_back(item);
    }
    ++pos;
    return arena_.InternSpan(items);
  }

  // Walks a mapping, calling on_key(key, line) with pos at the value; on_key must consume the
  // value. A null scalar in place of the mapping is an empty one. Repeated keys fail in YAML.
  template <class F>
  Result<bool> ReadMapping(std::string_view field, std::string_view type, F&& on_key) {
    const Ev& e = c_.events[pos];
    if (e.type == YAML_SCALAR_EVENT) {
      ZARN_ASSIGN_OR_RETURN(Scalar s, ReadScalar(e));
      if (s.kind != Scalar::kNull) return std::unexpected(TypeError(e, &s, field, type));
      ++pos;
      // False means null and true means a mapping was there, even an empty one. ReadChartVersion
      // needs the difference: a null entry is reported as empty, while {} goes on to validation
      // and fails for its missing name.
      return false;
    }
    if (e.type != YAML_MAPPING_START_EVENT)
      return std::unexpected(TypeError(e, nullptr, field, type));
    ++pos;
    std::vector<std::string> seen;
    while (Peek().type != YAML_MAPPING_END_EVENT) {
      const Ev& k = c_.events[pos];
      if (k.type != YAML_SCALAR_EVENT) {
        return std::unexpected(PlainError("error converting YAML to JSON: yaml: invalid map key"));
      }
      ++pos;
      ZARN_ASSIGN_OR_RETURN(Scalar ks, ReadScalar(k));
      std::string key = ks.kind == Scalar::kNull ? std::string() : ks.text;
      if (!json_) {
        // Keys are compared after resolution, so 1 and "1" collide in YAML. The comparison
        // respects case: "name" and "Name" both pass, fill the same field, and the later one wins.
        // In JSON a repeated key simply runs on_key again.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
          return std::unexpected(PlainError(fmt::format(
              "error converting YAML to JSON: yaml: unmarshal errors:\n  line {}: key {} already "
              "set in map",
              k.line + 1, golang::Quote(key))));
        }
        seen.push_back(key);
      }
      // The key view dies with this iteration, so a callback that keeps the key has to intern it,
      // as ReadTextMap does.
      ZARN_TRY(on_key(std::string_view(key)));
    }
    ++pos;
    return true;
  }

  Result<void> Unknown(std::string_view key) {
    if (!json_)
      return std::unexpected(JSONError(fmt::format("unknown field {}", golang::Quote(key))));
    // The value is still unread at this point. Skipping it meets on_key's duty to consume;
    // otherwise ReadMapping would take the value for the next key.
    Skip();
    return {};
  }

  Result<std::span<const StringPair>> ReadTextMap(std::string_view field) {
    std::vector<StringPair> pairs;
    ZARN_TRY(ReadMapping(field, "map[string]string", [&](std::string_view key) -> Result<void> {
      ZARN_ASSIGN_OR_RETURN(auto v, ReadRawText(field));
      std::string_view k = arena_.Intern(key);
      // Only JSON gets here with a repeated key, and the last value wins: {"a": "1", "a": "2"}
      // stores a = "2".
      for (auto& p : pairs) {
        if (p.first == k) {
          p.second = v;
          return {};
        }
      }
      pairs.emplace_back(k, v);
      return {};
    }));
    // Sorting makes the table independent of the order in the source, so versions listing the same
    // annotations in another order share one stored copy.
    std::sort(pairs.begin(), pairs.end());
    return arena_.InternSpan(pairs);
  }

  // A list of mappings; null items are counted in *nulls.
  template <class F>
  Result<void> ReadRecordList(std::string_view field, std::string_view type, int* nulls, F&& item) {
    const Ev& e = c_.events[pos];
    if (e.type == YAML_SCALAR_EVENT) {
      ZARN_ASSIGN_OR_RETURN(Scalar s, ReadScalar(e));
      if (s.kind != Scalar::kNull) return std::unexpected(TypeError(e, &s, field, type));
      ++pos;
      return {};
    }
    if (e.type != YAML_SEQUENCE_START_EVENT)
      return std::unexpected(TypeError(e, nullptr, field, type));
    ++pos;
    while (Peek().type != YAML_SEQUENCE_END_EVENT) {
      // The callback must consume exactly one item, or the loop would lose its place in the
      // sequence.
      ZARN_TRY(item());
    }
    ++pos;
    (void)nulls;
    return {};
  }

  // Decodes one version entry. *is_null is set for a null entry. Validation problems are
  // returned in *invalid (the entry is then dropped); decode errors fail the load.
  Result<void> ReadChartVersion(ChartVersion& cv, bool* is_null, std::string* invalid) {
    // Null items are only noted while decoding and judged later by Validate, so they drop this
    // version without failing the whole load.
    bool null_maintainer = false;
    size_t null_dependency = SIZE_MAX;  // the first null dependency
    std::vector<IndexMaintainer> maintainers;
    std::vector<IndexDependency> dependencies;
    ZARN_ASSIGN_OR_RETURN(
        bool present,
        ReadMapping(
            "IndexFile.entries", "repo.ChartVersion", [&](std::string_view key) -> Result<void> {
              // Field names match without regard to case, as in Go's encoding/json, and the path
              // keeps the key's spelling from the source for error messages.
              auto field = [&](std::string_view name) { return EqualFold(key, name); };
              std::string path = "ChartVersion." + std::string(key);
              if (field("name")) return Assign(cv.name, ReadText(path));
              if (field("version")) return Assign(cv.version, ReadText(path));
              if (field("apiVersion")) return Assign(cv.api_version, ReadRawText(path));
              if (field("appVersion")) return Assign(cv.app_version, ReadText(path));
              if (field("description")) return Assign(cv.description, ReadText(path));
              if (field("home")) return Assign(cv.home, ReadText(path));
              if (field("icon")) return Assign(cv.icon, ReadText(path));
              if (field("kubeVersion")) return Assign(cv.kube_version, ReadText(path));
              if (field("type")) return Assign(cv.type, ReadRawText(path));
              if (field("condition")) return Assign(cv.condition, ReadText(path));
              if (field("tags")) return Assign(cv.tags, ReadText(path));
              if (field("digest")) return Assign(cv.digest, ReadRawText(path));
              if (field("created")) return Assign(cv.created, ReadRawText(path));
              // These keys are read for their type and then discarded. Without this branch a YAML
              // index that carries them would fail with an unknown field.
              if (field("checksum") || field("engine") || field("tillerVersion") || field("url")) {
                std::string_view ignored;
                return Assign(ignored, ReadRawText(path));
              }
              if (field("keywords")) return Assign(cv.keywords, ReadTextList(path, true));
              if (field("sources")) return Assign(cv.sources, ReadTextList(path, true));
              if (field("urls")) return Assign(cv.urls, ReadTextList(path, false));
              if (field("annotations")) return Assign(cv.annotations, ReadTextMap(path));
              if (field("deprecated")) return Assign(cv.deprecated, ReadBool(path));
              if (field("removed")) return Assign(cv.removed, ReadBool(path));
              if (field("maintainers")) {
                // A repeated key starts the list afresh, so its items replace the earlier ones and
                // are not added to them.
                maintainers.clear();
                return ReadRecordList(path, "[]*chart.Maintainer", nullptr, [&]() -> Result<void> {
                  IndexMaintainer m;
                  ZARN_ASSIGN_OR_RETURN(bool ok, ReadMaintainer(m));
                  if (!ok) null_maintainer = true;
                  maintainers.push_back(m);
                  return {};
                });
              }
              if (field("dependencies")) {
                dependencies.clear();
                return ReadRecordList(path, "[]*chart.Dependency", nullptr, [&]() -> Result<void> {
                  IndexDependency d;
                  ZARN_ASSIGN_OR_RETURN(bool ok, ReadDependency(d));
                  // The size before the push is the index this record will get: for [ok, null] it
                  // is 1. The blank record is pushed as well, which keeps positions in line with
                  // the source.
                  if (!ok && null_dependency == SIZE_MAX) null_dependency = dependencies.size();
                  dependencies.push_back(d);
                  return {};
                });
              }
              return Unknown(key);
            }));
    *is_null = !present;
    if (!present) return {};
    // The vectors are stored only after the last key, when they can no longer change.
    cv.maintainers = arena_.InternSpan(maintainers);
    cv.dependencies = arena_.InternSpan(dependencies);
    // A missing or null apiVersion counts as "v1". The literal has static lifetime, so this view
    // needs no arena copy.
    if (cv.api_version.empty()) cv.api_version = "v1";
    *invalid = Validate(cv, null_maintainer, null_dependency);
    return {};
  }

 private:
  // Stores a reader's result in a field or passes its error on; on an error the field keeps its
  // old value.
  template <class T, class R>
  static Result<void> Assign(T& out, R&& r) {
    if (!r) return std::unexpected(r.error());
    out = *r;
    return {};
  }

  Result<bool> ReadMaintainer(IndexMaintainer& m) {
    return ReadMapping("ChartVersion.maintainers", "chart.Maintainer",
                       [&](std::string_view key) -> Result<void> {
                         std::string path = "Maintainer." + std::string(key);
                         if (EqualFold(key, "name")) return Assign(m.name, ReadText(path));
                         if (EqualFold(key, "email")) return Assign(m.email, ReadText(path));
                         if (EqualFold(key, "url")) return Assign(m.url, ReadText(path));
                         return Unknown(key);
                       });
  }

  Result<bool> ReadDependency(IndexDependency& d) {
    return ReadMapping("ChartVersion.dependencies", "chart.Dependency",
                       [&](std::string_view key) -> Result<void> {
                         std::string path = "Dependency." + std::string(key);
                         if (EqualFold(key, "name")) return Assign(d.name, ReadText(path));
                         if (EqualFold(key, "version")) return Assign(d.version, ReadText(path));
                         if (EqualFold(key, "repository"))
                           return Assign(d.repository, ReadText(path));
                         if (EqualFold(key, "condition"))
                           return Assign(d.condition, ReadText(path));
                         // Read without sanitising, so Validate sees the alias as written: a
                         // control character in it is refused and not silently removed.
                         if (EqualFold(key, "alias")) return Assign(d.alias, ReadRawText(path));
                         if (EqualFold(key, "tags"))
                           return Assign(d.tags, ReadTextList(path, true));
                         if (EqualFold(key, "enabled")) return Assign(d.enabled, ReadBool(path));
                         // Checked for its type and then stepped over; the values are not stored
                         // in the index.
                         if (EqualFold(key, "import-values")) {
                           const Ev& e = Peek();
                           if (e.type == YAML_MAPPING_START_EVENT) {
                             return std::unexpected(TypeError(e, nullptr, path, "[]interface {}"));
                           }
                           if (e.type == YAML_SCALAR_EVENT) {
                             ZARN_ASSIGN_OR_RETURN(Scalar s, ReadScalar(e));
                             if (s.kind != Scalar::kNull)
                               return std::unexpected(TypeError(e, &s, path, "[]interface {}"));
                           }
                           Skip();
                           return {};
                         }
                         return Unknown(key);
                       });
  }

  // Chart metadata validation as Helm runs it on index entries; "" when valid.
  static std::string Validate(const ChartVersion& cv, bool null_maintainer,
                              size_t null_dependency) {
    // The checks run in a fixed order and the first problem found is the one reported.
    if (cv.name.empty()) return "validation: chart.metadata.name is required";
    // The base name differs from the name as soon as a separator is involved: "a/b" gives "b", and
    // "a/" gives "a".
    if (golang::PathBase(cv.name) != cv.name) {
      return fmt::format("validation: chart.metadata.name {} is invalid", golang::Quote(cv.name));
    }
    if (cv.version.empty()) return "validation: chart.metadata.version is required";
    // Finish depends on this check: it parses the version again and dereferences the result
    // without testing it.
    if (!semver::NewVersion(cv.version)) {
      return fmt::format("validation: chart.metadata.version {} is invalid",
                         golang::Quote(cv.version));
    }
    if (!cv.type.empty() && cv.type != "application" && cv.type != "library") {
      return "validation: chart.metadata.type must be application or library";
    }
    if (null_maintainer) return "validation: maintainers must not contain empty or null nodes";
    for (size_t i = 0; i < cv.dependencies.size(); ++i) {
      const IndexDependency& d = cv.dependencies[i];
      // The null test sits inside the loop, so a bad alias at index 0 is reported before a null
      // item at index 1.
      if (i == null_dependency) {
        return "validation: dependencies must not contain empty or null nodes";
      }
      // An empty alias passes, since all_of holds for an empty range.
      bool alias_ok = std::all_of(d.alias.begin(), d.alias.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      });
      if (!alias_ok) {
        return fmt::format("validation: dependency {} has disallowed characters in the alias",
                           golang::Quote(d.name));
      }
    }
    return {};
  }

  const Capture& c_;
  Arena& arena_;
  bool json_;
  std::string scratch_;
};

// The event-driven half: walks the root mapping and the entries mapping itself and hands every
// other node, captured whole, to a NodeDecoder. Only one version entry is held at a time.
class IndexSink : public yaml::EventSink {
 public:
  // Only a view of the source name is kept, so the caller's text must outlive the sink.
  IndexSink(bool json, std::string_view source) : json_(json), source_(source) {}

  void Reset() override {
    // The result object is created here and nowhere else in the sink, so a Reset has to come
    // before the first event. Everything read so far is dropped, which lets a parse start over.
    impl = std::make_unique<IndexFile::Impl>();
    error_ = Error();
    state_ = kBeforeRoot;
    capture_.Clear();
    charts_.clear();
    by_name_.clear();
    root_keys_.clear();
    chart_names_.clear();
  }
  Result<void> StartDocument() override { return {}; }
  Result<void> EndDocument() override { return {}; }

  // A decode error is held until the text has been read to its end: a YAML syntax error further
  // on is what Helm reports, as it parses the whole text before decoding it.
  Result<void> OnEvent(const yaml_event_t& e) override {
    if (error_) return {};
    Result<void> r = Step(e);
    if (!r) error_ = r.error();
    return {};
  }

  const Error& error() const { return error_; }

 private:
  Result<void> Step(const yaml_event_t& e) {
    // Refusing aliases in every state means a Capture never contains one; the decoder has no case
    // for them.
    if (e.type == YAML_ALIAS_EVENT) {
      return std::unexpected(PlainError("repository index: aliases are not supported"));
    }
    switch (state_) {
      case kBeforeRoot:
        if (e.type == YAML_MAPPING_START_EVENT) {
          state_ = kRootKey;
          return {};
        }
        if (e.type == YAML_SCALAR_EVENT) {
          capture_.Clear();
          capture_.Add(e);
          NodeDecoder d(capture_, impl->arena, json_);
          ZARN_ASSIGN_OR_RETURN(Scalar s, d.ReadScalar(capture_.events[0]));
          state_ = kDone;
          // A null document counts as an empty index here; LoadIndex then refuses it for its
          // missing apiVersion.
          if (s.kind == Scalar::kNull) return {};
          return std::unexpected(
              JSONTypeError(KindName(capture_.events[0], &s), "", "repo.IndexFile"));
        }
        // Mappings and scalars were handled above and aliases earlier, which leaves a sequence.
        return std::unexpected(JSONTypeError("array", "", "repo.IndexFile"));
      case kRootKey: {
        if (e.type == YAML_MAPPING_END_EVENT) {
          state_ = kDone;
          return {};
        }
        ZARN_ASSIGN_OR_RETURN(std::string key, KeyText(e, root_keys_));
        if (EqualFold(key, "entries")) {
          state_ = kEntriesValue;
          // A repeated "entries" in JSON replaces the first.
          charts_.clear();
          by_name_.clear();
          chart_names_.clear();
          return {};
        }
        root_key_ = key;
        capture_.Clear();
        state_ = kRootValue;
        return {};
      }
      case kRootValue:
        capture_.Add(e);
        // Depth is back at 0 once the value's last event is in, which for a scalar is its first.
        if (capture_.depth == 0) {
          ZARN_TRY(DecodeRootField());
          state_ = kRootKey;
        }
        return {};
      case kEntriesValue:
        if (e.type == YAML_MAPPING_START_EVENT) {
          state_ = kChartKey;
          return {};
        }
        return NullOr(e, "IndexFile.entries", "map[string]repo.ChartVersions", kRootKey);
      case kChartKey: {
        if (e.type == YAML_MAPPING_END_EVENT) {
          state_ = kRootKey;
          return {};
        }
        ZARN_ASSIGN_OR_RETURN(std::string name, KeyText(e, chart_names_));
        // The map holds indexes because charts_ may move as it grows. A chart repeated in JSON
        // keeps its place, but its earlier versions are discarded.
        auto [it, added] = by_name_.try_emplace(name, charts_.size());
        if (added) {
          charts_.push_back({.name = impl->arena.Intern(name)});
        } else {
          charts_[it->second].versions.clear();
        }
        current_ = it->second;
        state_ = kChartValue;
        return {};
      }
      case kChartValue:
        if (e.type == YAML_SEQUENCE_START_EVENT) {
          state_ = kVersionItem;
          return {};
        }
        return NullOr(e, "IndexFile.entries", "repo.ChartVersions", kChartKey);
      case kVersionItem:
        if (e.type == YAML_SEQUENCE_END_EVENT) {
          // Helm checks the versions last to first and logs them in that order.
          auto& skipped = charts_[current_].skipped;
          for (auto it = skipped.rbegin(); it != skipped.rend(); ++it) log::Print(*it);
          skipped.clear();
          state_ = kChartKey;
          return {};
        }
        capture_.Clear();
        state_ = kVersionBody;
        // The event that shows there is another item is also the item's first event, so it must be
        // captured in this same step. A null item is even completed by it.
        [[fallthrough]];
      case kVersionBody:
        capture_.Add(e);
        if (capture_.depth == 0) {
          ZARN_TRY(DecodeVersion());
          state_ = kVersionItem;
        }
        return {};
      case kDone:
        return {};
    }
    return {};
  }

 public:
  // Sorts and stores what was read.
  void Finish() {
    Arena& arena = impl->arena;
    std::vector<ChartEntry> entries;
    entries.reserve(charts_.size());
    std::vector<std::pair<Version, const ChartVersion*>> order;
    std::vector<ChartVersion> sorted;
    for (Chart& c : charts_) {
      order.clear();
      for (const ChartVersion& v : c.versions) {
        // The pointers refer to c.versions, which therefore has to stay untouched until the sorted
        // copy is made.
        order.emplace_back(*semver::NewVersion(v.version), &v);  // validated when read
      }
      // Comparing b with a puts the newest first: 1.0.0, 2.0.0, 1.5.0 become 2.0.0, 1.5.0, 1.0.0.
      // Get relies on this order to find the highest match first. Versions that rank equal keep
      // their order from the source.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return b.first.LessThan(a.first); });
      sorted.clear();
      for (const auto& o : order) sorted.push_back(*o.second);
      // A chart whose versions were all dropped still gets an entry, with an empty span; Get has a
      // separate error for that case.
      entries.push_back({.name = c.name, .versions = arena.CopySpan(sorted)});
      // Frees each chart's list as soon as it is copied, so that the full set is not held twice.
      std::vector<ChartVersion>().swap(c.versions);
    }
    // Find does a binary search over this order. Names are unique, as by_name_ merges repeated
    // ones.
    std::sort(entries.begin(), entries.end(),
              [](const ChartEntry& a, const ChartEntry& b) { return a.name < b.name; });
    impl->entries = std::move(entries);
    impl->entries.shrink_to_fit();
    arena.DropInternTable();
  }

  std::unique_ptr<IndexFile::Impl> impl;

 private:
  // The usual path is kBeforeRoot, kRootKey, then either kRootValue and back, or kEntriesValue,
  // kChartKey, kChartValue and an alternation of kVersionItem and kVersionBody. Each closing event
  // returns to the level above, and the root's end leads to kDone.
  enum State {
    kBeforeRoot,
    kRootKey,
    kRootValue,
    kEntriesValue,
    kChartKey,
    kChartValue,
    kVersionItem,
    kVersionBody,
    kDone
  };
  struct Chart {
    // Points into the arena, so it outlives the parser's event and is reused by the final entry.
    std::string_view name;
    std::vector<ChartVersion> versions;
    std::vector<std::string> skipped;  // log lines of dropped versions, in text order
  };

  // Reads a key of the root or the entries mapping under the same rules as ReadMapping, with the
  // caller supplying the list of keys seen at that level. It overwrites capture_, so it may only
  // run between nodes.
  Result<std::string> KeyText(const yaml_event_t& e, std::vector<std::string>& seen) {
    if (e.type != YAML_SCALAR_EVENT) {
      return std::unexpected(PlainError("error converting YAML to JSON: yaml: invalid map key"));
    }
    capture_.Clear();
    capture_.Add(e);
    NodeDecoder d(capture_, impl->arena, json_);
    ZARN_ASSIGN_OR_RETURN(Scalar s, d.ReadScalar(capture_.events[0]));
    std::string key = s.text;
    if (!json_) {
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        return std::unexpected(PlainError(fmt::format(
            "error converting YAML to JSON: yaml: unmarshal errors:\n  line {}: key {} already set "
            "in map",
            e.start_mark.line + 1, golang::Quote(key))));
      }
      seen.push_back(key);
    }
    return key;
  }

  // Handles a value that is not the expected collection: null moves on to `next`, leaving the
  // collection empty, and anything else is a type error.
  Result<void> NullOr(const yaml_event_t& e, std::string_view field, std::string_view type,
                      State next) {
    capture_.Clear();
    capture_.Add(e);
    Scalar s;
    if (e.type == YAML_SCALAR_EVENT) {
      NodeDecoder d(capture_, impl->arena, json_);
      ZARN_ASSIGN_OR_RETURN(s, d.ReadScalar(capture_.events[0]));
      if (s.kind == Scalar::kNull) {
        state_ = next;
        return {};
      }
    }
    return std::unexpected(JSONTypeError(
        KindName(capture_.events[0], e.type == YAML_SCALAR_EVENT ? &s : nullptr), field, type));
  }

  Result<void> DecodeRootField() {
    NodeDecoder d(capture_, impl->arena, json_);
    const std::string& key = root_key_;
    std::string path = "IndexFile." + key;
    if (EqualFold(key, "apiVersion")) {
      ZARN_ASSIGN_OR_RETURN(impl->api_version, d.ReadRawText(path));
    } else if (EqualFold(key, "generated")) {
      ZARN_ASSIGN_OR_RETURN(impl->generated, d.ReadRawText(path));
    } else if (EqualFold(key, "publicKeys")) {
      ZARN_ASSIGN_OR_RETURN(impl->public_keys, d.ReadTextList(path, false));
    } else if (EqualFold(key, "annotations")) {
      ZARN_ASSIGN_OR_RETURN(impl->annotations, d.ReadTextMap(path));
    } else if (EqualFold(key, "serverInfo")) {
      const Ev& e = d.Peek();
      if (e.type == YAML_SEQUENCE_START_EVENT) {
        return std::unexpected(d.TypeError(e, nullptr, path, "map[string]interface {}"));
      }
      d.Skip();
    } else {
      // Any other root key fails the load in YAML and is stepped over in JSON.
      ZARN_TRY(d.Unknown(key));
    }
    return {};
  }

  // Null and invalid entries queue a log line and still answer success, so one bad version does
  // not cost the rest of the index. Only decode errors are passed up.
  Result<void> DecodeVersion() {
    NodeDecoder d(capture_, impl->arena, json_);
    ChartVersion cv;
    bool is_null = false;
    std::string invalid;
    ZARN_TRY(d.ReadChartVersion(cv, &is_null, &invalid));
    Chart& chart = charts_[current_];
    if (is_null) {
      chart.skipped.push_back(
          fmt::format("skipping loading invalid entry for chart {} from {}: empty entry",
                      golang::Quote(chart.name), source_));
      return {};
    }
    if (!invalid.empty()) {
      chart.skipped.push_back(
          fmt::format("skipping loading invalid entry for chart {} {} from {}: {}",
                      golang::Quote(chart.name), golang::Quote(cv.version), source_, invalid));
      return {};
    }
    chart.versions.push_back(cv);
    return {};
  }

  bool json_;
  std::string_view source_;
  State state_ = kBeforeRoot;
  Capture capture_;
  std::string root_key_;
  std::vector<std::string> root_keys_;
  std::vector<std::string> chart_names_;
  std::vector<Chart> charts_;
  std::unordered_map<std::string, size_t> by_name_;
  size_t current_ = 0;
  Error error_;
};

}  // namespace

// A default index has an empty Impl, so its accessors work. A moved-from one holds null and must
// not be read until it is assigned again.
IndexFile::IndexFile() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
IndexFile::~IndexFile() = default;
IndexFile::IndexFile(IndexFile&&) noexcept = default;
IndexFile& IndexFile::operator=(IndexFile&&) noexcept = default;

std::string_view IndexFile::api_version() const { return impl_->api_version; }
std::string_view IndexFile::generated() const { return impl_->generated; }
std::span<const std::string_view> IndexFile::public_keys() const { return impl_->public_keys; }
std::span<const StringPair> IndexFile::annotations() const { return impl_->annotations; }
std::span<const ChartEntry> IndexFile::entries() const { return impl_->entries; }

size_t IndexFile::MemoryUsage() const {
  // Covers the arena's blocks and the entry array, but not small bookkeeping such as the list of
  // blocks.
  return impl_->arena.bytes() + impl_->entries.capacity() * sizeof(ChartEntry);
}

const ChartEntry* IndexFile::Find(std::string_view name) const {
  // Needs the name order that Finish sets up. The search stops at the first name not below the
  // wanted one, so the exact comparison afterwards decides.
  auto it = std::lower_bound(impl_->entries.begin(), impl_->entries.end(), name,
                             [](const ChartEntry& e, std::string_view n) { return e.name < n; });
  if (it == impl_->entries.end() || it->name != name) return nullptr;
  return &*it;
}

Result<const ChartVersion*> IndexFile::Get(std::string_view name, std::string_view version) const {
  const ChartEntry* entry = Find(name);
  if (entry == nullptr) return std::unexpected(PlainError("no chart name found"));
  if (entry->versions.empty()) return std::unexpected(PlainError("no chart version found"));
  // Parsed before the exact match is tried, so a malformed version is an error even if an entry
  // has the same text. An empty version means "*".
  ZARN_ASSIGN_OR_RETURN(semver::Constraints constraint,
                        semver::NewConstraint(version.empty() ? "*" : version));
  if (!version.empty()) {
    // An identical version text wins over a higher version that would also satisfy it as a
    // constraint.
    for (const ChartVersion& v : entry->versions) {
      if (v.version == version) return &v;
    }
  }
  // Versions run from newest to oldest, so the first match is the highest: "^1.0.0" over 2.0.0,
  // 1.5.0, 1.0.0 skips 2.0.0 and answers 1.5.0.
  for (const ChartVersion& v : entry->versions) {
    auto parsed = semver::NewVersion(v.version);
    if (parsed && constraint.Check(*parsed)) return &v;
  }
  return std::unexpected(Errorf("no chart version found for {}-{}", name, version));
}

Result<IndexFile> LoadIndex(std::string_view data, std::string_view source) {
  if (data.empty()) return std::unexpected(PlainError("empty index.yaml file"));
  // Both formats go through the same event reader; this flag switches the decoding rules. JSON
  // gets no conversion of numbers to texts, ignores unknown keys and accepts repeated ones.
  bool json = nlohmann::json::accept(data.begin(), data.end());
  IndexSink sink(json, source);
  Result<void> read = yaml::ReadEvents(data, yaml::ParseLimits{}, 1, sink);
  // Syntax errors are looked at before the sink's held decode error, so they take precedence when
  // the text has both.
  if (!read) {
    std::string text = read.error().Text();
    if (text.starts_with("yaml:")) {
      return std::unexpected(PlainError("error converting YAML to JSON: " + text));
    }
    return std::unexpected(read.error());
  }
  // Must come before Finish, as a decode error leaves the collected charts incomplete.
  if (sink.error()) return std::unexpected(sink.error());
  sink.Finish();
  IndexFile index;
  // Only the pointer moves; the Impl and its arena stay where they are, so the stored views remain
  // valid.
  index.impl_ = std::move(sink.impl);
  if (index.impl_->api_version.empty()) {
    return std::unexpected(PlainError("no API version specified"));
  }
  return index;
}

Result<IndexFile> LoadIndexFile(const std::string& path) {
  // An index as large as the repository client downloads.
  ZARN_ASSIGN_OR_RETURN(std::string data, base::ReadFile(path, 256 * base::kMiB));
  // The path doubles as the source name in the log lines about dropped versions.
  Result<IndexFile> index = LoadIndex(data, path);
  if (!index) return std::unexpected(PlainWrap(index.error(), "error loading " + path));
  return index;
}

Result<std::string> ResolveReferenceURL(std::string_view base, std::string_view ref) {
  auto parsed_ref = golang::ParseURL(ref);
  if (!parsed_ref) {
    return std::unexpected(Errorf("failed to parse {} as URL: {}", ref, parsed_ref.error().Text()));
  }
  // An absolute reference is answered exactly as written, without parsing the base or adding its
  // query.
  if (parsed_ref->IsAbs()) return std::string(ref);
  auto parsed_base = golang::ParseURL(base);
  if (!parsed_base) {
    return std::unexpected(
        Errorf("failed to parse {} as URL: {}", base, parsed_base.error().Text()));
  }
  // One trailing slash, so that the reference resolves below the base's path.
  for (std::string* p : {&parsed_base->raw_path, &parsed_base->path}) {
    // Removing one slash before adding one gives "/charts/" for both "/charts" and "/charts/", and
    // "/" for an empty path.
    if (p->ends_with('/')) p->pop_back();
    p->push_back('/');
  }
  // Resolution replaces whatever follows the last slash: "a.tgz" against "/charts/" gives
  // "/charts/a.tgz", but against "/charts" it would give "/a.tgz".
  golang::URL resolved = parsed_base->ResolveReference(*parsed_ref);
  resolved.raw_query = parsed_base->raw_query;
  return resolved.String();
}

}  // namespace zarn::helm
