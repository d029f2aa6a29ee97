// The template parser: a recursive-descent parser over the lexer's items with Go's grammar,
// three items of look-ahead and Go's error texts. Errors unwind with an internal exception that
// Parse turns into a Result.

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strconv_float.h"
#include "platform/tmpl/lexer.h"
#include "platform/tmpl/node.h"
#include "platform/tmpl/stack_guard.h"

namespace zarn::tmpl {
namespace {

// Carries the finished message of a failed parse from Errorf to the free function Parse, so the
// methods in between need no error returns and unwinding frees the half-built nodes.
struct ParseFailure {
  std::string text;
};

// Holds no text: whoever catches it reports through Errorf, which adds the template name and line.
struct SyntaxError {};

// strconv.UnquoteChar and strconv.Unquote, failing by SyntaxError as the parser expects.
std::tuple<char32_t, bool, std::string_view> UnquoteChar(std::string_view s, char quote) {
  std::optional<golang::UnquotedChar> c = golang::UnquoteChar(s, quote);
  if (!c) throw SyntaxError{};
  return {c->value, c->multibyte, c->rest};
}

std::string Unquote(std::string_view s) {
  Result<std::string> out = golang::Unquote(s);
  if (!out) throw SyntaxError{};
  return std::move(*out);
}

// One Parser builds one tree. A define or block body gets a child Parser that reads on from the
// same lexer, so control may pass between the two only while the one handing over has no
// look-ahead pending; otherwise items would be lost.
class Parser {
 public:
  Parser(std::shared_ptr<Tree> tree, const ParseOptions& opts,
         std::map<std::string, std::shared_ptr<Tree>>* tree_set)
      : opts_(opts), tree_set_(tree_set), tree_(std::move(tree)) {}

  // Parses the whole text into tree_ and its definitions into tree_set_.
  void ParseTop(std::string_view text, const StackGuard* stack) {
    stack_ = stack;
    tree_->parse_name = tree_->name;
    // break and continue are allowed as keywords unless the caller has functions by those names.
    // With has_function unset, HasFunction says false and the keywords stay on, although Term then
    // accepts every identifier.
    bool break_ok = !HasFunction("break");
    bool continue_ok = !HasFunction("continue");
    lex_ = std::make_shared<Lexer>(text, opts_.left_delim, opts_.right_delim, opts_.parse_comments,
                                   break_ok, continue_ok);
    vars_ = {"$"};
    Parse();
    Add();
  }

 private:
  const ParseOptions& opts_;
  std::map<std::string, std::shared_ptr<Tree>>* tree_set_;
  std::shared_ptr<Tree> tree_;
  std::shared_ptr<Lexer> lex_;
  // A small stack of look-ahead. token_[0] is the item last read from the lexer, and higher slots
  // hold earlier items that were put back. peek_count_ says how many are pending, and the highest
  // pending slot is handed out first.
  std::array<Item, 3> token_;
  int peek_count_ = 0;
  // Names in scope, oldest first; ParseControl cuts the list back to its old length when a control
  // structure ends.
  std::vector<std::string_view> vars_;  // views into the text, like the lexer's items
  // Line of the latest action opened, set back to 0 when an action completes. Unexpected uses it
  // to say where an unfinished action began.
  int action_line_ = 0;
  // Number of range bodies around the current point. A child starts at 0, so {{break}} in a block
  // body cannot refer to a range outside the block.
  int range_depth_ = 0;
  int depth_ = 0;
  const StackGuard* stack_ = nullptr;

  // A parser for a {{define}} or {{block}} body, sharing the lexer with its parent.
  Parser Child(std::string name) {
    auto t = std::make_shared<Tree>();
    t->name = std::move(name);
    t->parse_name = tree_->parse_name;
    t->text = tree_->text;
    Parser p(t, opts_, tree_set_);
    p.lex_ = lex_;
    // The body sees none of its parent's variables, only $. The depth is carried over, so nesting
    // through blocks counts toward the same limit.
    p.vars_ = {"$"};
    p.depth_ = depth_;
    p.stack_ = stack_;
    return p;
  }

  bool HasFunction(std::string_view name) const {
    return opts_.has_function && opts_.has_function(name);
  }

  [[noreturn]] void Errorf(std::string msg) {
    // The line is that of the newest item lexed, which after look-ahead can be later than the item
    // being complained about.
    throw ParseFailure{fmt::format("template: {}:{}: {}", tree_->parse_name, token_[0].line, msg)};
  }

  // Takes pending items before asking the lexer. After Backup3 the count is 3, so three calls
  // return token_[2], token_[1] and token_[0].
  Item Next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = lex_->NextItem();
    }
    return token_[peek_count_];
  }
  // Puts back the item Next just returned, which is still in its slot. Nothing may have been read
  // in between.
  void Backup() { ++peek_count_; }
  // Replays t1 and then token_[0], so token_[0] must still hold the item that followed t1. Backup3
  // does the same with t2 ahead of t1.
  void Backup2(Item t1) {
    token_[1] = std::move(t1);
    peek_count_ = 2;
  }
  void Backup3(Item t2, Item t1) {
    token_[1] = std::move(t1);
    token_[2] = std::move(t2);
    peek_count_ = 3;
  }
  Item Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = lex_->NextItem();
    return token_[0];
  }
  Item NextNonSpace() {
    Item t;
    do {
      t = Next();
    } while (t.type == ItemType::kSpace);
    return t;
  }
  // Spaces skipped here are gone for good. A caller that needs to know about them must call Peek
  // first, as Pipeline does.
  Item PeekNonSpace() {
    Item t = NextNonSpace();
    Backup();
    return t;
  }

  Item Expect(ItemType expected, std::string_view context) {
    Item t = NextNonSpace();
    if (t.type != expected) Unexpected(t, context);
    return t;
  }
  Item ExpectOneOf(ItemType e1, ItemType e2, std::string_view context) {
    Item t = NextNonSpace();
    if (t.type != e1 && t.type != e2) Unexpected(t, context);
    return t;
  }

  [[noreturn]] void Unexpected(const Item& token, std::string_view context) {
    if (token.type == ItemType::kError) {
      std::string extra;
      // When an action began on another line, the message says where. For an error text ending in
      // " action", the words " in action" are cut from the addition, so "unclosed action" becomes
      // "unclosed action started at NAME:3".
      if (action_line_ != 0 && action_line_ != token.line) {
        extra = fmt::format(" in action started at {}:{}", tree_->parse_name, action_line_);
        if (token.val.ends_with(" action")) extra = extra.substr(std::string(" in action").size());
      }
      Errorf(token.String() + extra);
    }
    Errorf(fmt::format("unexpected {} in {}", token.String(), context));
  }

  // Call before recursing, and lower depth_ after returning. On failure the count is left raised,
  // which does no harm because the exception ends the whole parse.
  void EnterNesting() {
    if (++depth_ > kMaxParseDepth || !stack_->Ok()) Errorf("max expression depth exceeded");
  }

  // Of two trees with one name, an empty one gives way: an empty earlier tree is replaced, and an
  // empty later one is dropped without error. Two trees with content are an error.
  void Add() {
    auto it = tree_set_->find(tree_->name);
    if (it == tree_set_->end() || IsEmptyTree(it->second->root.get())) {
      (*tree_set_)[tree_->name] = tree_;
      return;
    }
    if (!IsEmptyTree(tree_->root.get())) {
      Errorf(
          fmt::format("template: multiple definition of template {}", golang::Quote(tree_->name)));
    }
  }

  void Parse() {
    tree_->root = std::make_unique<ListNode>(Peek().pos);
    while (Peek().type != ItemType::kEOF) {
      // Definitions are recognized only here, at the top level. Inside a control structure Action
      // has no case for define, so the keyword reaches Pipeline and is rejected as unexpected.
      if (Peek().type == ItemType::kLeftDelim) {
        Item delim = Next();
        if (NextNonSpace().type == ItemType::kDefine) {
          Parser child = Child("definition");
          child.ParseDefinition();
          // The child consumed items through the shared lexer; its look-ahead is empty at {{end}}.
          continue;
        }
        // Not a definition: replay the delimiter and the item after it, so TextOrAction sees the
        // action from its start.
        Backup2(delim);
      }
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Errorf(fmt::format("unexpected {}", n->String()));
      }
      tree_->root->nodes.push_back(std::move(n));
    }
  }

  void ParseDefinition() {
    constexpr std::string_view kContext = "define clause";
    Item name = ExpectOneOf(ItemType::kString, ItemType::kRawString, kContext);
    try {
      tree_->name = Unquote(name.val);
    } catch (const SyntaxError&) {
      Errorf("invalid syntax");
    }
    Expect(ItemType::kRightDelim, kContext);
    EnterNesting();
    auto [list, end] = ItemList();
    --depth_;
    tree_->root = std::move(list);
    if (end->type != NodeType::kEnd)
      Errorf(fmt::format("unexpected {} in {}", end->String(), kContext));
    Add();
  }

  // Reads nodes up to the {{end}} or {{else}} that closes the list and returns that node
  // separately, leaving the caller to decide whether it fits. Running out of input first is an
  // error, as the structure is still open.
  std::pair<std::unique_ptr<ListNode>, NodePtr> ItemList() {
    auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
    while (PeekNonSpace().type != ItemType::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return {std::move(list), std::move(n)};
      }
      list->nodes.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kText:
        return std::make_unique<TextNode>(token.pos, std::string(token.val));
      case ItemType::kLeftDelim: {
        // Must be set before Action reads on, so that a lexer error inside the action can name
        // this line.
        action_line_ = token.line;
        NodePtr n = Action();
        action_line_ = 0;
        return n;
      }
      case ItemType::kComment:
        return std::make_unique<CommentNode>(token.pos, std::string(token.val));
      default:
        Unexpected(token, "input");
    }
  }

  NodePtr Action() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kBlock:
        return BlockControl();
      case ItemType::kBreak:
        return BreakControl(token.pos, token.line);
      case ItemType::kContinue:
        return ContinueControl(token.pos, token.line);
      case ItemType::kElse:
        return ElseControl();
      case ItemType::kEnd:
        return EndControl();
      case ItemType::kIf:
        return IfControl();
      case ItemType::kRange:
        return RangeControl();
      case ItemType::kTemplate:
        return TemplateControl();
      case ItemType::kWith:
        return WithControl();
      default:
        break;
    }
    // No keyword, so the item belongs to a pipeline: put it back, and peek at it for the position
    // of the action.
    Backup();
    Item t = Peek();
    auto pipe = Pipeline("command", ItemType::kRightDelim);
    return std::make_unique<ActionNode>(t.pos, t.line, std::move(pipe));
  }

  NodePtr BreakControl(int pos, int line) {
    Item token = NextNonSpace();
    if (token.type != ItemType::kRightDelim) Unexpected(token, "{{break}}");
    if (range_depth_ == 0) Errorf("{{break}} outside {{range}}");
    return std::make_unique<BreakNode>(pos, line);
  }

  NodePtr ContinueControl(int pos, int line) {
    Item token = NextNonSpace();
    if (token.type != ItemType::kRightDelim) Unexpected(token, "{{continue}}");
    if (range_depth_ == 0) Errorf("{{continue}} outside {{range}}");
    return std::make_unique<ContinueNode>(pos, line);
  }

  // Parses optional variable declarations, then commands until the end item, which it consumes.
  // Declared names enter vars_ before the commands are read, so the pipeline's own value can
  // already mention them.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, ItemType end) {
    Item token = PeekNonSpace();
    auto pipe = std::make_unique<PipeNode>(token.pos, token.line);
    for (;;) {  // declarations
      Item v = PeekNonSpace();
      if (v.type != ItemType::kVariable) break;
      Next();
      Item after_variable = Peek();
      Item next = PeekNonSpace();
      if (next.type == ItemType::kAssign || next.type == ItemType::kDeclare) {
        pipe->is_assign = next.type == ItemType::kAssign;
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        vars_.push_back(v.val);
        break;
      }
      if (next.type == ItemType::kChar && next.val == ",") {
        NextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, v.val));
        vars_.push_back(v.val);
        // For "range $i, $v := .M", the first pass stores $i and sees a variable after the comma,
        // so it loops; the second pass stores $v and stops at :=. A comma after the second
        // variable, or outside a range, is too many declarations.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType t = PeekNonSpace().type;
          if (t == ItemType::kVariable || t == ItemType::kRightDelim ||
              t == ItemType::kRightParen) {
            continue;  // the second variable of a range
          }
          Errorf("range can only initialize variables");
        }
        Errorf(fmt::format("too many declarations in {}", context));
      }
      // The variable was an operand, not a declaration. PeekNonSpace has already dropped the space
      // after it, so the saved copy is replayed too: in "$x 1" Command needs that space to tell
      // two arguments apart.
      if (after_variable.type == ItemType::kSpace) {
        Backup3(v, after_variable);
      } else {
        Backup2(v);
      }
      break;
    }
    for (;;) {
      Item t = NextNonSpace();
      if (t.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kComplex:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // A literal may start a pipeline but not receive a value from an earlier stage: ". | 3" fails
  // with stage 2, counted from 1. Reading args[0] relies on Command rejecting commands without
  // arguments.
  void CheckPipeline(const PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) Errorf(fmt::format("missing value for {}", context));
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
        default:
          break;
      }
    }
  }

  struct Control {
    int pos;
    int line;
    std::unique_ptr<PipeNode> pipe;
    std::unique_ptr<ListNode> list;
    std::unique_ptr<ListNode> else_list;
  };

  // Parses everything from after the keyword through the matching {{end}}. Variables declared in
  // the pipeline stay visible in both branches and go out of scope at the end.
  Control ParseControl(std::string_view context) {
    size_t mark = vars_.size();
    EnterNesting();
    Control c;
    c.pipe = Pipeline(context, ItemType::kRightDelim);
    // Raised only after the pipeline and lowered before any else branch, so a {{break}} in the
    // else part of a range belongs to an enclosing range, if there is one.
    if (context == "range") ++range_depth_;
    auto [list, next] = ItemList();
    c.list = std::move(list);
    if (context == "range") --range_depth_;
    if (next->type == NodeType::kElse) {
      // {{else if}} and {{else with}} chain: parse the inner control as the whole else branch;
      // it consumes the single {{end}}.
      ItemType chained = context == "if"     ? ItemType::kIf
                         : context == "with" ? ItemType::kWith
                                             : ItemType::kError;
      // Only like chains with like. For {{else with}} inside an if, the keyword is left to
      // ItemList, which rejects it as unexpected in input.
      if (chained != ItemType::kError && Peek().type == chained) {
        Next();
        c.else_list = std::make_unique<ListNode>(next->pos);
        c.else_list->nodes.push_back(chained == ItemType::kIf ? IfControl() : WithControl());
      } else {
        auto [else_list, end] = ItemList();
        c.else_list = std::move(else_list);
        if (end->type != NodeType::kEnd)
          Errorf(fmt::format("expected end; found {}", end->String()));
      }
    }
    c.pos = c.pipe->pos;
    c.line = c.pipe->line;
    vars_.resize(mark);
    --depth_;
    return c;
  }

  NodePtr Branch(NodeType type, std::string_view context) {
    Control c = ParseControl(context);
    auto n = std::make_unique<BranchNode>(type, c.pos, c.line);
    n->pipe = std::move(c.pipe);
    n->list = std::move(c.list);
    n->else_list = std::move(c.else_list);
    return n;
  }

  NodePtr IfControl() { return Branch(NodeType::kIf, "if"); }
  NodePtr RangeControl() { return Branch(NodeType::kRange, "range"); }
  NodePtr WithControl() { return Branch(NodeType::kWith, "with"); }

  NodePtr EndControl() {
    return std::make_unique<EndNode>(Expect(ItemType::kRightDelim, "end").pos);
  }

  // For {{else if and {{else with, the keyword stays pending and the right delimiter unread,
  // because ParseControl must see the keyword to chain the inner control.
  NodePtr ElseControl() {
    Item peek = PeekNonSpace();
    if (peek.type == ItemType::kIf || peek.type == ItemType::kWith) {
      return std::make_unique<ElseNode>(peek.pos, peek.line);
    }
    Item token = Expect(ItemType::kRightDelim, "else");
    return std::make_unique<ElseNode>(token.pos, token.line);
  }

  // Acts as a definition plus a call on the spot: the body is stored as a tree of its own, and a
  // TemplateNode with the pipeline takes its place here. The pipeline is parsed first, by this
  // parser, so it can use the surrounding variables.
  NodePtr BlockControl() {
    constexpr std::string_view kContext = "block clause";
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, kContext);
    auto pipe = Pipeline(kContext, ItemType::kRightDelim);
    Parser block = Child(name);
    // No matching decrement is needed, as the count belongs to the child, which is dropped at the
    // end of this method.
    block.EnterNesting();
    auto [list, end] = block.ItemList();
    block.tree_->root = std::move(list);
    if (end->type != NodeType::kEnd) {
      Errorf(fmt::format("unexpected {} in {}", end->String(), kContext));
    }
    block.Add();
    // The block's items came from the shared lexer; keep our view of the last token in step.
    token_[0] = block.token_[0];
    return std::make_unique<TemplateNode>(token.pos, token.line, name, std::move(pipe));
  }

  NodePtr TemplateControl() {
    constexpr std::string_view kContext = "template clause";
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, kContext);
    std::unique_ptr<PipeNode> pipe;
    // With no argument the delimiter is consumed and pipe stays null; otherwise the item read is
    // the start of the pipeline and goes back.
    if (NextNonSpace().type != ItemType::kRightDelim) {
      Backup();
      pipe = Pipeline(kContext, ItemType::kRightDelim);
    }
    return std::make_unique<TemplateNode>(token.pos, token.line, name, std::move(pipe));
  }

  std::string ParseTemplateName(const Item& token, std::string_view context) {
    if (token.type == ItemType::kString || token.type == ItemType::kRawString) {
      try {
        return Unquote(token.val);
      } catch (const SyntaxError&) {
        Errorf("invalid syntax");
      }
    }
    Unexpected(token, context);
  }

  // Collects operands separated by spaces. A pipe ends the command and is consumed; a closing
  // delimiter or parenthesis is put back for Pipeline to match against its end. Two operands
  // without a space between them are an error.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();
      NodePtr operand = Operand();
      // Null means no operand starts here, as after the trailing space in "{{f 1 }}"; the item was
      // put back and the next line reads it.
      if (operand) cmd->args.push_back(std::move(operand));
      Item token = Next();
      if (token.type == ItemType::kSpace) continue;
      if (token.type == ItemType::kRightDelim || token.type == ItemType::kRightParen) {
        Backup();
      } else if (token.type != ItemType::kPipe) {
        Unexpected(token, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Errorf("empty command");
    return cmd;
  }

  // A term plus any fields attached to it. Fields after a field or variable are folded into one
  // node: ".A" followed by ".B" becomes a FieldNode of A and B. Functions and parenthesized
  // pipelines get a ChainNode, while literals, nil and dot cannot take fields.
  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    if (Peek().type == ItemType::kField) {
      // A folded node takes its position from this chain, that is, from the first trailing field
      // rather than from the term.
      auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
      std::string text = node->String();
      while (Peek().type == ItemType::kField) {
        std::string_view f = Next().val;
        chain->fields.emplace_back(f.substr(1));
        text += f;
      }
      switch (node->type) {
        case NodeType::kField:
          return std::make_unique<FieldNode>(chain->pos, text);
        case NodeType::kVariable:
          return std::make_unique<VariableNode>(chain->pos, text);
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Errorf(fmt::format("unexpected . after term {}", golang::Quote(node->String())));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Returns null, with the item put back, when the next item cannot start an operand.
  NodePtr Term() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::kIdentifier:
        if (opts_.has_function && !opts_.has_function(token.val)) {
          Errorf(fmt::format("function {} not defined", golang::Quote(token.val)));
        }
        return std::make_unique<IdentifierNode>(token.pos, std::string(token.val));
      case ItemType::kDot:
        return std::make_unique<DotNode>(token.pos);
      case ItemType::kNil:
        return std::make_unique<NilNode>(token.pos);
      case ItemType::kVariable:
        return UseVar(token.pos, token.val);
      case ItemType::kField:
        return std::make_unique<FieldNode>(token.pos, token.val);
      case ItemType::kBool:
        return std::make_unique<BoolNode>(token.pos, token.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kNumber:
        return NewNumber(token);
      case ItemType::kLeftParen: {
        // Parentheses recurse back into Pipeline, so they count toward the nesting limit as
        // control structures do.
        EnterNesting();
        NodePtr p = Pipeline("parenthesized pipeline", ItemType::kRightParen);
        --depth_;
        return p;
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        std::string s;
        try {
          s = Unquote(token.val);
        } catch (const SyntaxError&) {
          Errorf("invalid syntax");
        }
        return std::make_unique<StringNode>(token.pos, std::string(token.val), std::move(s));
      }
      default:
        break;
    }
    Backup();
    return nullptr;
  }

  // Checks only the first part of the name against the scope; fields after it are resolved
  // elsewhere than in the parser's scope list.
  NodePtr UseVar(int pos, std::string_view name) {
    auto v = std::make_unique<VariableNode>(pos, name);
    for (const auto& var : vars_) {
      if (var == v->ident[0]) return v;
    }
    Errorf(fmt::format("undefined variable {}", golang::Quote(v->ident[0])));
  }

  // With a zero imaginary part the number also becomes usable as a real one: "1+0i" is float, int
  // and uint 1. A negative whole number gets no uint form.
  static void SimplifyComplex(NumberNode& n) {
    n.is_float = n.imag == 0;
    if (n.is_float) {
      n.float64 = n.real;
      // The upper bound is strict because 2^63 is exact as a double but one past the largest
      // int64, and converting it would be undefined. The uint64 test below does the same with
      // 2^64.
      n.is_int = std::trunc(n.real) == n.real && n.real >= -9223372036854775808.0 &&
                 n.real < 9223372036854775808.0;
      if (n.is_int) n.int64 = static_cast<int64_t>(n.real);
      n.is_uint = std::trunc(n.real) == n.real && n.real >= 0 && n.real < 18446744073709551616.0;
      if (n.is_uint) n.uint64 = static_cast<uint64_t>(n.real);
    }
  }

  // Records every form the literal fits, not just one, so 1 is int, uint and float at once.
  // Failing to fit any form is an error.
  NodePtr NewNumber(const Item& token) {
    std::string_view text = token.val;
    auto n = std::make_unique<NumberNode>(token.pos, std::string(text));
    if (token.type == ItemType::kCharConstant) {
      char32_t r;
      std::string_view tail;
      try {
        // The opening quote is skipped and exactly the closing one must remain: 'a' leaves "'" and
        // gives 97, while 'ab' leaves "b'" and is malformed.
        auto [rr, multibyte, rest] = UnquoteChar(std::string_view(text).substr(1), text[0]);
        r = rr;
        tail = rest;
      } catch (const SyntaxError&) {
        Errorf("invalid syntax");
      }
      if (tail != "'") Errorf(fmt::format("malformed character constant: {}", text));
      n->int64 = r;
      n->is_int = true;
      n->uint64 = r;
      n->is_uint = true;
      n->float64 = r;
      n->is_float = true;
      return n;
    }
    if (token.type == ItemType::kComplex) {
      // real part, then a signed imaginary part ending in 'i'
      size_t split = text.find_first_of("+-", 1);
      // Passes over signs that belong to an exponent. In "1e+2+3i" the sign at 2 follows e, so the
      // split moves to 4, giving "1e+2" and "+3", that is 100 and 3. The search starts at 1 to
      // skip a leading sign.
      while (split != std::string::npos && (text[split - 1] == 'e' || text[split - 1] == 'E' ||
                                            text[split - 1] == 'p' || text[split - 1] == 'P')) {
        split = text.find_first_of("+-", split + 1);
      }
      if (split == std::string::npos) Errorf("expected integer");
      auto re = golang::ParseFloat(std::string_view(text).substr(0, split));
      auto im = golang::ParseFloat(std::string_view(text).substr(split, text.size() - split - 1));
      if (!re || !im) Errorf("expected integer");
      n->is_complex = true;
      n->real = *re;
      n->imag = *im;
      SimplifyComplex(*n);
      return n;
    }
    // A pure imaginary number. If the part before i does not parse, control falls through to the
    // integer and float attempts below.
    if (!text.empty() && text.back() == 'i') {
      auto f = golang::ParseFloat(std::string_view(text).substr(0, text.size() - 1));
      if (f) {
        n->is_complex = true;
        n->real = 0;
        n->imag = *f;
        SimplifyComplex(*n);
        return n;
      }
    }
    // Both integer readings are tried, since each covers values the other cannot: negatives need
    // int64, and those from 2^63 up need uint64.
    auto u = golang::ParseUint(text, 0, 64);
    if (u) {
      n->is_uint = true;
      n->uint64 = *u;
    }
    auto i = golang::ParseInt(text, 0, 64);
    if (i) {
      n->is_int = true;
      n->int64 = *i;
      // "-0" is refused by ParseUint because of its sign but is zero all the same, so the uint
      // form is filled in here.
      if (*i == 0) {
        n->is_uint = true;
        n->uint64 = u ? *u : 0;
      }
    }
    // Integers also get a float form, rounded to the nearest double where they have too many
    // digits.
    if (n->is_int) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->int64);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float64 = static_cast<double>(n->uint64);
    } else {
      auto f = golang::ParseFloat(text);
      if (f) {
        // Text with no point or exponent was meant as an integer, so parsing only as a float means
        // it is too large: 18446744073709551616 ends here instead of silently losing precision.
        if (text.find_first_of(".eEpP") == std::string::npos) {
          Errorf(fmt::format("integer overflow: {}", golang::Quote(text)));
        }
        n->is_float = true;
        n->float64 = *f;
        double v = *f;
        // A whole float also counts as an integer where it is in range: "1e3" gets int and uint
        // 1000, while "1.5" stays float only.
        if (std::trunc(v) == v && v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
          n->is_int = true;
          n->int64 = static_cast<int64_t>(v);
        }
        if (std::trunc(v) == v && v >= 0 && v < 18446744073709551616.0) {
          n->is_uint = true;
          n->uint64 = static_cast<uint64_t>(v);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) {
      Errorf(fmt::format("illegal number syntax: {}", golang::Quote(text)));
    }
    return n;
  }
};

}  // namespace

// Gives either all the trees or one error; trees finished before a failure are discarded with the
// map.
Result<std::map<std::string, std::shared_ptr<Tree>>> Parse(std::string_view name,
                                                           std::string_view text,
                                                           const ParseOptions& opts) {
  std::map<std::string, std::shared_ptr<Tree>> trees;
  auto tree = std::make_shared<Tree>();
  tree->name = std::string(name);
  // The parser must read this copy, not the caller's text: item values and vars_ are views into
  // it, and child trees share it for Location.
  tree->text = std::make_shared<const std::string>(text);
  try {
    // The parser recurses once per nesting level; a few megabytes cover the deepest nesting it
    // accepts, and the guard stops it earlier on threads with small stacks.
    StackGuard stack(8u << 20);
    Parser p(tree, opts, &trees);
    p.ParseTop(*tree->text, &stack);
  } catch (const ParseFailure& f) {
    return std::unexpected(PlainError(f.text));
  }
  return trees;
}

}  // namespace zarn::tmpl
