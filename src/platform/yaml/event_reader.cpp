#include "platform/yaml/event_reader.h"

#include <algorithm>
#include <cstring>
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

// Owns a libyaml parser and an event, and turns its failures into yaml.v2's error texts.
class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventReader() {
    if (have_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event without consuming it.
  Result<const yaml_event_t*> Peek() {
    if (!have_event_) {
      if (!yaml_parser_parse(&parser_, &event_)) return std::unexpected(ParserError());
      have_event_ = true;
    }
    return &event_;
  }

  void Consume() {
    if (have_event_) {
      yaml_event_delete(&event_);
      have_event_ = false;
    }
  }

  // The character index of an unknown escape that made parsing fail, or -1.
  long unknown_escape_at() const { return unknown_escape_at_; }
  // Where the quoted scalar that was being scanned when parsing failed starts, or -1.
  long failed_in_quoted_at() const { return failed_in_quoted_at_; }
  size_t failed_in_quoted_line() const { return failed_in_quoted_line_; }

 private:
  // yaml.v2 reports the problem mark (one line further for scanner errors, whose marks are not
  // advanced), else the context mark, and leaves the line out when it is 0.
  Error ParserError() {
    if (parser_.problem != nullptr &&
        std::strcmp(parser_.problem, "found unknown escape character") == 0) {
      unknown_escape_at_ = static_cast<long>(parser_.problem_mark.index);
    }
    if (parser_.context != nullptr &&
        std::strcmp(parser_.context, "while scanning a quoted scalar") == 0) {
      failed_in_quoted_at_ = static_cast<long>(parser_.context_mark.index);
      failed_in_quoted_line_ = parser_.context_mark.line;
    }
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
  yaml_event_t event_;
  bool have_event_ = false;
  long unknown_escape_at_ = -1;
  long failed_in_quoted_at_ = -1;
  size_t failed_in_quoted_line_ = 0;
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
      : text_(text), base_(text.starts_with("\xef\xbb\xbf") ? 3 : 0), bytes_(base_) {}

  size_t ByteOffset(size_t char_index) {
    if (char_index < chars_) {
      chars_ = 0;
      bytes_ = base_;
    }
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

// The checks yaml.v2's scanner makes and libyaml's does not, on the raw text behind each event,
// plus the nesting limit.
class RawChecker {
 public:
  RawChecker(std::string_view text, const ParseLimits& limits)
      : text_(text), limits_(limits), raw_(!IsUTF16(text)), cursor_(text) {}

  void StartDocument() { open_.clear(); }

  Result<void> Check(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
        if (!raw_) return {};
        if (ev.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE) {
          size_t begin = cursor_.ByteOffset(ev.start_mark.index);
          size_t end = cursor_.ByteOffset(ev.end_mark.index);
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
        bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        open_.push_back({seq, flow, ev.start_mark.line});
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        return {};
      default:
        return {};
    }
  }

 private:
  struct Open {
    bool seq;
    bool flow;
    size_t line;
  };

  // libyaml lets "?" stand inside a plain scalar of a flow collection, where yaml.v2's scanner
  // ends the scalar and then finds a key indicator in the middle of an entry.
  Result<void> CheckFlowPlain(const yaml_event_t& ev) {
    size_t begin = cursor_.ByteOffset(ev.start_mark.index);
    size_t end = cursor_.ByteOffset(ev.end_mark.index);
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
  std::vector<Open> open_;
};

Result<void> ReadOnce(std::string_view text, const ParseLimits& limits, size_t max_docs,
                      EventSink& sink, long* unknown_escape_at) {
  EventReader events(text);
  RawChecker checker(text, limits);
  sink.Reset();
  auto run = [&]() -> Result<void> {
    ZARN_ASSIGN_OR_RETURN(const yaml_event_t* ev, events.Peek());
    if (ev->type == YAML_STREAM_START_EVENT) events.Consume();
    size_t docs = 0;
    for (;;) {
      ZARN_ASSIGN_OR_RETURN(ev, events.Peek());
      if (ev->type != YAML_DOCUMENT_START_EVENT) return {};
      events.Consume();
      checker.StartDocument();
      ZARN_TRY(sink.StartDocument());
      for (;;) {
        ZARN_ASSIGN_OR_RETURN(ev, events.Peek());
        if (ev->type == YAML_DOCUMENT_END_EVENT) break;
        ZARN_TRY(checker.Check(*ev));
        ZARN_TRY(sink.OnEvent(*ev));
        events.Consume();
      }
      events.Consume();
      ZARN_TRY(sink.EndDocument());
      // Like yaml.v2's Unmarshal, read nothing past the last wanted document.
      if (max_docs != 0 && ++docs >= max_docs) return {};
    }
  };
  Result<void> r = run();
  *unknown_escape_at = events.unknown_escape_at();
  if (!r) {
    // yaml.v2 stops at a "\\/" before whatever made libyaml give up later in the same scalar.
    if (events.failed_in_quoted_at() >= 0 && !IsUTF16(text)) {
      CharCursor cursor(text);
      size_t at = cursor.ByteOffset(static_cast<size_t>(events.failed_in_quoted_at()));
      if (at < text.size() && text[at] == '"') {
        ZARN_TRY(CheckQuotedEscapes(text.substr(at), events.failed_in_quoted_line()));
      }
    }
  }
  return r;
}

// Work allowed for re-reading a text whose double-quoted scalars use "\\'": this many bytes.
constexpr size_t kRetryBudgetBytes = 256u << 20;

}  // namespace

// yaml.v2 accepts "\\'" in double-quoted scalars (an apostrophe) and libyaml does not: when
// libyaml stops at one, the scalar's "\\'" escapes are rewritten as "\\x27" and the text is read
// again.
Result<void> ReadEvents(std::string_view text, const ParseLimits& limits, size_t max_docs,
                        EventSink& sink) {
  std::string patched;
  std::string_view input = text;
  size_t budget = kRetryBudgetBytes;
  for (;;) {
    long escape_at = -1;
    Result<void> r = ReadOnce(input, limits, max_docs, sink, &escape_at);
    if (r || escape_at < 0 || IsUTF16(input) || input.size() > budget) return r;
    CharCursor cursor(input);
    size_t at = cursor.ByteOffset(static_cast<size_t>(escape_at));
    if (at + 1 >= input.size() || input[at] != '\\' || input[at + 1] != '\'') return r;
    budget -= input.size();
    std::string next(input.substr(0, at));
    // Rewrite up to the scalar's closing quote.
    size_t i = at;
    for (; i < input.size() && input[i] != '"'; ++i) {
      if (input[i] != '\\' || i + 1 >= input.size()) {
        next += input[i];
        continue;
      }
      if (input[i + 1] == '\'') {
        next += "\\x27";
      } else {
        next += input.substr(i, 2);
      }
      ++i;
    }
    next += input.substr(i);
    patched = std::move(next);
    input = patched;
  }
}

}  // namespace zarn::yaml
