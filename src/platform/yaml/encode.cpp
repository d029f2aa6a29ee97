/*
 * Serialises a value tree to YAML text by feeding libyaml's emitter one event at a time and
 * collecting its output in a string. Each MarshalV2 call builds a fresh Emitter, whose Document
 * puts the recursive Marshal between the opening and closing events, and the first failure ends
 * the walk. Strings go through String, which picks tag and style, and all events pass through
 * Emit. Mapping entries are sorted with YAMLKeyLess before they are written. Once the stream has
 * ended, the collected text is corrected where libyaml's layout differs from the wanted one.
 */
#include "platform/yaml/encode.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/golang/strconv_float.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"
#include "platform/yaml/node.h"
#include "platform/yaml/resolve.h"
#include "platform/yaml/text_util.h"

namespace zarn::yaml {

namespace {

using value::Kind;
using value::Value;

// Deeper values than this are refused rather than risking the stack (yaml.v2 has no limit and
// would recurse until its goroutine stack overflows).
constexpr int kMaxEmitDepth = 2000;

// reflect.Kind numbers, which yaml.v2 falls back to when keys are not both numbers or strings.
int ReflectKind(const Value& v) {
  // Only the order of these numbers matters, as callers compare two results. An int key (2) thus
  // sorts before a float key (14) of equal value, and nil (20) before a string (24).
  switch (v.kind()) {
    case Kind::kBool:
      return 1;
    case Kind::kInt:
      return 2;
    case Kind::kInt64:
      return 6;
    case Kind::kUint64:
      return 11;
    case Kind::kFloat64:
      return 14;
    case Kind::kNil:
      return 20;  // a nil interface stays an interface
    case Kind::kMap:
    case Kind::kAnyMap:
      return 21;
    case Kind::kObject:
      return 22;
    case Kind::kList:
      return 23;
    case Kind::kString:
      return 24;
  }
  return 0;
}

// Large 64-bit integers are rounded here, so equal results do not prove equal keys; YAMLKeyLess
// settles such ties by kind and then with NumLess. When the answer is false, f is left untouched.
bool KeyFloat(const Value& v, double* f) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
      *f = static_cast<double>(v.AsInt());
      return true;
    case Kind::kUint64:
      *f = static_cast<double>(v.AsUint64());
      return true;
    case Kind::kFloat64:
      *f = v.AsFloat();
      return true;
    case Kind::kBool:
      *f = v.AsBool() ? 1 : 0;
      return true;
    default:
      return false;
  }
}

// Both values must have the same kind, since a's kind alone chooses the accessor. The exact
// comparison matters where doubles collide: 9007199254740992 and 9007199254740993 convert to the
// same double and are told apart only here.
bool NumLess(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::kInt:
    case Kind::kInt64:
      return a.AsInt() < b.AsInt();
    case Kind::kUint64:
      return a.AsUint64() < b.AsUint64();
    case Kind::kFloat64:
      return a.AsFloat() < b.AsFloat();
    case Kind::kBool:
      return !a.AsBool() && b.AsBool();
    default:
      return false;
  }
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = golang::DecodeRune(s);
    out += r;
    s.remove_prefix(n);
  }
  return out;
}

// The first differing rune decides, but digits from there on count as one number: "a2" and "a10"
// differ at index 1, 2 is less than 10, so "a2" sorts first. When one text is a prefix of the
// other, the shorter sorts first.
bool StringKeyLess(std::string_view a_text, std::string_view b_text) {
  std::u32string ar = Runes(a_text), br = Runes(b_text);
  for (size_t i = 0; i < ar.size() && i < br.size(); ++i) {
    if (ar[i] == br[i]) continue;
    bool al = golang::IsLetter(ar[i]), bl = golang::IsLetter(br[i]);
    if (al && bl) return ar[i] < br[i];
    // With exactly one letter, the text holding the other character sorts first: "a1" comes before
    // "ab".
    if (al || bl) return bl;
    // Neither is a letter: compare the digit runs starting here by value; Go's int64
    // arithmetic wraps, and so does this.
    uint64_t an = 0, bn = 0;
    // A zero here may be a leading zero or belong to a number begun in the shared prefix. A
    // nonzero digit earlier in the run means the latter, and both sides then start from 1. For
    // "x100" and "x15" this compares 100 with 15; without it, 0 with 5 would put "x100" first.
    if (ar[i] == '0' || br[i] == '0') {
      for (size_t j = i; j-- > 0 && golang::IsDigit(ar[j]);) {
        if (ar[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; ai < ar.size() && golang::IsDigit(ar[ai]); ++ai) {
      an = an * 10 + static_cast<uint64_t>(static_cast<int64_t>(ar[ai]) - '0');
    }
    for (; bi < br.size() && golang::IsDigit(br[bi]); ++bi) {
      bn = bn * 10 + static_cast<uint64_t>(static_cast<int64_t>(br[bi]) - '0');
    }
    // At equal value the shorter digit run wins, so "a1" sorts before "a01". Two characters that
    // are not digits give 0 and empty runs on both sides, which leaves the code point comparison.
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (ai != bi) return ai < bi;
    return ar[i] < br[i];
  }
  return ar.size() < br.size();
}

class Emitter {
 public:
  Emitter() {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, &Emitter::Write, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }
  // The emitter holds the address of out_, so a copy would write into the string of the object it
  // was copied from.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Can be used once per Emitter, because it ends the stream and moves out_ away.
  Result<std::string> Document(const Value& v) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    ZARN_TRY(Emit(ev));
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    ZARN_TRY(Emit(ev));
    ZARN_TRY(Marshal(v, 0));
    yaml_document_end_event_initialize(&ev, 1);
    ZARN_TRY(Emit(ev));
    yaml_stream_end_event_initialize(&ev);
    ZARN_TRY(Emit(ev));
    // yaml.v2 clears the emitter's open-ended state before ending the stream, so it never
    // closes a document with "...", which libyaml does after some scalars at the top level.
    if (out_.ends_with("\n...\n")) {
      // Dropping four characters removes "...\n" and keeps the line break before it: "a\n...\n"
      // becomes "a\n".
      out_.resize(out_.size() - 4);
    } else if (out_ == "...\n") {
      out_.clear();
    }
    if (marked_) RemoveMarkers(out_);
    return std::move(out_);
  }

 private:
  // libyaml indents the closing quote of a single-quoted scalar that ends in a line break (NEL,
  // LS or PS; "\n" makes a literal block instead), yaml.v2's emitter does not. Such strings get a
  // marker of two private-use characters after the break, which changes none of the emitter's
  // choices; the marker and the indentation written before it are taken out afterwards.
  static constexpr std::string_view kMarker = "\xEE\x80\x80\xEE\x80\x81";

  static void RemoveMarkers(std::string& out) {
    std::string fixed;
    fixed.reserve(out.size());
    size_t from = 0;
    for (size_t at = out.find(kMarker); at != std::string::npos; at = out.find(kMarker, from)) {
      // The walk back over the indentation stops at from, so it cannot reach behind the previous
      // marker into text already copied.
      size_t keep = at;
      while (keep > from && out[keep - 1] == ' ') --keep;
      fixed.append(out, from, keep - from);
      from = at + kMarker.size();
    }
    fixed.append(out, from);
    out = std::move(fixed);
  }

  // libyaml calls this whenever it flushes its buffer; data is out_, and returning 1 reports
  // success.
  static int Write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  // libyaml takes over the event's contents even when emitting fails, so callers never delete an
  // event and may reuse the same variable for the next one.
  Result<void> Emit(yaml_event_t& ev) {
    if (!yaml_emitter_emit(&emitter_, &ev)) {
      std::string problem = emitter_.problem != nullptr ? emitter_.problem
                                                        : "unknown problem generating YAML content";
      return std::unexpected(PlainError("yaml: " + problem));
    }
    return {};
  }

  // libyaml copies text and tag into the event, so both may be temporaries. The tag needs a
  // terminating zero, hence tag_text, while the text is passed with its length. Without a tag both
  // implicit flags are set and none is written; with one, both are cleared so that it appears.
  Result<void> Scalar(std::string_view text, std::string_view tag, yaml_scalar_style_t style) {
    yaml_event_t ev;
    std::string tag_text(tag);
    int implicit = tag.empty() ? 1 : 0;
    if (!yaml_scalar_event_initialize(
            &ev, nullptr,
            tag.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(tag_text.c_str()),
            reinterpret_cast<const yaml_char_t*>(text.data()), static_cast<int>(text.size()),
            implicit, implicit, style)) {
      return std::unexpected(PlainError("yaml: cannot make a scalar event"));
    }
    return Emit(ev);
  }

  // The style is only a request: libyaml falls back to quotes where a plain or literal scalar
  // cannot hold the text. Invalid UTF-8 must be encoded first, as libyaml refuses to make a scalar
  // event from it.
  Result<void> String(const std::string& s) {
    std::string_view tag;
    std::string text;
    const std::string* out = &s;
    bool can_plain = true;
    if (!golang::ValidUTF8(s)) {
      tag = kBinaryTag;
      text = EncodeBase64Lines(s);
      out = &text;
    } else {
      can_plain = !NeedsQuotingAsString(s);
    }
    yaml_scalar_style_t style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    // Looks at the text to be written, so base64 that spans several lines becomes a literal block
    // too.
    bool has_newline = out->find('\n') != std::string::npos;
    if (!has_newline && (out->ends_with("\xC2\x85") || out->ends_with("\xE2\x80\xA8") ||
                         out->ends_with("\xE2\x80\xA9"))) {
      text = *out;
      text += kMarker;
      out = &text;
      marked_ = true;
    }
    if (has_newline) {
      style = YAML_LITERAL_SCALAR_STYLE;
    } else if (can_plain) {
      style = YAML_PLAIN_SCALAR_STYLE;
    }
    return Scalar(*out, tag, style);
  }

  // The root has depth 0, and list items, mapping keys and mapping values each go one deeper.
  // Depth 2000 is still written, 2001 is refused.
  Result<void> Marshal(const Value& v, int depth) {
    if (depth > kMaxEmitDepth) {
      return std::unexpected(Errorf("yaml: value nested deeper than {} levels", kMaxEmitDepth));
    }
    switch (v.kind()) {
      case Kind::kNil:
        return Scalar("null", {}, YAML_PLAIN_SCALAR_STYLE);
      case Kind::kBool:
        return Scalar(v.AsBool() ? "true" : "false", {}, YAML_PLAIN_SCALAR_STYLE);
      case Kind::kInt:
      case Kind::kInt64:
        return Scalar(std::to_string(v.AsInt()), {}, YAML_PLAIN_SCALAR_STYLE);
      case Kind::kUint64:
        return Scalar(std::to_string(v.AsUint64()), {}, YAML_PLAIN_SCALAR_STYLE);
      case Kind::kFloat64: {
        std::string s = golang::FormatFloat(v.AsFloat(), 'g', -1);
        // Go's spellings of the special values are replaced by those YAML reads as floats.
        if (s == "+Inf") s = ".inf";
        if (s == "-Inf") s = "-.inf";
        if (s == "NaN") s = ".nan";
        return Scalar(s, {}, YAML_PLAIN_SCALAR_STYLE);
      }
      case Kind::kString:
        return String(v.AsString());
      case Kind::kList: {
        yaml_event_t ev;
        yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
        ZARN_TRY(Emit(ev));
        for (const Value& item : v.AsList()->items) ZARN_TRY(Marshal(item, depth + 1));
        yaml_sequence_end_event_initialize(&ev);
        return Emit(ev);
      }
      case Kind::kMap:
      case Kind::kAnyMap: {
        // Keys are held as Values so that both map kinds share one sort, while values stay
        // pointers into the map, which must not change until the loop below ends.
        std::vector<std::pair<Value, const Value*>> entries;
        if (v.kind() == Kind::kMap) {
          for (const auto& [k, x] : v.AsMap()->items) entries.emplace_back(Value(k), &x);
        } else {
          for (const auto& [k, x] : v.AsAnyMap()->items) entries.emplace_back(k, &x);
        }
        // Keys that compare equal, such as two lists, keep the order the map gave them.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
          return YAMLKeyLess(a.first, b.first);
        });
        yaml_event_t ev;
        yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        ZARN_TRY(Emit(ev));
        for (const auto& [k, x] : entries) {
          ZARN_TRY(Marshal(k, depth + 1));
          // Go looks the value up by its key, and a NaN key finds nothing: null.
          bool nan_key = k.kind() == Kind::kFloat64 && std::isnan(k.AsFloat());
          ZARN_TRY(Marshal(nan_key ? Value() : *x, depth + 1));
        }
        yaml_mapping_end_event_initialize(&ev);
        return Emit(ev);
      }
      case Kind::kObject:
        return std::unexpected(Errorf("cannot marshal type: {}", v.AsObject()->TypeName()));
    }
    return {};
  }

  yaml_emitter_t emitter_;
  std::string out_;
  bool marked_ = false;  // some string got the marker
};

}  // namespace

// Bools count as numbers, so true and int 1 tie by value and the kind puts true first. A pair that
// is neither all numbers nor all strings is ordered by kind alone.
bool YAMLKeyLess(const Value& a, const Value& b) {
  double af = 0, bf = 0;
  bool aok = KeyFloat(a, &af), bok = KeyFloat(b, &bf);
  if (aok && bok) {
    if (af != bf) return af < bf;
    int ak = ReflectKind(a), bk = ReflectKind(b);
    if (ak != bk) return ak < bk;
    return NumLess(a, b);
  }
  if (a.kind() != Kind::kString || b.kind() != Kind::kString) {
    return ReflectKind(a) < ReflectKind(b);
  }
  return StringKeyLess(a.AsString(), b.AsString());
}

Result<std::string> MarshalV2(const Value& v) {
  Emitter emitter;
  return emitter.Document(v);
}

}  // namespace zarn::yaml
