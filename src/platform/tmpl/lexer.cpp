/*
 * Splits template source into items for a parser, one NextItem call at a time. NextItem runs Step
 * until an item is queued; each state function moves pos_ forward, may queue items and returns the
 * next state. The text from start_ to pos_ is the pending token, which Emit turns into an item and
 * Ignore drops, both moving start_ up to pos_. Control alternates between LexText outside the
 * delimiters and LexInsideAction within them, and reaching the end of input or an error leads to
 * kDone.
 */
#include "platform/tmpl/lexer.h"

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"

namespace zarn::tmpl {
namespace {

constexpr std::string_view kSpaceChars = " \t\r\n";
constexpr char kTrimMarker = '-';
constexpr int kTrimMarkerLen = 2;  // the marker and the space before or after it
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";

bool IsSpace(int r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

// Go's isAlphaNumeric: an underscore, or a Unicode letter or digit. r is negative at the end.
bool IsAlphaNumeric(int r) {
  if (r < 0) return false;
  auto c = static_cast<char32_t>(r);
  return r == '_' || golang::IsLetter(c) || golang::IsDigit(c);
}

// Expects the text just after the left delimiter. The space is required, so "{{- 3" trims while
// "{{-3" holds the number -3.
bool HasLeftTrimMarker(std::string_view s) {
  return s.size() >= 2 && s[0] == kTrimMarker && IsSpace(static_cast<unsigned char>(s[1]));
}

// Expects text starting at the space before the marker, as in " -}}".
bool HasRightTrimMarker(std::string_view s) {
  return s.size() >= 2 && IsSpace(static_cast<unsigned char>(s[0])) && s[1] == kTrimMarker;
}

// Counts the whitespace at the end of s, or all of s if it holds nothing else. For "ab \n" the
// last other character is at index 1, so the result is 4 - 1 - 1 = 2.
int RightTrimLength(std::string_view s) {
  size_t end = s.find_last_not_of(kSpaceChars);
  return static_cast<int>(end == std::string_view::npos ? s.size() : s.size() - end - 1);
}

int LeftTrimLength(std::string_view s) {
  size_t start = s.find_first_not_of(kSpaceChars);
  return static_cast<int>(start == std::string_view::npos ? s.size() : start);
}

int CountNewlines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// fmt's %#U of a rune: U+0029 ')'.
std::string SharpU(int r) {
  // A negative rune is widened to 64 bits before printing, so -1 shows as U+FFFFFFFFFFFFFFFF.
  std::string out = r < 0 ? fmt::format("U+{:X}", static_cast<uint64_t>(static_cast<int64_t>(r)))
                          : fmt::format("U+{:04X}", r);
  if (r >= 0 && r <= 0x10FFFF && golang::IsPrint(static_cast<char32_t>(r))) {
    out += " '";
    golang::AppendRune(out, static_cast<char32_t>(r));
    out += "'";
  }
  return out;
}

// Matches ASCII only. Refusing negative runes lets AcceptRun stop at the end of input.
bool Contains(std::string_view set, int r) {
  if (r < 0 || r >= 0x80) return false;
  return set.find(static_cast<char>(r)) != std::string_view::npos;
}

}  // namespace

std::string Item::String() const {
  if (type == ItemType::kEOF) return "EOF";
  if (type == ItemType::kError) return std::string(val);
  // Relies on the order of ItemType: the keyword types must come after kKeyword.
  if (type > ItemType::kKeyword) return "<" + std::string(val) + ">";
  // Count runes: more than ten bytes means %.10q..., which cuts at ten runes.
  if (val.size() > 10) {
    std::string_view s = val;
    size_t i = 0;
    // The length test counts bytes but the cut counts runes, so six two-byte letters (12 bytes)
    // are quoted whole and still get the dots.
    for (int n = 0; n < 10 && i < s.size(); ++n) {
      auto [r, w] = golang::DecodeRune(s.substr(i));
      i += w;
    }
    return golang::Quote(s.substr(0, i)) + "...";
  }
  return golang::Quote(val);
}

Lexer::Lexer(std::string_view input, std::string_view left, std::string_view right,
             bool emit_comment, bool break_ok, bool continue_ok)
    : input_(input),
      left_delim_(left.empty() ? "{{" : left),
      right_delim_(right.empty() ? "}}" : right),
      emit_comment_(emit_comment),
      break_ok_(break_ok),
      continue_ok_(continue_ok) {}

// One step may queue no item or several; LexText can queue the last text and EOF together. Queued
// items are handed out before kDone is looked at, so an error item still reaches the caller.
Item Lexer::NextItem() {
  while (items_.empty()) {
    if (state_ == State::kDone) {
      // After EOF or an error the parser stops; keep answering EOF.
      return Item{ItemType::kEOF, pos_, "", line_};
    }
    state_ = Step(state_);
  }
  Item it = std::move(items_.front());
  items_.pop_front();
  return it;
}

// Consumes one rune and keeps line_ in step. At the end it consumes nothing, and at_eof_ makes the
// Backup that follows do nothing too.
int Lexer::Next() {
  if (pos_ >= static_cast<int>(input_.size())) {
    at_eof_ = true;
    return kEof;
  }
  auto [r, w] = golang::DecodeRune(input_.substr(pos_));
  pos_ += static_cast<int>(w);
  if (r == '\n') ++line_;
  return static_cast<int>(r);
}

int Lexer::Peek() {
  int r = Next();
  Backup();
  return r;
}

// Undoes one Next by finding the start of the previous rune from its bytes, taking back the line
// count if that rune was a newline.
void Lexer::Backup() {
  if (!at_eof_ && pos_ > 0) {
    // Step back over one UTF-8 sequence.
    int p = pos_ - 1;
    while (p > 0 && (static_cast<unsigned char>(input_[p]) & 0xC0) == 0x80 && pos_ - p < 4) --p;
    auto [r, w] = golang::DecodeRune(input_.substr(p, pos_ - p));
    // If decoding does not cover exactly the bytes stepped over, they were not one sequence, and
    // Next had taken just a single byte.
    if (static_cast<int>(w) != pos_ - p) p = pos_ - 1;  // invalid: one byte
    if (input_[pos_ - 1] == '\n') --line_;
    pos_ = p;
  }
}

// The item gets the line on which it began, so a raw string spanning several lines reports its
// first.
void Lexer::Emit(ItemType t) {
  items_.push_back(Item{t, start_, input_.substr(start_, pos_ - start_), start_line_});
  start_ = pos_;
  start_line_ = line_;
}

// Counts the dropped newlines itself. Callers therefore move pos_ directly over the text they
// drop; going through Next would count those lines twice.
void Lexer::Ignore() {
  line_ += CountNewlines(input_.substr(start_, pos_ - start_));
  start_ = pos_;
  start_line_ = line_;
}

bool Lexer::Accept(std::string_view valid) {
  if (Contains(valid, Next())) return true;
  Backup();
  return false;
}

void Lexer::AcceptRun(std::string_view valid) {
  while (Contains(valid, Next())) {
  }
  Backup();
}

// Queues the message as an item placed at the start of the pending token. Returning kDone ends the
// lexing, so a state function must return this result at once.
Lexer::State Lexer::Errorf(std::string msg) {
  errors_.push_back(std::move(msg));
  items_.push_back(Item{ItemType::kError, start_, errors_.back(), start_line_});
  return State::kDone;
}

Lexer::State Lexer::Step(State s) {
  switch (s) {
    case State::kText:
      return LexText();
    case State::kLeftDelim:
      return LexLeftDelim();
    case State::kComment:
      return LexComment();
    case State::kRightDelim:
      return LexRightDelim();
    case State::kInsideAction:
      return LexInsideAction();
    case State::kSpace:
      return LexSpace();
    case State::kIdentifier:
      return LexIdentifier();
    case State::kField:
      return LexFieldOrVariable(ItemType::kField);
    case State::kVariable:
      // The dollar sign has already been consumed, so a terminator here means a bare "$", which is
      // a variable in itself.
      if (AtTerminator()) {
        Emit(ItemType::kVariable);
        return State::kInsideAction;
      }
      return LexFieldOrVariable(ItemType::kVariable);
    case State::kChar:
      return LexChar();
    case State::kNumber:
      return LexNumber();
    case State::kQuote:
      return LexQuote();
    case State::kRawQuote:
      return LexRawQuote();
    case State::kDone:
      return State::kDone;
  }
  return State::kDone;
}

// Runs up to the next left delimiter. In "a \n{{- x}}" the delimiter is at 3 and trim is 2, so
// pos_ goes back to 1, "a" is emitted, and the whitespace is then dropped by Ignore.
Lexer::State Lexer::LexText() {
  size_t x = input_.find(left_delim_, pos_);
  if (x != std::string_view::npos) {
    int ldn = static_cast<int>(left_delim_.size());
    pos_ = static_cast<int>(x);
    int trim = 0;
    if (HasLeftTrimMarker(input_.substr(pos_ + ldn))) {
      trim = RightTrimLength(input_.substr(start_, pos_ - start_));
    }
    pos_ -= trim;
    if (pos_ > start_) {
      // The search jumped over this text without Next, so its newlines have to be added by hand.
      line_ += CountNewlines(input_.substr(start_, pos_ - start_));
      Emit(ItemType::kText);
    }
    pos_ += trim;
    Ignore();
    return State::kLeftDelim;
  }
  pos_ = static_cast<int>(input_.size());
  if (pos_ > start_) {
    line_ += CountNewlines(input_.substr(start_, pos_ - start_));
    Emit(ItemType::kText);
  }
  // EOF is emitted even when no text is left, as with empty input.
  Emit(ItemType::kEOF);
  return State::kDone;
}

// Returns whether a right delimiter starts here and whether a trim marker precedes it, without
// moving pos_. The marker form begins with a space, so a test for the bare delimiter alone would
// miss it.
std::pair<bool, bool> Lexer::AtRightDelim() {
  std::string_view rest = input_.substr(pos_);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(right_delim_)) {
    return {true, true};
  }
  if (rest.starts_with(right_delim_)) return {true, false};
  return {false, false};
}

Lexer::State Lexer::LexLeftDelim() {
  pos_ += static_cast<int>(left_delim_.size());
  bool trim = HasLeftTrimMarker(input_.substr(pos_));
  int after_marker = trim ? kTrimMarkerLen : 0;
  // A comment produces no delimiter items: the opening delimiter is dropped here and the closing
  // one in LexComment.
  if (input_.substr(pos_ + after_marker).starts_with(kLeftComment)) {
    pos_ += after_marker;
    Ignore();
    return State::kComment;
  }
  Emit(ItemType::kLeftDelim);
  pos_ += after_marker;
  Ignore();
  paren_depth_ = 0;
  return State::kInsideAction;
}

Lexer::State Lexer::LexComment() {
  pos_ += static_cast<int>(kLeftComment.size());
  size_t i = input_.find(kRightComment, pos_);
  if (i == std::string_view::npos) return Errorf("unclosed comment");
  pos_ = static_cast<int>(i + kRightComment.size());
  auto [delim, trim] = AtRightDelim();
  if (!delim) return Errorf("comment ends before closing delimiter");
  if (emit_comment_) Emit(ItemType::kComment);
  if (trim) pos_ += kTrimMarkerLen;
  pos_ += static_cast<int>(right_delim_.size());
  if (trim) pos_ += LeftTrimLength(input_.substr(pos_));
  Ignore();
  return State::kText;
}

Lexer::State Lexer::LexRightDelim() {
  bool trim = HasRightTrimMarker(input_.substr(pos_));
  if (trim) {
    // The space and marker are dropped first, so that the item holds the delimiter alone.
    pos_ += kTrimMarkerLen;
    Ignore();
  }
  pos_ += static_cast<int>(right_delim_.size());
  Emit(ItemType::kRightDelim);
  if (trim) {
    // The whitespace after the delimiter is dropped here, before LexText would take it as text.
    pos_ += LeftTrimLength(input_.substr(pos_));
    Ignore();
  }
  return State::kText;
}

Lexer::State Lexer::LexInsideAction() {
  // Tested before reading a rune, since a custom delimiter may begin with a character that has its
  // own meaning below, and the trimming form begins with a space.
  auto [delim, trim] = AtRightDelim();
  if (delim) {
    if (paren_depth_ == 0) return State::kRightDelim;
    return Errorf("unclosed left paren");
  }
  int r = Next();
  if (r == kEof) return Errorf("unclosed action");
  if (IsSpace(r)) {
    // The space is put back so that LexSpace can count it.
    Backup();
    return State::kSpace;
  }
  switch (r) {
    case '=':
      Emit(ItemType::kAssign);
      return State::kInsideAction;
    case ':':
      if (Next() != '=') return Errorf("expected :=");
      Emit(ItemType::kDeclare);
      return State::kInsideAction;
    case '|':
      Emit(ItemType::kPipe);
      return State::kInsideAction;
    case '"':
      return State::kQuote;
    case '`':
      return State::kRawQuote;
    case '$':
      return State::kVariable;
    case '\'':
      return State::kChar;
    case '(':
      Emit(ItemType::kLeftParen);
      ++paren_depth_;
      return State::kInsideAction;
    case ')':
      Emit(ItemType::kRightParen);
      --paren_depth_;
      // The parenthesis has already been emitted, so the parser sees it before the error.
      if (paren_depth_ < 0) return Errorf("unexpected right paren " + SharpU(r));
      return State::kInsideAction;
    default:
      break;
  }
  if (r == '.') {
    if (pos_ < static_cast<int>(input_.size())) {
      char c = input_[pos_];
      // Followed by a digit the dot begins a number, as in ".5"; followed by another character it
      // begins a field or stands alone.
      if (c < '0' || '9' < c) return State::kField;
    }
    Backup();
    return State::kNumber;
  }
  if (r == '+' || r == '-' || ('0' <= r && r <= '9')) {
    Backup();
    return State::kNumber;
  }
  if (IsAlphaNumeric(r)) {
    Backup();
    return State::kIdentifier;
  }
  // Other printable ASCII, such as a comma, becomes an item of its own and is left for the parser
  // to judge.
  if (r < 0x80 && r >= 0x20 && r != 0x7F) {
    Emit(ItemType::kChar);
    return State::kInsideAction;
  }
  return Errorf("unrecognized character in action: " + SharpU(r));
}

Lexer::State Lexer::LexSpace() {
  int num_spaces = 0;
  while (IsSpace(Peek())) {
    Next();
    ++num_spaces;
  }
  // LexInsideAction has already seen a space, so at least one was consumed and pos_ - 1 is valid.
  // The last space may belong to a trim marker.
  std::string_view rest = input_.substr(pos_ - 1);
  if (HasRightTrimMarker(rest) && rest.substr(kTrimMarkerLen).starts_with(right_delim_)) {
    Backup();
    // That one space was the marker's, so there is no space item to emit. In "x  -}}" the first
    // space is emitted and the second is left for LexRightDelim.
    if (num_spaces == 1) return State::kRightDelim;
  }
  Emit(ItemType::kSpace);
  return State::kInsideAction;
}

Lexer::State Lexer::LexIdentifier() {
  for (;;) {
    int r = Next();
    if (IsAlphaNumeric(r)) continue;
    Backup();
    std::string_view word = input_.substr(start_, pos_ - start_);
    if (!AtTerminator()) return Errorf("bad character " + SharpU(r));
    // kError stands for "not a keyword" here and is not emitted.
    ItemType key = ItemType::kError;
    if (word == ".")
      key = ItemType::kDot;
    else if (word == "block")
      key = ItemType::kBlock;
    else if (word == "break")
      key = ItemType::kBreak;
    else if (word == "continue")
      key = ItemType::kContinue;
    else if (word == "define")
      key = ItemType::kDefine;
    else if (word == "else")
      key = ItemType::kElse;
    else if (word == "end")
      key = ItemType::kEnd;
    else if (word == "if")
      key = ItemType::kIf;
    else if (word == "range")
      key = ItemType::kRange;
    else if (word == "nil")
      key = ItemType::kNil;
    else if (word == "template")
      key = ItemType::kTemplate;
    else if (word == "with")
      key = ItemType::kWith;
    if (key != ItemType::kError) {
      // Where break or continue is not allowed as a keyword, the word is passed on as an ordinary
      // name.
      if ((key == ItemType::kBreak && !break_ok_) ||
          (key == ItemType::kContinue && !continue_ok_)) {
        Emit(ItemType::kIdentifier);
      } else {
        Emit(key);
      }
    } else if (word[0] == '.') {
      Emit(ItemType::kField);
    } else if (word == "true" || word == "false") {
      Emit(ItemType::kBool);
    } else {
      Emit(ItemType::kIdentifier);
    }
    return State::kInsideAction;
  }
}

// The leading dot or dollar sign is already part of the pending token. A dot also ends a name, so
// ".x.y" gives two field items.
Lexer::State Lexer::LexFieldOrVariable(ItemType t) {
  if (AtTerminator()) {
    Emit(t == ItemType::kVariable ? ItemType::kVariable : ItemType::kDot);
    return State::kInsideAction;
  }
  int r;
  for (;;) {
    r = Next();
    if (!IsAlphaNumeric(r)) {
      Backup();
      break;
    }
  }
  if (!AtTerminator()) return Errorf("bad character " + SharpU(r));
  Emit(t);
  return State::kInsideAction;
}

// Tells whether a name may end here, without consuming anything. A colon counts but an equals sign
// does not, so "$x:=1" is accepted while "$x=1" is a bad character. The right delimiter is tested
// separately because it can be set by the caller.
bool Lexer::AtTerminator() {
  int r = Peek();
  if (IsSpace(r)) return true;
  switch (r) {
    case kEof:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      break;
  }
  return input_.substr(pos_).starts_with(right_delim_);
}

// Starts after the opening quote. A backslash takes the next rune along, so '\'' does not end
// early; the number of characters inside is not checked here.
Lexer::State Lexer::LexChar() {
  for (;;) {
    int r = Next();
    if (r == '\\') {
      int n = Next();
      if (n != kEof && n != '\n') continue;
      return Errorf("unterminated character constant");
    }
    if (r == kEof || r == '\n') return Errorf("unterminated character constant");
    if (r == '\'') break;
  }
  Emit(ItemType::kCharConstant);
  return State::kInsideAction;
}

Lexer::State Lexer::LexNumber() {
  if (!ScanNumber()) {
    return Errorf("bad number syntax: " + golang::Quote(input_.substr(start_, pos_ - start_)));
  }
  int sign = Peek();
  if (sign == '+' || sign == '-') {
    // A sign right after a number can only begin the imaginary part: "1+2i" is one complex item
    // and "1+2" is an error.
    if (!ScanNumber() || input_[pos_ - 1] != 'i') {
      return Errorf("bad number syntax: " + golang::Quote(input_.substr(start_, pos_ - start_)));
    }
    Emit(ItemType::kComplex);
  } else {
    Emit(ItemType::kNumber);
  }
  return State::kInsideAction;
}

// Checks just enough to find where the number ends. On failure it consumes the offending rune as
// well, so the message shows it: "0b12" stops at the 2 and is quoted in full.
bool Lexer::ScanNumber() {
  Accept("+-");
  std::string_view digits = "0123456789_";
  if (Accept("0")) {
    if (Accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (Accept("oO")) {
      digits = "01234567_";
    } else if (Accept("bB")) {
      digits = "01_";
    }
  }
  AcceptRun(digits);
  if (Accept(".")) AcceptRun(digits);
  // The size of the digit set tells the base: 11 characters mean decimal, which allows an e
  // exponent, and 23 mean hexadecimal, which allows p, as in "0x1p4". In hexadecimal, e is itself
  // a digit.
  if (digits.size() == 10 + 1 && Accept("eE")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  if (digits.size() == 16 + 6 + 1 && Accept("pP")) {
    Accept("+-");
    AcceptRun("0123456789_");
  }
  Accept("i");
  if (IsAlphaNumeric(Peek())) {
    Next();
    return false;
  }
  return true;
}

// Finds the closing quote but leaves quotes and escapes in the item as written. A newline ends the
// string with an error, even after a backslash.
Lexer::State Lexer::LexQuote() {
  for (;;) {
    int r = Next();
    if (r == '\\') {
      int n = Next();
      if (n != kEof && n != '\n') continue;
      return Errorf("unterminated quoted string");
    }
    if (r == kEof || r == '\n') return Errorf("unterminated quoted string");
    if (r == '"') break;
  }
  Emit(ItemType::kString);
  return State::kInsideAction;
}

// Only a backquote ends the string, so newlines and backslashes are ordinary content.
Lexer::State Lexer::LexRawQuote() {
  for (;;) {
    int r = Next();
    if (r == kEof) return Errorf("unterminated raw quoted string");
    if (r == '`') break;
  }
  Emit(ItemType::kRawString);
  return State::kInsideAction;
}

}  // namespace zarn::tmpl
