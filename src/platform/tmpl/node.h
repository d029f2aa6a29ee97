#pragma once

// Parse trees of templates, shaped like Go's text/template/parse nodes. String() gives Go's
// text form of a node (used in error messages as "at <.X.Y>" and for tree dumps).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::tmpl {

enum class NodeType {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kElse,  // only while parsing
  kEnd,   // only while parsing
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kComment,
  kBreak,
  kContinue,
};

struct Node {
  Node(NodeType t, int p) : type(t), pos(p) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeType type;
  int pos;  // byte offset of the node in the template text

  std::string String() const {
    std::string out;
    WriteTo(out);
    return out;
  }
  virtual void WriteTo(std::string& out) const = 0;
};

using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(int p) : Node(NodeType::kList, p) {}
  std::vector<NodePtr> nodes;
  void WriteTo(std::string& out) const override;
};

struct TextNode : Node {
  TextNode(int p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  std::string text;
  void WriteTo(std::string& out) const override { out += text; }
};

struct CommentNode : Node {
  CommentNode(int p, std::string t) : Node(NodeType::kComment, p), text(std::move(t)) {}
  std::string text;
  void WriteTo(std::string& out) const override;
};

struct VariableNode : Node {
  VariableNode(int p, std::string_view ident);  // "$x.A.B" split at dots
  std::vector<std::string> ident;
  void WriteTo(std::string& out) const override;
};

struct CommandNode : Node {
  explicit CommandNode(int p) : Node(NodeType::kCommand, p) {}
  std::vector<NodePtr> args;
  void WriteTo(std::string& out) const override;
};

struct PipeNode : Node {
  PipeNode(int p, int l) : Node(NodeType::kPipe, p), line(l) {}
  int line;
  bool is_assign = false;  // $x = ... rather than $x := ...
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
  void WriteTo(std::string& out) const override;
};

struct ActionNode : Node {
  ActionNode(int p, int l, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kAction, p), line(l), pipe(std::move(pp)) {}
  int line;
  std::unique_ptr<PipeNode> pipe;
  void WriteTo(std::string& out) const override;
};

struct IdentifierNode : Node {
  IdentifierNode(int p, std::string i) : Node(NodeType::kIdentifier, p), ident(std::move(i)) {}
  std::string ident;
  void WriteTo(std::string& out) const override { out += ident; }
};

struct DotNode : Node {
  explicit DotNode(int p) : Node(NodeType::kDot, p) {}
  void WriteTo(std::string& out) const override { out += '.'; }
};

struct NilNode : Node {
  explicit NilNode(int p) : Node(NodeType::kNil, p) {}
  void WriteTo(std::string& out) const override { out += "nil"; }
};

struct FieldNode : Node {
  FieldNode(int p, std::string_view ident);  // ".A.B": the leading dot dropped, split at dots
  std::vector<std::string> ident;
  void WriteTo(std::string& out) const override;
};

struct ChainNode : Node {
  ChainNode(int p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  NodePtr node;
  std::vector<std::string> fields;
  void WriteTo(std::string& out) const override;
};

struct BoolNode : Node {
  BoolNode(int p, bool v) : Node(NodeType::kBool, p), value(v) {}
  bool value;
  void WriteTo(std::string& out) const override { out += value ? "true" : "false"; }
};

struct NumberNode : Node {
  NumberNode(int p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  bool is_int = false;
  bool is_uint = false;
  bool is_float = false;
  bool is_complex = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double float64 = 0;
  double real = 0, imag = 0;  // when is_complex
  std::string text;
  void WriteTo(std::string& out) const override { out += text; }
};

struct StringNode : Node {
  StringNode(int p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)) {}
  std::string quoted;  // as written, with quotes
  std::string text;    // after unquoting
  void WriteTo(std::string& out) const override { out += quoted; }
};

struct EndNode : Node {
  explicit EndNode(int p) : Node(NodeType::kEnd, p) {}
  void WriteTo(std::string& out) const override { out += "{{end}}"; }
};

struct ElseNode : Node {
  ElseNode(int p, int l) : Node(NodeType::kElse, p), line(l) {}
  int line;
  void WriteTo(std::string& out) const override { out += "{{else}}"; }
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, int p, int l) : Node(t, p), line(l) {}
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // null when absent
  void WriteTo(std::string& out) const override;
};

struct BreakNode : Node {
  BreakNode(int p, int l) : Node(NodeType::kBreak, p), line(l) {}
  int line;
  void WriteTo(std::string& out) const override { out += "{{break}}"; }
};

struct ContinueNode : Node {
  ContinueNode(int p, int l) : Node(NodeType::kContinue, p), line(l) {}
  int line;
  void WriteTo(std::string& out) const override { out += "{{continue}}"; }
};

struct TemplateNode : Node {
  TemplateNode(int p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(std::move(pp)) {}
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // null when absent
  void WriteTo(std::string& out) const override;
};

// One parsed template.
struct Tree {
  std::string name;        // the template's name
  std::string parse_name;  // the name of the top-level template being parsed, for messages
  std::unique_ptr<ListNode> root;
  std::shared_ptr<const std::string> text;  // the full text parsed (shared by its defines)

  // "NAME:LINE:COL" of a byte offset, as Go's ErrorContext reports locations.
  std::string Location(int pos) const;
};

// Whether a tree is empty of everything but space and comments (Go's parse.IsEmptyTree).
bool IsEmptyTree(const Node* n);

struct ParseOptions {
  std::string left_delim;   // "" means "{{"
  std::string right_delim;  // "" means "}}"
  // Whether a function name is defined; an identifier that is not fails to parse with
  // `function "x" not defined`. Unset: every name is accepted (Go's SkipFuncCheck).
  std::function<bool(std::string_view)> has_function;
  bool parse_comments = false;  // keep comments as CommentNodes
};

// Parses `text` as template `name`, with its {{define}}d and {{block}} templates. Returns every
// tree by name (the top-level one included). Errors as Go's: "template: NAME:LINE: ...".
// Nesting (parentheses, control structures) deeper than kMaxParseDepth is rejected.
inline constexpr int kMaxParseDepth = 1000;
Result<std::map<std::string, std::shared_ptr<Tree>>> Parse(std::string_view name,
                                                           std::string_view text,
                                                           const ParseOptions& opts);

}  // namespace zarn::tmpl
