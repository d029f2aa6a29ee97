#include "platform/yaml/event_reader.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace zarn::yaml {

void* Document::Arena::Allocate(size_t n, size_t align) {
  size_t pad = (align - reinterpret_cast<uintptr_t>(cur) % align) % align;
  if (cur == nullptr || pad + n > left) {
    if (n + align > kBlockSize / 4) {
      blocks.push_back(std::make_unique<char[]>(n + align));
      char* p = blocks.back().get();
      p += (align - reinterpret_cast<uintptr_t>(p) % align) % align;
      return p;
    }
    blocks.push_back(std::make_unique<char[]>(kBlockSize));
    cur = blocks.back().get();
    left = kBlockSize;
    pad = (align - reinterpret_cast<uintptr_t>(cur) % align) % align;
  }
  char* p = cur + pad;
  cur += pad + n;
  left -= pad + n;
  return p;
}

std::string_view Document::Arena::Copy(const void* data, size_t n) {
  if (n == 0) return {};
  char* p = static_cast<char*>(Allocate(n, 1));
  std::memcpy(p, data, n);
  return {p, n};
}

namespace {

// What libyaml said when it gave up, kept for deciding whether yaml.v2 would have read on.
struct Failure {
  std::string context;
  std::string problem;
  size_t context_index = 0;  // character indexes
  size_t context_line = 0;
  size_t problem_index = 0;
};

// Owns a libyaml parser and a few events of lookahead, and turns its failures into yaml.v2's
// error texts.
class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml asserts on a null input; an empty view (std::string_view{}) may have one.
    if (text.data() == nullptr) text = "";
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventReader() {
    for (size_t i = 0; i < count_; ++i) yaml_event_delete(&events_[i]);
    yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  static constexpr size_t kLookahead = 3;

  // The event `ahead` places after the next one (0: the next), without consuming anything.
  Result<const yaml_event_t*> Peek(size_t ahead = 0) {
    while (count_ <= ahead) {
      // After a failure libyaml answers with empty events: the failure stands instead.
      if (error_) {
        next_failed_ = next_failed_ || count_ == 0;
        return std::unexpected(*error_);
      }
      if (!yaml_parser_parse(&parser_, &events_[count_])) {
        next_failed_ = count_ == 0;
        error_ = ParserError();
        return std::unexpected(*error_);
      }
      ++count_;
    }
    return &events_[ahead];
  }

  void Consume() {
    if (count_ == 0) return;
    yaml_event_delete(&events_[0]);
    for (size_t i = 1; i < count_; ++i) events_[i - 1] = events_[i];
    --count_;
  }

  // Set when parsing failed.
  const std::optional<Failure>& failure() const { return failure_; }
  // Whether the failure came when the next event itself was wanted (not a look further ahead).
  bool next_failed() const { return next_failed_; }

 private:
  // yaml.v2 reports the problem mark (one line further for scanner errors, whose marks are not
  // advanced), else the context mark, and leaves the line out when it is 0.
  Error ParserError() {
    Failure f;
    if (parser_.context != nullptr) f.context = parser_.context;
    if (parser_.problem != nullptr) f.problem = parser_.problem;
    f.context_index = parser_.context_mark.index;
    f.context_line = parser_.context_mark.line;
    f.problem_index = parser_.problem_mark.index;
    failure_ = std::move(f);
    size_t line = 0;
    if (parser_.problem_mark.line != 0) {
      line = parser_.problem_mark.line;
      if (parser_.error == YAML_SCANNER_ERROR) ++line;
    } else if (parser_.context_mark.line != 0) {
      line = parser_.context_mark.line;
    }
    std::string msg = "yaml: ";
    if (line != 0) msg += "line " + std::to_string(line) + ": ";
    msg += (parser_.problem != nullptr && parser_.problem[0] != '\0')
               ? parser_.problem
               : "unknown problem parsing YAML content";
    return PlainError(std::move(msg));
  }

  yaml_parser_t parser_;
  yaml_event_t events_[kLookahead];
  size_t count_ = 0;
  std::optional<Failure> failure_;
  std::optional<Error> error_;
  bool next_failed_ = false;
};

size_t Utf8Length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

bool IsUTF16(std::string_view text) {
  return text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff");
}

// Turns libyaml's mark indexes, which count characters, into byte offsets of a UTF-8 text.
// Marks mostly move forward, so the cursor continues from where it stopped.
class CharCursor {
 public:
  explicit CharCursor(std::string_view text)
      : text_(text),
        base_(text.starts_with("\xef\xbb\xbf") ? 3 : 0),
        bytes_(base_),
        walk_bytes_(base_) {}

  size_t ByteOffset(size_t char_index) {
    if (char_index < chars_) {
      // Back to where the previous walk started (an event's start after its end), else to the
      // beginning.
      if (char_index >= walk_chars_) {
        chars_ = walk_chars_;
        bytes_ = walk_bytes_;
      } else {
        chars_ = 0;
        bytes_ = base_;
      }
    }
    walk_chars_ = chars_;
    walk_bytes_ = bytes_;
    while (chars_ < char_index && bytes_ < text_.size()) {
      bytes_ += Utf8Length(static_cast<unsigned char>(text_[bytes_]));
      ++chars_;
    }
    return std::min(bytes_, text_.size());
  }

 private:
  std::string_view text_;
  size_t base_;
  size_t chars_ = 0;
  size_t bytes_;
  size_t walk_chars_ = 0;
  size_t walk_bytes_ = 0;
};

// Line breaks as libyaml counts them: CR LF, CR, LF, NEL, LS and PS.
size_t CountBreaks(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\r') {
      ++n;
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      ++n;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      ++n;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      ++n;
    }
  }
  return n;
}

ScalarStyle StyleOf(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::kFolded;
    default:
      return ScalarStyle::kPlain;
  }
}

// yaml.v2 does not know the "\\/" escape that libyaml reads as "/". raw starts at a double-quoted
// scalar's opening quote; it is checked up to the closing quote, or to its end when the scalar
// is not closed. start_line is the 0-based line of the opening quote.
Result<void> CheckQuotedEscapes(std::string_view raw, size_t start_line) {
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '"') break;
    if (raw[i] != '\\' || i + 1 >= raw.size()) continue;
    if (raw[i + 1] == '/') {
      size_t line = start_line + CountBreaks(raw.substr(0, i));
      std::string where = line != 0 ? fmt::format("line {}: ", line + 1) : "";
      return std::unexpected(Errorf("yaml: {}found unknown escape character", where));
    }
    ++i;  // the escaped character
  }
  return {};
}

}  // namespace

// Builds one document's tree from the event stream without recursion: open collections sit on a
// stack and their children on one shared list until the collection ends.

const yaml_char_t* AnchorOf(const yaml_event_t& ev) {
  switch (ev.type) {
    case YAML_SCALAR_EVENT:
      return ev.data.scalar.anchor;
    case YAML_SEQUENCE_START_EVENT:
      return ev.data.sequence_start.anchor;
    case YAML_MAPPING_START_EVENT:
      return ev.data.mapping_start.anchor;
    default:
      return nullptr;
  }
}

Node* NodeBuilder::NewNode(NodeKind kind, const yaml_event_t& ev) {
  Node* n = new (arena_.Allocate(sizeof(Node), alignof(Node))) Node();
  n->kind = kind;
  n->line = static_cast<uint32_t>(ev.start_mark.line);
  n->column = static_cast<uint32_t>(ev.start_mark.column);
  return n;
}

std::string_view NodeBuilder::CopyTag(const yaml_char_t* tag) {
  if (tag == nullptr) return {};
  return arena_.Copy(tag, std::strlen(reinterpret_cast<const char*>(tag)));
}

// An anchor is known from the start of its node on, so an alias inside the node's own
// collection refers to that collection (decoding then reports the cycle).
void NodeBuilder::Anchor(const Node* n, const yaml_char_t* anchor) {
  if (anchor == nullptr) return;
  anchors_[reinterpret_cast<const char*>(anchor)] = n;
}

Result<const Node*> NodeBuilder::Feed(const yaml_event_t& ev) {
  const Node* done = nullptr;
  switch (ev.type) {
    case YAML_SCALAR_EVENT: {
      Node* n = NewNode(NodeKind::kScalar, ev);
      const auto& s = ev.data.scalar;
      n->value = arena_.Copy(s.value, s.length);
      n->tag = CopyTag(s.tag);
      n->implicit = s.plain_implicit != 0;
      n->style = StyleOf(s.style);
      Anchor(n, s.anchor);
      done = n;
      break;
    }
    case YAML_ALIAS_EVENT: {
      std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
      auto it = anchors_.find(name);
      if (it == anchors_.end() || it->second == nullptr) {
        return std::unexpected(Errorf("yaml: unknown anchor '{}' referenced", name));
      }
      Node* n = NewNode(NodeKind::kAlias, ev);
      n->value = arena_.Copy(name.data(), name.size());
      n->target = it->second;
      done = n;
      break;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
      Node* n = NewNode(seq ? NodeKind::kSequence : NodeKind::kMapping, ev);
      n->tag = CopyTag(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
      Anchor(n, AnchorOf(ev));
      open_.push_back({n, pending_.size()});
      return nullptr;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      Open top = open_.back();
      open_.pop_back();
      size_t count = pending_.size() - top.first_child;
      auto** children = static_cast<const Node**>(
          arena_.Allocate(count * sizeof(const Node*), alignof(const Node*)));
      std::copy(pending_.begin() + top.first_child, pending_.end(), children);
      pending_.resize(top.first_child);
      top.node->children = {children, count};
      done = top.node;
      break;
    }
    default:
      return std::unexpected(PlainError("yaml: unexpected event inside a node"));
  }
  if (open_.empty()) return done;
  pending_.push_back(done);
  return nullptr;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAlnumDash(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

// The characters yaml.v2 reads as part of a tag after its "!". libyaml stops a tag at ",", "["
// and "]", which yaml.v2 takes in.
bool IsTagChar(unsigned char c) {
  return IsAlnumDash(c) || (c != 0 && std::strchr(";/?:@&=+$,.!~*'()[]%", c) != nullptr);
}

bool IsFlowIndicatorInTag(char c) { return c == ',' || c == '[' || c == ']'; }

// End of the tag that starts with the "!" at `at`, as yaml.v2 scans it; npos for a verbatim
// "!<...>" tag, which both read alike.
size_t TagEnd(std::string_view text, size_t at) {
  if (at + 1 < text.size() && text[at + 1] == '<') return std::string_view::npos;
  size_t i = at + 1;
  while (i < text.size() && IsTagChar(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Whether yaml.v2 reads a longer tag at `at` than libyaml does.
bool TagTakesFlowChars(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '!') return false;
  size_t end = TagEnd(text, at);
  if (end == std::string_view::npos) return false;
  for (size_t i = at + 1; i < end; ++i) {
    if (IsFlowIndicatorInTag(text[i])) return true;
  }
  return false;
}

// The "!" of the tag among the properties that start at `at` (an anchor may come first), or
// npos.
size_t FindTag(std::string_view text, size_t at) {
  for (int k = 0; k < 2 && at < text.size(); ++k) {
    if (text[at] == '!') return at;
    if (text[at] != '&') return std::string_view::npos;
    ++at;
    while (at < text.size() && IsAlnumDash(static_cast<unsigned char>(text[at]))) ++at;
    while (at < text.size() && (IsBlank(text[at]) || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  return std::string_view::npos;
}

// A change to the text after which libyaml reads one spot the way yaml.v2 does.
struct Edit {
  enum Kind {
    kApostropheEscapes,  // at a double-quoted scalar's "\\'": each becomes "\\x27"
    kTagFlowChars,       // at a "!": the tag's ",", "[" and "]" become URI escapes
    kQuotePlain,         // a plain scalar ending in ":" in [at, end) becomes single-quoted
  };
  Kind kind;
  size_t at;
  size_t end = 0;
};

// The text with the edits made. plain_marks (sorted byte offsets of the ends of single-quoted
// scalars that stand for plain ones; the start may carry a tag) are moved along and learn the
// scalars quoted now.
std::string ApplyEdits(std::string_view text, std::vector<Edit> edits,
                       std::vector<size_t>& plain_marks) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  std::vector<size_t> marks;
  size_t next_mark = 0;
  size_t pos = 0;
  auto copy_to = [&](size_t to) {
    while (next_mark < plain_marks.size() && plain_marks[next_mark] <= to) {
      marks.push_back(plain_marks[next_mark++] - pos + out.size());
    }
    out.append(text.substr(pos, to - pos));
    pos = to;
  };
  for (const Edit& e : edits) {
    if (e.at < pos) continue;  // the same spot asked for twice
    copy_to(e.at);
    size_t i = e.at;
    switch (e.kind) {
      case Edit::kApostropheEscapes:
        // Up to the scalar's closing quote.
        while (i < text.size() && text[i] != '"') {
          if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == '\'' ? std::string_view("\\x27") : text.substr(i, 2);
            i += 2;
          } else {
            out += text[i++];
          }
        }
        break;
      case Edit::kTagFlowChars: {
        size_t end = TagEnd(text, i);
        for (; i < end; ++i) {
          switch (text[i]) {
            case ',':
              out += "%2C";
              break;
            case '[':
              out += "%5B";
              break;
            case ']':
              out += "%5D";
              break;
            default:
              out += text[i];
          }
        }
        break;
      }
      case Edit::kQuotePlain:
        out += '\'';
        for (; i < e.end; ++i) {
          if (text[i] == '\'') out += '\'';
          out += text[i];
        }
        out += '\'';
        marks.push_back(out.size());
        break;
    }
    pos = i;
  }
  copy_to(text.size());
  std::sort(marks.begin(), marks.end());
  plain_marks = std::move(marks);
  return out;
}

std::string LinePrefix(size_t line) { return line != 0 ? fmt::format("line {}: ", line) : ""; }

bool HasProperties(const yaml_event_t& ev) {
  switch (ev.type) {
    case YAML_SEQUENCE_START_EVENT:
      return ev.data.sequence_start.anchor != nullptr || ev.data.sequence_start.tag != nullptr;
    case YAML_MAPPING_START_EVENT:
      return ev.data.mapping_start.anchor != nullptr || ev.data.mapping_start.tag != nullptr;
    case YAML_SCALAR_EVENT:
      return ev.data.scalar.anchor != nullptr || ev.data.scalar.tag != nullptr;
    default:
      return false;
  }
}

bool IsFlowStart(const yaml_event_t& ev) {
  return (ev.type == YAML_SEQUENCE_START_EVENT &&
          ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE) ||
         (ev.type == YAML_MAPPING_START_EVENT &&
          ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
}

bool IsEnd(const yaml_event_t& ev) {
  return ev.type == YAML_SEQUENCE_END_EVENT || ev.type == YAML_MAPPING_END_EVENT;
}

// How yaml.v2 reads an empty flow collection used as a key.
enum class EmptyKeyRead {
  kAsKey,   // like libyaml: a key (which decoding then refuses)
  kAsRoot,  // the collection is the whole document, and the text stops there
  kFails,   // a parser error
};

// The checks yaml.v2's scanner makes and libyaml's does not, on the raw text behind each event,
// plus the nesting limit.
class RawChecker {
 public:
  RawChecker(std::string_view text, const ParseLimits& limits,
             const std::vector<size_t>& plain_marks, std::vector<Edit>& edits)
      : text_(text),
        limits_(limits),
        raw_(!IsUTF16(text)),
        cursor_(text),
        plain_marks_(plain_marks),
        edits_(edits) {}

  void StartDocument() { open_.clear(); }
  // Whether one more collection would be too deep.
  bool Full() const { return static_cast<int>(open_.size()) >= limits_.max_depth; }

  size_t Offset(const yaml_mark_t& m) { return cursor_.ByteOffset(m.index); }

  // A single-quoted scalar that was written as a plain one before the text was edited.
  bool WasPlain(const yaml_event_t& ev) {
    if (plain_marks_.empty() || ev.type != YAML_SCALAR_EVENT ||
        ev.data.scalar.style != YAML_SINGLE_QUOTED_SCALAR_STYLE) {
      return false;
    }
    return std::binary_search(plain_marks_.begin(), plain_marks_.end(), Offset(ev.end_mark));
  }

  // yaml.v2 rejects "%YAML 1.2" (and any version but 1.1) when it starts a document; libyaml
  // takes 1.2. `from` is where the directives of the document may start.
  Result<void> CheckVersion(const yaml_mark_t& from) {
    if (!raw_) return {};
    size_t at = Offset(from);
    size_t line = from.line;
    if (from.column != 0) {  // directives start lines
      while (at < text_.size() && text_[at] != '\n' && text_[at] != '\r') ++at;
    }
    while (at < text_.size()) {
      size_t eol = at;
      while (eol < text_.size() && text_[eol] != '\n' && text_[eol] != '\r') ++eol;
      std::string_view l = text_.substr(at, eol - at);
      size_t first = l.find_first_not_of(" \t");
      if (l.starts_with("%YAML") && l.size() > 5 && IsBlank(l[5])) {
        // Only a well-formed directive gets this far in yaml.v2; its scanner reports the rest.
        std::string_view v = l.substr(5);
        v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
        size_t stop = std::min(v.find_first_of(" \t"), v.size());
        std::string_view rest = v.substr(stop);
        v = v.substr(0, stop);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
        size_t dot = v.find('.');
        bool well_formed = dot != std::string_view::npos && dot > 0 && dot + 1 < v.size() &&
                           v.find_first_not_of("0123456789.") == std::string_view::npos &&
                           v.find('.', dot + 1) == std::string_view::npos &&
                           (rest.empty() || rest[0] == '#');
        // Both numbers are read as integers ("1.01" is 1.1); longer ones are the scanner's error.
        auto number = [](std::string_view d) {
          d.remove_prefix(std::min(d.find_first_not_of('0'), d.size()));
          return d.empty() ? std::string_view("0") : d;
        };
        well_formed = well_formed && dot <= 9 && v.size() - dot - 1 <= 9;
        if (well_formed && (number(v.substr(0, dot)) != "1" || number(v.substr(dot + 1)) != "1")) {
          return std::unexpected(
              Errorf("yaml: {}found incompatible YAML document", LinePrefix(line)));
        }
        return {};
      } else if (!l.starts_with("%") && first != std::string_view::npos && l[first] != '#') {
        return {};  // the directives are over
      }
      at = eol;
      if (at < text_.size() && text_[at] == '\r') ++at;
      if (at < text_.size() && text_[at] == '\n') ++at;
      ++line;
    }
    return {};
  }

  // Notes the edit a tag of the event needs.
  void CheckTag(const yaml_event_t& ev) {
    if (!raw_ || !HasProperties(ev)) return;
    size_t tag = FindTag(text_, Offset(ev.start_mark));
    if (tag != std::string_view::npos && TagTakesFlowChars(text_, tag)) {
      edits_.push_back({Edit::kTagFlowChars, tag});
    }
  }

  // yaml.v2's scanner forgets that an empty "{}" or "[]" may be a simple key once the collection
  // is closed, unless a key candidate further out on the same line holds the tokens back. The
  // parser then takes the collection as a node of its own and meets the key indicator after it.
  // first, second and third are the next events (third only when first is a mapping start and
  // second a flow collection start): either a mapping and its first key, or a later key.
  Result<EmptyKeyRead> EmptyKey(const yaml_event_t& first, const yaml_event_t& second,
                                const yaml_event_t* third) {
    if (!raw_) return EmptyKeyRead::kAsKey;
    const yaml_event_t* key = nullptr;
    const yaml_event_t* key_end = nullptr;
    bool replaces_mapping = false;
    if (first.type == YAML_MAPPING_START_EVENT && IsFlowStart(second) && third != nullptr &&
        IsEnd(*third)) {
      bool starts_at_key =
          HasProperties(first) || first.start_mark.index == second.start_mark.index;
      if (!starts_at_key) return EmptyKeyRead::kAsKey;
      key = &second;
      key_end = third;
      replaces_mapping = true;
    } else if (IsFlowStart(first) && IsEnd(second) && !open_.empty() && !open_.back().seq &&
               open_.back().children % 2 == 0 && (open_.back().flow || open_.back().children > 0)) {
      key = &first;
      key_end = &second;
    } else {
      return EmptyKeyRead::kAsKey;
    }
    if (HasProperties(*key)) return EmptyKeyRead::kAsKey;
    // A simple key: the ":" follows on the same line.
    size_t after = Offset(key_end->end_mark);
    while (after < text_.size() && IsBlank(text_[after])) ++after;
    if (after >= text_.size() || text_[after] != ':') return EmptyKeyRead::kAsKey;
    size_t line = key->start_mark.line;
    for (const Open& o : open_) {
      if (o.flow && o.key_candidate && o.line == line) return EmptyKeyRead::kAsKey;
    }
    std::string_view problem;
    if (replaces_mapping) {
      if (open_.empty()) return EmptyKeyRead::kAsRoot;
      const Open& parent = open_.back();
      if (parent.flow) {
        problem =
            parent.seq ? "did not find expected ',' or ']'" : "did not find expected ',' or '}'";
      } else if (parent.seq) {
        // An indentless sequence ends quietly where a mapping's next key is expected.
        bool indentless = open_.size() >= 2 && !open_[open_.size() - 2].seq &&
                          !open_[open_.size() - 2].flow &&
                          open_[open_.size() - 2].column == parent.column;
        problem = indentless ? "did not find expected key" : "did not find expected '-' indicator";
      } else {
        problem = "did not find expected key";
      }
    } else {
      problem =
          open_.back().flow ? "did not find expected ',' or '}'" : "did not find expected key";
    }
    return std::unexpected(Errorf("yaml: {}{}", LinePrefix(line), problem));
  }

  Result<void> Check(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
        if (!open_.empty()) ++open_.back().children;
        if (!raw_ || ev.type == YAML_ALIAS_EVENT) return {};
        if (ev.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
          size_t begin = Offset(ev.start_mark);
          size_t end = Offset(ev.end_mark);
          return CheckQuotedEscapes(text_.substr(begin, end - begin), ev.start_mark.line);
        }
        if (ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && !open_.empty() &&
            open_.back().flow) {
          return CheckFlowPlain(ev);
        }
        return {};
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (static_cast<int>(open_.size()) >= limits_.max_depth) {
          std::string where;
          if (ev.start_mark.line != 0) where = fmt::format("line {}: ", ev.start_mark.line + 1);
          return std::unexpected(
              Errorf("yaml: {}exceeded max depth of {}", where, limits_.max_depth));
        }
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        bool flow = IsFlowStart(ev);
        // A flow collection may be a simple key unless it is a value in a flow mapping (no key
        // may start right after the ":" there) or the single pair libyaml wraps in a mapping.
        bool candidate = true;
        if (!open_.empty() && open_.back().flow && !open_.back().seq &&
            open_.back().children % 2 == 1) {
          candidate = false;
        }
        // libyaml marks that pair with the key's marks, or the "?" before it; a "{" has a width.
        if (!seq && flow && raw_) {
          size_t at = Offset(ev.start_mark);
          if (ev.end_mark.index == ev.start_mark.index || at >= text_.size() || text_[at] != '{') {
            candidate = false;
          }
        }
        open_.push_back({seq, flow, candidate, ev.start_mark.line, ev.start_mark.column, 0});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        if (!open_.empty()) ++open_.back().children;
        return {};
      default:
        return {};
    }
  }

 private:
  struct Open {
    bool seq;
    bool flow;
    bool key_candidate;
    size_t line;
    size_t column;
    size_t children;
  };

  // libyaml lets "?" stand inside a plain scalar of a flow collection, where yaml.v2's scanner
  // ends the scalar and then finds a key indicator in the middle of an entry.
  Result<void> CheckFlowPlain(const yaml_event_t& ev) {
    size_t begin = Offset(ev.start_mark);
    size_t end = Offset(ev.end_mark);
    std::string_view raw = text_.substr(begin, end - begin);
    size_t q = raw.find('?', 1);
    if (q == std::string_view::npos) return {};
    // A parser error: yaml.v2 names the 0-based line of the "?", or else of the collection.
    size_t line = ev.start_mark.line + CountBreaks(raw.substr(0, q));
    if (line == 0) line = open_.back().line;
    std::string where = line != 0 ? fmt::format("line {}: ", line) : "";
    return std::unexpected(
        Errorf("yaml: {}did not find expected ',' or '{}'", where, open_.back().seq ? ']' : '}'));
  }

  std::string_view text_;
  const ParseLimits& limits_;
  bool raw_;  // the text is UTF-8, so marks can be mapped to it
  CharCursor cursor_;
  const std::vector<size_t>& plain_marks_;
  std::vector<Edit>& edits_;
  std::vector<Open> open_;
};

// The edit after which libyaml would read past the spot where it failed, as yaml.v2 does.
std::optional<Edit> EditFor(const Failure& f, std::string_view text) {
  CharCursor cursor(text);
  if (f.problem == "found unknown escape character") {
    size_t at = cursor.ByteOffset(f.problem_index);
    if (at + 1 < text.size() && text[at] == '\\' && text[at + 1] == '\'') {
      return Edit{Edit::kApostropheEscapes, at};
    }
  } else if (f.problem == "found unexpected ':'" && f.context == "while scanning a plain scalar") {
    // yaml.v2 ends the scalar after the ":", at the flow indicator.
    size_t start = cursor.ByteOffset(f.context_index);
    size_t colon = cursor.ByteOffset(f.problem_index);
    if (colon < text.size() && text[colon] == ':') return Edit{Edit::kQuotePlain, start, colon + 1};
  } else if (f.context == "while scanning a tag" || f.context == "while parsing a tag") {
    size_t at = cursor.ByteOffset(f.context_index);
    if (TagTakesFlowChars(text, at)) return Edit{Edit::kTagFlowChars, at};
  }
  return std::nullopt;
}

// Reads the text once. Where libyaml tokenizes a spot differently from yaml.v2, the edit that
// fixes it lands in `edits` and the answer of this reading is to be dropped.
Result<void> ReadOnce(std::string_view text, const std::vector<size_t>& plain_marks,
                      const ParseLimits& limits, size_t max_docs, EventSink& sink,
                      std::vector<Edit>& edits) {
  EventReader events(text);
  RawChecker checker(text, limits, plain_marks, edits);
  sink.Reset();
  bool at_document_start = false;
  yaml_mark_t last_end{};
  auto feed = [&](const yaml_event_t& ev) -> Result<void> {
    checker.CheckTag(ev);
    ZARN_TRY(checker.Check(ev));
    return sink.OnEvent(ev);
  };
  auto run = [&]() -> Result<void> {
    ZARN_ASSIGN_OR_RETURN(const yaml_event_t* ev, events.Peek());
    if (ev->type == YAML_STREAM_START_EVENT) {
      last_end = ev->end_mark;
      events.Consume();
    }
    size_t docs = 0;
    for (;;) {
      at_document_start = true;
      ZARN_ASSIGN_OR_RETURN(ev, events.Peek());
      at_document_start = false;
      if (ev->type != YAML_DOCUMENT_START_EVENT) return {};
      if (const auto* v = ev->data.document_start.version_directive;
          v != nullptr && (v->major != 1 || v->minor != 1)) {
        ZARN_TRY(checker.CheckVersion(ev->start_mark));
      }
      events.Consume();
      checker.StartDocument();
      ZARN_TRY(sink.StartDocument());
      for (;;) {
        ZARN_ASSIGN_OR_RETURN(ev, events.Peek());
        if (ev->type == YAML_DOCUMENT_END_EVENT) break;
        // Looking ahead must not bring a later failure of libyaml before this event's own.
        Result<const yaml_event_t*> second = nullptr;
        if ((ev->type == YAML_MAPPING_START_EVENT || IsFlowStart(*ev)) && !checker.Full() &&
            (second = events.Peek(1))) {
          const yaml_event_t* third = nullptr;
          if (ev->type == YAML_MAPPING_START_EVENT && IsFlowStart(**second)) {
            Result<const yaml_event_t*> next = events.Peek(2);
            if (next) third = *next;
          }
          ZARN_ASSIGN_OR_RETURN(EmptyKeyRead read, checker.EmptyKey(*ev, **second, third));
          if (read == EmptyKeyRead::kAsRoot) {
            // The document is the collection, with the mapping's properties; yaml.v2 reads no
            // further than the key indicator after it.
            yaml_event_t start = **second;
            if (start.type == YAML_SEQUENCE_START_EVENT) {
              start.data.sequence_start.anchor = ev->data.mapping_start.anchor;
              start.data.sequence_start.tag = ev->data.mapping_start.tag;
            } else {
              start.data.mapping_start.anchor = ev->data.mapping_start.anchor;
              start.data.mapping_start.tag = ev->data.mapping_start.tag;
            }
            const yaml_event_t* key = *second;
            ZARN_TRY(feed(start));
            ZARN_TRY(feed(*third));
            ZARN_TRY(sink.EndDocument());
            if (max_docs != 0 && docs + 1 >= max_docs) return {};
            return std::unexpected(Errorf("yaml: {}did not find expected <document start>",
                                          LinePrefix(key->start_mark.line)));
          }
        }
        if (checker.WasPlain(*ev)) {
          yaml_event_t plain = *ev;
          plain.data.scalar.style = YAML_PLAIN_SCALAR_STYLE;
          const yaml_char_t* tag = plain.data.scalar.tag;
          plain.data.scalar.plain_implicit =
              tag == nullptr || std::strcmp(reinterpret_cast<const char*>(tag), "!") == 0;
          plain.data.scalar.quoted_implicit = 0;
          ZARN_TRY(feed(plain));
        } else {
          ZARN_TRY(feed(*ev));
        }
        last_end = ev->end_mark;
        events.Consume();
      }
      last_end = ev->end_mark;
      events.Consume();
      ZARN_TRY(sink.EndDocument());
      // Like yaml.v2's Unmarshal, read nothing past the last wanted document.
      if (max_docs != 0 && ++docs >= max_docs) return {};
    }
  };
  Result<void> r = run();
  if (r || !events.failure() || !events.next_failed()) return r;
  const Failure& f = *events.failure();
  if (std::optional<Edit> e = EditFor(f, text); e && !IsUTF16(text)) {
    edits.push_back(*e);
    return r;
  }
  if (!edits.empty()) return r;
  // yaml.v2 fails on the version of a document before whatever libyaml stopped at.
  if (at_document_start) ZARN_TRY(checker.CheckVersion(last_end));
  // yaml.v2 stops at a "\\/" before whatever made libyaml give up later in the same scalar.
  if (f.context == "while scanning a quoted scalar" && !IsUTF16(text)) {
    CharCursor cursor(text);
    size_t at = cursor.ByteOffset(f.context_index);
    if (at < text.size() && text[at] == '"')
      ZARN_TRY(CheckQuotedEscapes(text.substr(at), f.context_line));
  }
  return r;
}

// Work allowed for re-reading edited texts: this many bytes.
constexpr size_t kRetryBudgetBytes = 32u << 20;

// Takes the events of the readings that only look for edits.
class NullSink : public EventSink {
 public:
  void Reset() override {}
  Result<void> StartDocument() override { return {}; }
  Result<void> OnEvent(const yaml_event_t&) override { return {}; }
  Result<void> EndDocument() override { return {}; }
};

}  // namespace

// Where libyaml and yaml.v2 tokenize a spot differently ("\\'" in double-quoted scalars, tags
// that take in ",", "[" or "]", plain scalars in flow collections ending in ":"), the text is
// edited so that libyaml reads it as yaml.v2 does, and read again. Once one edit is needed, the
// readings that look for the next ones leave the sink out, and a last reading feeds it.
Result<void> ReadEvents(std::string_view text, const ParseLimits& limits, size_t max_docs,
                        EventSink& sink) {
  std::string edited;
  std::string_view input = text;
  std::vector<size_t> plain_marks;
  size_t budget = kRetryBudgetBytes;
  NullSink probe;
  bool probing = false;
  for (;;) {
    std::vector<Edit> edits;
    Result<void> r = ReadOnce(input, plain_marks, limits, max_docs, probing ? probe : sink, edits);
    if (edits.empty()) {
      if (!probing) return r;
      probing = false;
      continue;
    }
    if (input.size() > budget) {
      if (!r) return r;
      return std::unexpected(PlainError("yaml: too many tags and scalars to re-read"));
    }
    budget -= input.size();
    edited = ApplyEdits(input, std::move(edits), plain_marks);
    input = edited;
    probing = true;
  }
}

}  // namespace zarn::yaml
