#pragma once

// The scanner of template text (internal to the parser). Items come out one at a time; the
// rules follow Go's text/template/parse lexer, trim markers and comments included.

#include <deque>
#include <string>
#include <string_view>

namespace zarn::tmpl {

enum class ItemType {
  kError,
  kBool,
  kChar,
  kCharConstant,
  kComment,
  kComplex,
  kAssign,
  kDeclare,
  kEOF,
  kField,
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,
  // Keywords follow.
  kKeyword,
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

// Values are views: into the text being lexed, or for errors into the lexer. Both must outlive
// the item.
struct Item {
  ItemType type = ItemType::kEOF;
  int pos = 0;
  std::string_view val;
  int line = 1;

  // Go's item.String(): "EOF", the error text, "<keyword>", or the quoted value (cut to ten
  // runes with "..." when longer).
  std::string String() const;
};

class Lexer {
 public:
  Lexer(std::string_view input, std::string_view left, std::string_view right, bool emit_comment,
        bool break_ok, bool continue_ok);

  Item NextItem();

 private:
  enum class State {
    kText,
    kLeftDelim,
    kComment,
    kRightDelim,
    kInsideAction,
    kSpace,
    kIdentifier,
    kField,
    kVariable,
    kChar,
    kNumber,
    kQuote,
    kRawQuote,
    kDone,
  };

  static constexpr int kEof = -1;

  int Next();
  int Peek();
  void Backup();
  void Emit(ItemType t);
  void Ignore();
  bool Accept(std::string_view valid);
  void AcceptRun(std::string_view valid);
  State Errorf(std::string msg);
  bool AtTerminator();
  std::pair<bool, bool> AtRightDelim();
  bool ScanNumber();

  State Step(State s);
  State LexText();
  State LexLeftDelim();
  State LexComment();
  State LexRightDelim();
  State LexInsideAction();
  State LexSpace();
  State LexIdentifier();
  State LexFieldOrVariable(ItemType t);
  State LexChar();
  State LexNumber();
  State LexQuote();
  State LexRawQuote();

  std::string_view input_;
  std::string left_delim_;
  std::string right_delim_;
  bool emit_comment_;
  bool break_ok_;
  bool continue_ok_;
  int pos_ = 0;
  int start_ = 0;
  bool at_eof_ = false;
  int paren_depth_ = 0;
  int line_ = 1;
  int start_line_ = 1;
  State state_ = State::kText;
  std::deque<Item> items_;
  std::deque<std::string> errors_;  // texts of error items
};

}  // namespace zarn::tmpl
