/*
 * Turns parse-tree nodes back into template text, splits dotted names for node constructors, maps
 * byte offsets to line and column, and tells whether a tree is blank. The WriteTo methods append
 * to one shared string and call those of their children, so String() on a node walks its subtree
 * in source order. Actions come back with {{ and }} and uniform spacing, whatever the template
 * used. The parser relies on this text: Operand joins String() of a field or variable with its
 * trailing fields and builds a new node from the result, so those two forms must split back into
 * the same names.
 */
#include "platform/tmpl/node.h"

#include <fmt/format.h>

#include "platform/golang/quote.h"

namespace zarn::tmpl {
namespace {

// Keeps empty pieces and returns at least one element, so ident[0] exists for a variable: "$x.A"
// gives "$x" and "A", and "" gives one empty string.
std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

void ListNode::WriteTo(std::string& out) const {
  for (const auto& n : nodes) n->WriteTo(out);
}

void CommentNode::WriteTo(std::string& out) const {
  out += "{{";
  out += text;
  out += "}}";
}

VariableNode::VariableNode(int p, std::string_view id)
    : Node(NodeType::kVariable, p), ident(SplitDots(id)) {}

void VariableNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) out += '.';
    out += ident[i];
  }
}

void PipeNode::WriteTo(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->WriteTo(out);
    }
    out += " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->WriteTo(out);
  }
}

void ActionNode::WriteTo(std::string& out) const {
  out += "{{";
  pipe->WriteTo(out);
  out += "}}";
}

void CommandNode::WriteTo(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // A pipeline argument comes from parentheses in the source; without them its stages would
    // merge with the outer command.
    if (args[i]->type == NodeType::kPipe) {
      out += '(';
      args[i]->WriteTo(out);
      out += ')';
      continue;
    }
    args[i]->WriteTo(out);
  }
}

// The id must not be empty, since substr(1) on an empty view throws.
FieldNode::FieldNode(int p, std::string_view id)
    : Node(NodeType::kField, p), ident(SplitDots(id.substr(1))) {}

void FieldNode::WriteTo(std::string& out) const {
  for (const auto& id : ident) {
    out += '.';
    out += id;
  }
}

void ChainNode::WriteTo(std::string& out) const {
  if (node->type == NodeType::kPipe) {
    out += '(';
    node->WriteTo(out);
    out += ')';
  } else {
    node->WriteTo(out);
  }
  for (const auto& f : fields) {
    out += '.';
    out += f;
  }
}

void BranchNode::WriteTo(std::string& out) const {
  out += "{{";
  out += type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  out += ' ';
  pipe->WriteTo(out);
  out += "}}";
  list->WriteTo(out);
  if (else_list) {
    out += "{{else}}";
    else_list->WriteTo(out);
  }
  out += "{{end}}";
}

void TemplateNode::WriteTo(std::string& out) const {
  out += "{{template ";
  out += golang::Quote(name);
  if (pipe) {
    out += ' ';
    pipe->WriteTo(out);
  }
  out += "}}";
}

std::string Tree::Location(int pos) const {
  std::string_view t = text ? std::string_view(*text) : std::string_view();
  if (pos > static_cast<int>(t.size())) pos = static_cast<int>(t.size());
  std::string_view before = t.substr(0, pos);
  size_t nl = before.rfind('\n');
  int col = nl == std::string_view::npos ? pos : pos - static_cast<int>(nl + 1);
  int line = 1;
  for (char c : before) line += c == '\n';
  return fmt::format("{}:{}:{}", parse_name, line, col);
}

// Parser::Add uses this to decide whether one definition may replace another. A list is empty when
// its children are, checked recursively; actions and control structures count as content.
bool IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kComment:
      return true;
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) return false;
      }
      return true;
    case NodeType::kText: {
      const std::string& s = static_cast<const TextNode*>(n)->text;
      for (unsigned char c : s) {
        // bytes.TrimSpace: ASCII space and the Unicode spaces; the ASCII ones cover templates.
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) {
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zarn::tmpl
