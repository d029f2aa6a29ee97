// The executor: walks a parse tree with a data value, following Go's text/template evaluation
// rules step by step (which node is "current" for error messages, when interfaces are unwrapped,
// how arguments are converted). Errors unwind with an internal exception that the entry points
// turn into a Result.

#include <exception>
#include <new>

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/strconv_float.h"
#include "platform/tmpl/exec_internal.h"
#include "platform/tmpl/printer.h"
#include "platform/tmpl/stack_guard.h"
#include "platform/value/go_syntax.h"
#include "platform/value/key_order.h"

namespace zarn::tmpl {
namespace {

using value::Kind;

// Evaluates a parsed template against a data value and appends the resulting text to a string.
// RunTop sets up the limits and counters in Shared and a State for the top template; State::Run
// binds $ and Walk visits the nodes, sending pipelines through EvalPipeline, EvalCommand and
// EvalCall. A called template runs in a nested State with its own variables but the same Shared,
// so the limits cover the whole execution. Evaluation errors are thrown as ExecFailure and become
// a Result in RunTop or Execute. At must be called as evaluation moves, because Errorf takes the
// reported position from node_.
struct ExecFailure {
  Error err;
};

// What a walked node tells its parent. Lists and branches pass anything but kNormal upwards at
// once, and WalkRange consumes it.
enum class Flow { kNormal, kBreak, kContinue };

// What all nested executions of one top-level execution share.
struct Shared {
  ExecLimits limits;
  // Counts walked nodes, range iterations, calls of user functions and methods, and whatever a
  // function reports through Charge.
  uint64_t steps = 0;
  // Counts the bytes given to Write by every State of the execution. Text that Execute renders
  // into a string counts at that point, and once more if the calling template prints it.
  size_t output = 0;
  // A placeholder until RunTop replaces it with a guard built from max_stack_bytes, before the
  // first node is walked.
  StackGuard stack{0};
};

// A complex128 constant such as 1+2i. Templates can only print and pass these along, so a small
// object that prints like Go's fmt ("(1+2i)") serves.
class ComplexValue : public value::Object {
 public:
  ComplexValue(double re, double im) : re_(re), im_(im) {}
  std::string TypeName() const override { return "complex128"; }
  bool Field(const std::string&, Value*) const override { return false; }
  std::string Format() const override {
    std::string im = golang::FormatFloat(im_, 'g', -1);
    // The imaginary part needs an explicit sign to join the two numbers: 2 becomes "+2", giving
    // "(1+2i)". Text that already has a sign, such as "-2" or "+Inf", is left alone.
    if (im[0] != '-' && im[0] != '+') im.insert(0, "+");
    return "(" + golang::FormatFloat(re_, 'g', -1) + im + "i)";
  }

 private:
  double re_, im_;
};

class State;
// One pointer per thread, so executions on different threads do not see each other's State. It is
// null outside a call.
thread_local State* g_current = nullptr;

// Sets the executing state for built-ins that call back (call) during a function call.
class CurrentScope {
 public:
  // Saves the previous State and restores it on destruction, also when an exception unwinds. That
  // matters because a function may run a nested template, whose own calls replace the pointer for
  // a while.
  explicit CurrentScope(State* s) : prev_(g_current) { g_current = s; }
  ~CurrentScope() { g_current = prev_; }

 private:
  State* prev_;
};

struct Variable {
  std::string name;
  RV value;
};

// Parameter types of evaluation: a Go type, no type at all (nullptr, for the receiver of a field
// chain), or reflect.Value (the built-ins' parameters, which take any value as it is).
const GoType* ReflectParam() {
  // This one static object is the marker: TakesAnything and EvalArg compare its address, so
  // another GoType with the same name would not be recognised.
  static const GoType kReflect = GoType::Object("reflect.Value");
  return &kReflect;
}
const GoType* InterfaceParam() {
  static const GoType kInterface;
  return &kInterface;
}
bool TakesAnything(const GoType* t) { return t == nullptr || t == ReflectParam(); }

// What a command calls: a user function, a built-in, or a method of an object.
struct Callee {
  // At most one of func, builtin and object is set by the code that fills a Callee, and the
  // methods below test them in that order of precedence. All three are borrowed pointers.
  const Func* func = nullptr;
  const Builtin* builtin = nullptr;
  value::Object* object = nullptr;
  value::Value receiver;  // of a method: the object, or a list of a named type
  std::string method;
  std::optional<Signature> method_sig;  // unset for untyped objects

  size_t NumIn() const {
    if (builtin) return builtin->params.size();
    if (func) return func->sig.params.size();
    // An object without a signature reports one variadic interface parameter. EvalCall then
    // computes zero fixed parameters and accepts any number of arguments, including none.
    return method_sig ? method_sig->params.size() : 1;
  }
  bool Variadic() const {
    if (builtin) return builtin->variadic;
    if (func) return func->sig.variadic;
    return method_sig ? method_sig->variadic : true;
  }
  // The type of parameter i: a Go type, or ReflectParam() for built-ins taking reflect.Value.
  const GoType* In(size_t i) const {
    // i must be below NumIn(). For a variadic callee the repeated arguments all use the last
    // index, so callers pass NumIn() - 1 for them.
    if (builtin) return builtin->params[i] ? &*builtin->params[i] : ReflectParam();
    if (func) return &func->sig.params[i];
    if (method_sig) return &method_sig->params[i];
    return InterfaceParam();
  }
  const Signature* Sig() const {
    if (func) return &func->sig;
    if (method_sig) return &*method_sig;
    return nullptr;
  }
};

class State final : public CallContext {
 public:
  State(Template t, std::string* out, Shared* shared, int depth)
      : tmpl_(std::move(t)), out_(out), shared_(shared), depth_(depth) {
    // Reads through tmpl_ and not t, which has already been moved from. tree_ is a plain pointer
    // into the template's data and may be null; Run checks for that.
    tree_ = TemplateInternals::data(tmpl_)->tree.get();
    missing_key_ = TemplateInternals::common(tmpl_)->missing_key;
  }

  // Runs the template with dot = data; throws ExecFailure.
  void Run(const RV& data) {
    // The first variable of each State is $, bound to the data of this template. A called template
    // therefore sees its own argument as $ and none of the caller's variables.
    vars_.push_back({"$", data});
    if (tree_ == nullptr || tree_->root == nullptr) {
      Errorf(fmt::format("{} is an incomplete or empty template", golang::Quote(tmpl_.Name())));
    }
    Walk(data, tree_->root.get());
  }

  // CallContext
  const Template& tmpl() const override { return tmpl_; }
  int depth() const override { return depth_; }
  // Lets a function account for work that the executor cannot see. Unlike Step, it returns the
  // error as a Result and checks for cancellation on each call. A max_steps of 0 means no limit.
  Result<void> Charge(uint64_t steps) override {
    shared_->steps += steps;
    if (shared_->limits.max_steps != 0 && shared_->steps > shared_->limits.max_steps) {
      return std::unexpected(PlainError(fmt::format(
          "exceeded the template execution step limit ({})", shared_->limits.max_steps)));
    }
    if (shared_->limits.cancel != nullptr &&
        shared_->limits.cancel->load(std::memory_order_relaxed)) {
      return std::unexpected(PlainError("execution cancelled"));
    }
    return {};
  }
  Result<std::string> ExecuteTemplate(const Template& t, std::string_view name,
                                      const Value& data) override {
    // The name is looked up in the set t belongs to, and a missing template is reported to the
    // calling function as a Result instead of being thrown.
    std::optional<Template> target = t.Lookup(name);
    if (!target) {
      return std::unexpected(
          PlainError(fmt::format("template: no template {} associated with template {}",
                                 golang::Quote(name), golang::Quote(t.Name()))));
    }
    return Execute(*target, data);
  }
  Result<std::string> Execute(const Template& t, const Value& data) override {
    // Nesting is bounded before the new State exists. With max_depth 2, States at depth 0 and 1
    // may start another one and the State at depth 2 may not.
    if (depth_ >= shared_->limits.max_depth) {
      return std::unexpected(
          PlainError(fmt::format("template: {}: exceeded maximum template depth ({})", t.Name(),
                                 shared_->limits.max_depth)));
    }
    // Output goes to a separate string, so on failure the partial text is dropped and nothing
    // reaches the caller's output.
    std::string out;
    State nested(t, &out, shared_, depth_ + 1);
    try {
      // Nil data has to become an invalid value here: a field of it is then handled by the
      // missing-key rule, not reported as a nil pointer.
      nested.Run(data.IsNil() ? RV::Invalid() : RV::Concrete(data));
    } catch (const ExecFailure& f) {
      // The nested failure, with its own position text, becomes an ordinary error. If the calling
      // function returns it, the outer call wraps it in turn.
      return std::unexpected(f.err);
    }
    return out;
  }

 private:
  Template tmpl_;
  const Tree* tree_ = nullptr;
  std::string* out_;
  Shared* shared_;
  int depth_;
  MissingKey missing_key_;
  const Node* node_ = nullptr;
  std::vector<Variable> vars_;

  // ---- errors ----

  [[noreturn]] void Errorf(const std::string& msg, Error cause = {}) {
    std::string text;
    // No node has been visited yet, as when Run finds an empty template, so there is no position
    // to name. Once node_ is set, the text carries the location, the template name and the node's
    // source form.
    if (node_ == nullptr) {
      text = fmt::format("template: {}: {}", tmpl_.Name(), msg);
    } else {
      text = fmt::format("template: {}: executing {} at <{}>: {}", tree_->Location(node_->pos),
                         golang::Quote(tmpl_.Name()), node_->String(), msg);
    }
    throw ExecFailure{PlainError(std::move(text), std::move(cause))};
  }

  // Records the node that error texts will name. Evaluating an argument moves it, so code that
  // wants to blame the whole call sets it again before Errorf.
  void At(const Node* n) { node_ = n; }

  void Step() {
    const Shared& sh = *shared_;
    ++shared_->steps;
    if (sh.limits.max_steps != 0 && shared_->steps > sh.limits.max_steps) {
      Errorf(fmt::format("exceeded the template execution step limit ({})", sh.limits.max_steps));
    }
    // The cancel flag is read only when the low ten bits of the counter are zero, at 1024 or 2048
    // for example, to keep the cost of a step low.
    if (sh.limits.cancel != nullptr && (shared_->steps & 1023) == 0 &&
        sh.limits.cancel->load(std::memory_order_relaxed)) {
      Errorf("execution cancelled");
    }
    CheckStack();
  }

  // Fails before the executor's recursion can exhaust the thread's stack.
  void CheckStack() {
    if (!shared_->stack.Ok()) {
      Errorf(
          fmt::format("exceeded maximum template depth: the executor's stack limit of {} "
                      "bytes was reached at depth {}",
                      shared_->stack.limit(), depth_));
    }
  }

  void Write(std::string_view s) {
    // The size is added and checked before appending, so the write that would exceed the limit
    // adds nothing to the output.
    shared_->output += s.size();
    if (shared_->limits.max_output_bytes != 0 &&
        shared_->output > shared_->limits.max_output_bytes) {
      Errorf(fmt::format("exceeded maximum template output size ({} bytes)",
                         shared_->limits.max_output_bytes));
    }
    out_->append(s);
  }

  // ---- variables ----

  size_t Mark() const { return vars_.size(); }
  // Scopes work as a stack: code that opens one remembers Mark() and returns to it here, dropping
  // what was declared since. mark must not exceed the current size, as resize would then add empty
  // variables.
  void Pop(size_t mark) { vars_.resize(mark); }
  void Push(std::string name, RV v) { vars_.push_back({std::move(name), std::move(v)}); }

  void SetVar(const std::string& name, RV v) {
    // Searches from the newest entry back, so an inner variable hides an outer one of the same
    // name, and assignment changes the innermost. An assignment made inside a branch therefore
    // survives the Pop at its end.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = std::move(v);
        return;
      }
    }
    Errorf(fmt::format("undefined variable: {}", name));
  }

  // Counts from the end of the stack: 1 is the newest variable and 2 the one before it. The stack
  // must hold at least n entries.
  void SetTopVar(size_t n, RV v) { vars_[vars_.size() - n].value = std::move(v); }

  RV VarValue(const std::string& name) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    Errorf(fmt::format("undefined variable: {}", name));
  }

  // ---- walking ----

  Flow Walk(const RV& dot, const Node* node) {
    At(node);
    Step();
    switch (node->type) {
      case NodeType::kAction: {
        const auto* a = static_cast<const ActionNode*>(node);
        RV val = EvalPipeline(dot, a->pipe.get());
        // An action that declares or assigns a variable prints nothing. Its variable stays on the
        // stack until the enclosing branch, loop or template ends.
        if (a->pipe->decl.empty()) PrintValue(node, val);
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kComment:
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith:
        return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::kList:
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          Flow f = Walk(dot, n.get());
          // A break or continue skips the rest of the list and travels up through enclosing lists
          // and conditionals to the nearest range.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::kTemplate:
        WalkTemplate(dot, static_cast<const TemplateNode*>(node));
        return Flow::kNormal;
      case NodeType::kText:
        Write(static_cast<const TextNode*>(node)->text);
        return Flow::kNormal;
      default:
        Errorf(fmt::format("unknown node: {}", node->String()));
    }
  }

  Flow WalkIfOrWith(const RV& dot, const BranchNode* n) {
    // Taken before the pipeline runs, so that variables declared in the condition are visible in
    // both branches and gone afterwards.
    size_t mark = Mark();
    RV val = EvalPipeline(dot, n->pipe.get());
    Flow f = Flow::kNormal;
    if (Truth(val.Indirect())) {
      // The branch of a with gets the pipeline value as its dot, while if keeps the old dot. The
      // else branch keeps the old dot in both cases.
      f = Walk(n->type == NodeType::kWith ? val : dot, n->list.get());
    } else if (n->else_list) {
      f = Walk(dot, n->else_list.get());
    }
    Pop(mark);
    return f;
  }

  // One iteration of a range body; false when the loop must stop.
  bool OneIteration(const BranchNode* r, size_t mark, const RV& index, const RV& elem) {
    // The position returns to the range node on each round, because the previous body left it
    // elsewhere. The step taken here means that even an empty body uses up the step limit.
    At(r);
    Step();
    if (!r->pipe->decl.empty()) SetTopVar(1, elem);
    if (r->pipe->decl.size() > 1) SetTopVar(2, index);
    Flow f = Walk(elem, r->list.get());
    // Drops what the body declared but keeps the loop's own variables, since mark was taken after
    // the pipeline had pushed them.
    Pop(mark);
    return f != Flow::kBreak;
  }

  // A {{break}} anywhere in the range (its else branch included) ends this range; a
  // {{continue}} in the else branch belongs to an enclosing range, as in Go.
  Flow WalkRange(const RV& dot, const BranchNode* r) {
    At(r);
    // Two marks are needed: outer lies below the variables declared by the range pipeline, mark
    // lies above them. Iterations return to mark, and the end of the range returns to outer.
    size_t outer = Mark();
    RV val = EvalPipeline(dot, r->pipe.get()).Indirect();
    size_t mark = Mark();
    // Tells an empty or nil value from one that was iterated. A loop that breaks in its first
    // round has still run, so its else branch is skipped.
    bool ran = false;
    if (val.valid()) {
      const Value& v = val.v;
      switch (v.kind()) {
        case Kind::kList: {
          value::List l = v.AsList();  // keep alive while the body runs
          for (size_t i = 0; i < l->items.size(); ++i) {
            ran = true;
            // The item is copied before the body runs, so replacing it in the list does not affect
            // the current round. The size is read again each time, so changes to the list's length
            // do count.
            Value item = l->items[i];
            if (!OneIteration(r, mark, RV::Concrete(Value::Int(static_cast<int64_t>(i))),
                              RV::InSlot(std::move(item), l->elem_type))) {
              break;
            }
          }
          break;
        }
        case Kind::kMap: {
          value::Map m = v.AsMap();
          // Iterates over a copy of the entries, so the body may change the map without disturbing
          // the loop.
          std::vector<std::pair<std::string, Value>> items(m->items.begin(), m->items.end());
          for (auto& [k, item] : items) {
            ran = true;
            if (!OneIteration(r, mark, RV::Concrete(Value(k)), RV::InSlot(item, m->elem_type))) {
              break;
            }
          }
          break;
        }
        case Kind::kAnyMap: {
          auto items = v.AsAnyMap()->items;
          // The copied entries are sorted by key, which makes the output independent of the order
          // in which they are stored.
          std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
            return value::CompareKeys(a.first, b.first) < 0;
          });
          for (auto& [k, item] : items) {
            ran = true;
            if (!OneIteration(r, mark, RV::Iface(k), RV::Iface(item))) break;
          }
          break;
        }
        case Kind::kInt:
        case Kind::kInt64: {
          int64_t n = v.AsInt();
          bool is_int = v.kind() == Kind::kInt;
          // Ranging over an integer counts from 0: 3 gives 0, 1 and 2 as both index and element,
          // in the same integer kind as the bound. Zero and negative bounds run no rounds and lead
          // to the else branch.
          for (int64_t i = 0; i < n; ++i) {
            ran = true;
            RV x = RV::Concrete(is_int ? Value::Int(i) : Value::Int64(i));
            if (!OneIteration(r, mark, x, x)) break;
          }
          break;
        }
        case Kind::kUint64: {
          uint64_t n = v.AsUint64();
          for (uint64_t i = 0; i < n; ++i) {
            ran = true;
            RV x = RV::Concrete(Value::Uint64(i));
            if (!OneIteration(r, mark, x, x)) break;
          }
          break;
        }
        case Kind::kNil:
          break;
        case Kind::kObject:
          if (const std::string* elem = v.AsObject()->MapElemType()) {
            std::shared_ptr<value::Object> obj = v.AsObject();  // alive while the body runs
            for (const std::string& k : obj->MapKeys()) {
              ran = true;
              std::optional<Value> item = obj->MapIndex(k);
              // Each value is fetched when its round starts. If a key has no value by then, the
              // body gets the zero value of the element type.
              if (!OneIteration(r, mark, RV::Concrete(Value(k)),
                                item ? RV::InSlot(std::move(*item), *elem) : ZeroOfType(*elem))) {
                break;
              }
            }
            break;
          }
          [[fallthrough]];
        default: {
          std::string text = FormatValue(v);
          if (v.kind() == Kind::kObject && text.starts_with("&")) text.erase(0, 1);
          Errorf(fmt::format("range can't iterate over {}", text));
        }
      }
    }
    Flow f = Flow::kNormal;
    // Only a continue from the else branch is passed on. A break there is consumed, and the result
    // stays kNormal.
    if (!ran && r->else_list && Walk(dot, r->else_list.get()) == Flow::kContinue) {
      f = Flow::kContinue;
    }
    Pop(outer);
    return f;
  }

  void WalkTemplate(const RV& dot, const TemplateNode* t) {
    At(t);
    std::optional<Template> target = tmpl_.Lookup(t->name);
    if (!target) Errorf(fmt::format("template {} not defined", golang::Quote(t->name)));
    // The depth is checked before the argument pipeline is evaluated, so a template that calls
    // itself without end stops here with a message naming the call.
    if (depth_ >= shared_->limits.max_depth) {
      Errorf(fmt::format("exceeded maximum template depth ({})", shared_->limits.max_depth));
    }
    RV new_dot = EvalPipeline(dot, t->pipe.get());
    // The nested State writes straight into the same output string, unlike Execute. Its errors are
    // not caught here and end the whole execution.
    State nested(std::move(*target), out_, shared_, depth_ + 1);
    nested.Run(new_dot);
  }

  // ---- evaluation ----

  RV EvalPipeline(const RV& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return RV::Invalid();
    At(pipe);
    // Parenthesised pipelines recurse through EvalArg without passing Walk, so the stack has to be
    // checked here too.
    CheckStack();
    std::optional<RV> value;  // nullopt: Go's missingVal
    for (const auto& cmd : pipe->cmds) {
      value = EvalCommand(dot, cmd.get(), value);
      // Unwraps the interface after each command. A nil interface becomes an invalid value, which
      // is why a nil field prints as "<no value>" and why (.a).b can pass over a nil that .a.b
      // reports as a nil pointer.
      if (value->iface()) {
        value->state = value->v.IsNil() ? RV::State::kInvalid : RV::State::kConcrete;
      }
    }
    for (const auto& var : pipe->decl) {
      if (pipe->is_assign) {
        SetVar(var->ident[0], *value);
      } else {
        Push(var->ident[0], *value);
      }
    }
    return std::move(*value);
  }

  // args includes the command's first word, so a size above 1 means there are real arguments. A
  // value piped in counts as an argument as well: 1 | 2 fails here.
  void NotAFunction(const std::vector<NodePtr>& args, const std::optional<RV>& final) {
    if (args.size() > 1 || final) {
      Errorf(fmt::format("can't give argument to non-function {}", args[0]->String()));
    }
  }

  RV EvalCommand(const RV& dot, const CommandNode* cmd, const std::optional<RV>& final) {
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::kField:
        return EvalFieldNode(dot, static_cast<const FieldNode*>(first), &cmd->args, final);
      case NodeType::kChain:
        return EvalChainNode(dot, static_cast<const ChainNode*>(first), &cmd->args, final);
      case NodeType::kIdentifier:
        // Passes the whole command as the node, so that a failing call is reported with its
        // arguments and not just the function name.
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, &cmd->args, final);
      case NodeType::kPipe:
        NotAFunction(cmd->args, final);
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::kVariable:
        return EvalVariableNode(dot, static_cast<const VariableNode*>(first), &cmd->args, final);
      default:
        break;
    }
    // The kinds handled above set their own position. What remains are literals and dot, none of
    // which accept arguments.
    At(first);
    NotAFunction(cmd->args, final);
    switch (first->type) {
      case NodeType::kBool:
        return RV::Concrete(Value(static_cast<const BoolNode*>(first)->value));
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        Errorf("nil is not a command");
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(first));
      case NodeType::kString:
        return RV::Concrete(Value(static_cast<const StringNode*>(first)->text));
      default:
        break;
    }
    Errorf(fmt::format("can't evaluate command {}", golang::Quote(first->String())));
  }

  // Picks the Go type of an untyped number literal: complex, float64 or int. A literal that fits
  // only in an unsigned integer is an error, because the default integer type is int.
  RV IdealConstant(const NumberNode* c) {
    At(c);
    if (c->is_complex) {
      return RV::Concrete(
          Value(std::shared_ptr<value::Object>(std::make_shared<ComplexValue>(c->real, c->imag))));
    }
    const std::string& t = c->text;
    // In 0x1e the "e" is a digit, not an exponent, so hex literals without "p" are kept out of the
    // float test. Character literals are excluded too, since '.' and 'e' contain the characters
    // searched for.
    bool is_hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                      t.find_first_of("pP") == std::string::npos;
    bool is_rune = !t.empty() && t[0] == '\'';
    // The spelling decides, not the value: 1000 becomes an int, while 1e3 and 1000.0 become
    // float64.
    if (c->is_float && !is_hex_int && !is_rune && t.find_first_of(".eEpP") != std::string::npos) {
      return RV::Concrete(Value(c->float64));
    }
    if (c->is_int) return RV::Concrete(Value::Int(c->int64));
    if (c->is_uint) Errorf(fmt::format("{} overflows int", t));
    return RV::Invalid();
  }

  RV EvalFieldNode(const RV& dot, const FieldNode* field, const std::vector<NodePtr>* args,
                   const std::optional<RV>& final) {
    At(field);
    return EvalFieldChain(dot, dot, field, field->ident, 0, args, final);
  }

  RV EvalChainNode(const RV& dot, const ChainNode* chain, const std::vector<NodePtr>* args,
                   const std::optional<RV>& final) {
    At(chain);
    if (chain->fields.empty()) Errorf("internal error: no fields in evalChainNode");
    if (chain->node->type == NodeType::kNil) {
      Errorf(fmt::format("indirection through explicit nil in {}", chain->String()));
    }
    // The null type tells EvalArg to accept whatever the parenthesised part yields, including an
    // invalid value, which EvalField then deals with.
    RV pipe = EvalArg(dot, nullptr, chain->node.get());
    return EvalFieldChain(dot, pipe, chain, chain->fields, 0, args, final);
  }

  RV EvalVariableNode(const RV& dot, const VariableNode* var, const std::vector<NodePtr>* args,
                      const std::optional<RV>& final) {
    At(var);
    RV value = VarValue(var->ident[0]);
    // A bare variable takes no arguments. Otherwise ident[0] is the variable itself, and the chain
    // starts at the name after it.
    if (var->ident.size() == 1) {
      if (args) NotAFunction(*args, final);
      return value;
    }
    return EvalFieldChain(dot, value, var, var->ident, 1, args, final);
  }

  RV EvalFieldChain(const RV& dot, RV receiver, const Node* node,
                    const std::vector<std::string>& ident, size_t from,
                    const std::vector<NodePtr>* args, const std::optional<RV>& final) {
    size_t n = ident.size();
    // All names but the last are evaluated without arguments; those and the piped value go to the
    // last one. In .a.b 1 the argument reaches b. The chain needs at least one name.
    for (size_t i = from; i + 1 < n; ++i) {
      receiver = EvalField(dot, ident[i], node, nullptr, std::nullopt, receiver);
    }
    return EvalField(dot, ident[n - 1], node, args, final, receiver);
  }

  RV EvalFunction(const RV& dot, const IdentifierNode* node, const Node* cmd,
                  const std::vector<NodePtr>* args, const std::optional<RV>& final) {
    At(node);
    const std::string& name = node->ident;
    Callee callee;
    const FuncMap& funcs = *TemplateInternals::common(tmpl_)->funcs;
    // User functions are searched before the built-ins, so a registered function replaces a
    // built-in of the same name, including its special handling in the case of and or or.
    if (auto it = funcs.find(name); it != funcs.end()) {
      callee.func = &it->second;
    } else if (auto b = Builtins().find(name); b != Builtins().end()) {
      callee.builtin = &b->second;
    } else {
      Errorf(fmt::format("{} is not a defined function", golang::Quote(name)));
    }
    return EvalCall(dot, callee, cmd, name, args, final);
  }

  RV EvalField(const RV& dot, const std::string& field_name, const Node* node,
               const std::vector<NodePtr>* args, const std::optional<RV>& final,
               const RV& receiver) {
    if (!receiver.valid()) {
      // An invalid receiver usually comes from an earlier missing key. Unless the option is kError
      // the result is invalid again, so with kInvalid .a.b on a map without "a" ends as "<no
      // value>" and not as an error.
      if (missing_key_ == MissingKey::kError) {
        Errorf(fmt::format("nil data; no entry for key {}", golang::Quote(field_name)));
      }
      return RV::Invalid();
    }
    if (receiver.iface() && receiver.v.IsNil()) {
      Errorf(fmt::format("nil pointer evaluating {}.{}", receiver.TypeName(), field_name));
    }
    const Value& v = receiver.v;
    // args[0] is the field itself, hence the comparison with 1. A piped value counts as an
    // argument too.
    bool has_args = (args != nullptr && args->size() > 1) || final.has_value();
    // As in Go, a method of the receiver's type wins over a field or key of that name.
    value::Object* methods = v.kind() == Kind::kObject ? v.AsObject().get()
                             : v.kind() == Kind::kList ? v.AsList()->methods.get()
                                                       : nullptr;
    if (methods != nullptr && methods->HasMethod(field_name)) {
      Callee callee;
      callee.object = methods;
      callee.receiver = v;  // also keeps the object alive during the call
      callee.method = field_name;
      if (auto* typed = dynamic_cast<TypedObject*>(methods)) {
        // With a signature the arguments are checked and converted before the call. Other objects
        // keep method_sig unset and receive them as interface values.
        callee.method_sig = typed->MethodSignature(field_name);
      }
      return EvalCall(dot, callee, node, field_name, args, final);
    }
    switch (v.kind()) {
      case Kind::kObject: {
        value::Object* obj = v.AsObject().get();
        Value out;
        if (obj->Field(field_name, &out)) {
          if (has_args) {
            Errorf(fmt::format("{} has arguments but cannot be invoked as function", field_name));
          }
          // A nil field is returned as a nil interface and not as an invalid value, so a further
          // field access on it is reported as a nil pointer.
          return out.IsNil() ? RV::Iface(Value()) : RV::Concrete(std::move(out));
        }
        break;
      }
      case Kind::kMap: {
        if (has_args) Errorf(fmt::format("{} is not a method but has arguments", field_name));
        const auto& m = *v.AsMap();
        auto it = m.items.find(field_name);
        if (it != m.items.end()) return RV::InSlot(it->second, m.elem_type);
        return MissingKeyValue(field_name, m.elem_type);
      }
      case Kind::kAnyMap: {
        if (has_args) Errorf(fmt::format("{} is not a method but has arguments", field_name));
        const Value* found = v.AsAnyMap()->Find(Value(field_name));
        if (found) return RV::Iface(*found);
        return MissingKeyValue(field_name, "interface {}");
      }
      default:
        break;
    }
    Errorf(fmt::format("can't evaluate field {} in type {}", field_name, receiver.TypeName()));
  }

  // Applies the template's missing-key option to a map lookup that found nothing: an invalid
  // value, the zero value of the element type, or an error.
  RV MissingKeyValue(const std::string& key, const std::string& elem_type) {
    switch (missing_key_) {
      case MissingKey::kInvalid:
        return RV::Invalid();
      case MissingKey::kZero:
        return ZeroOfType(elem_type);
      case MissingKey::kError:
        Errorf(fmt::format("map has no entry for key {}", golang::Quote(key)));
    }
    return RV::Invalid();
  }

  // Go's validateType.
  RV ValidateType(RV value, const GoType* typ) {
    if (!value.valid()) {
      if (TakesAnything(typ)) return value;
      const GoType& t = *typ;
      if (t.CanBeNil())
        return t.kind() == GoType::Kind::kInterface ? RV::Iface(Value()) : RV::Concrete(t.Zero());
      Errorf(fmt::format("invalid value; expected {}", t.name()));
    }
    if (TakesAnything(typ)) return value;
    const GoType& t = *typ;
    // An interface parameter accepts the value unchanged, without removing an interface wrapper.
    if (t.kind() == GoType::Kind::kInterface) return value;
    if (!value.iface() && t.Accepts(value.v)) return value;
    if (value.iface() && !value.v.IsNil()) {
      value = RV::Concrete(value.v);
      if (t.Accepts(value.v)) return value;
    }
    Errorf(fmt::format("wrong type for value; expected {}; got {}", t.name(), value.TypeName()));
  }

  // Evaluates one argument for a parameter of type typ. Nodes that compute something are evaluated
  // first and then checked by ValidateType; literals are matched against the type directly, so 5
  // becomes an Int64 for an int64 parameter.
  RV EvalArg(const RV& dot, const GoType* typ, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kDot:
        return ValidateType(dot, typ);
      case NodeType::kNil: {
        // The nil literal is an invalid value for built-ins that take anything, which is the form
        // eq needs to compare with nil.
        if (typ == ReflectParam()) return RV::Invalid();
        if (typ != nullptr && typ->CanBeNil()) {
          return typ->kind() == GoType::Kind::kInterface ? RV::Iface(Value())
                                                         : RV::Concrete(typ->Zero());
        }
        Errorf(fmt::format("cannot assign nil to {}", typ ? typ->name() : "<nil>"));
      }
      case NodeType::kField:
        return ValidateType(
            EvalFieldNode(dot, static_cast<const FieldNode*>(n), nullptr, std::nullopt), typ);
      case NodeType::kVariable:
        return ValidateType(
            EvalVariableNode(dot, static_cast<const VariableNode*>(n), nullptr, std::nullopt), typ);
      case NodeType::kPipe:
        return ValidateType(EvalPipeline(dot, static_cast<const PipeNode*>(n)), typ);
      case NodeType::kIdentifier:
        return ValidateType(
            EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, nullptr, std::nullopt),
            typ);
      case NodeType::kChain:
        return ValidateType(
            EvalChainNode(dot, static_cast<const ChainNode*>(n), nullptr, std::nullopt), typ);
      default:
        break;
    }
    // Must come before typ is dereferenced, because a null typ is one of the cases it covers.
    if (TakesAnything(typ)) return EvalEmptyInterface(dot, n);
    const GoType& t = *typ;
    switch (t.kind()) {
      case GoType::Kind::kBool:
        if (n->type == NodeType::kBool) {
          return RV::Concrete(Value(static_cast<const BoolNode*>(n)->value));
        }
        Errorf(fmt::format("expected bool; found {}", n->String()));
      case GoType::Kind::kFloat64:
        if (n->type == NodeType::kNumber && static_cast<const NumberNode*>(n)->is_float) {
          return RV::Concrete(Value(static_cast<const NumberNode*>(n)->float64));
        }
        Errorf(fmt::format("expected float; found {}", n->String()));
      case GoType::Kind::kInt:
      case GoType::Kind::kInt64:
        // The flags set on the number node decide whether a literal suits the parameter. A literal
        // with is_int unset, such as 1.5, is rejected, not truncated.
        if (n->type == NodeType::kNumber && static_cast<const NumberNode*>(n)->is_int) {
          int64_t x = static_cast<const NumberNode*>(n)->int64;
          return RV::Concrete(t.kind() == GoType::Kind::kInt ? Value::Int(x) : Value::Int64(x));
        }
        Errorf(fmt::format("expected integer; found {}", n->String()));
      case GoType::Kind::kUint64:
        if (n->type == NodeType::kNumber && static_cast<const NumberNode*>(n)->is_uint) {
          return RV::Concrete(Value::Uint64(static_cast<const NumberNode*>(n)->uint64));
        }
        Errorf(fmt::format("expected unsigned integer; found {}", n->String()));
      case GoType::Kind::kString:
        if (n->type == NodeType::kString) {
          return RV::Concrete(Value(static_cast<const StringNode*>(n)->text));
        }
        Errorf(fmt::format("expected string; found {}", n->String()));
      case GoType::Kind::kInterface:
        return EvalEmptyInterface(dot, n);
      default:
        break;
    }
    Errorf(fmt::format("can't handle {} for arg of type {}", n->String(), t.name()));
  }

  RV EvalEmptyInterface(const RV& dot, const Node* n) {
    At(n);
    switch (n->type) {
      case NodeType::kBool:
        return RV::Concrete(Value(static_cast<const BoolNode*>(n)->value));
      case NodeType::kDot:
        return dot;
      case NodeType::kNumber:
        return IdealConstant(static_cast<const NumberNode*>(n));
      case NodeType::kString:
        return RV::Concrete(Value(static_cast<const StringNode*>(n)->text));
      default:
        break;
    }
    Errorf(fmt::format("can't handle assignment of {} to empty interface argument", n->String()));
  }

  // Checks the argument count, evaluates the arguments in order, adds the piped value last and
  // calls the built-in, user function or method. all_args may be null when a name is used as an
  // argument by itself, which means a call without arguments.
  RV EvalCall(const RV& dot, const Callee& fn, const Node* node, const std::string& name,
              const std::vector<NodePtr>* all_args, const std::optional<RV>& final) {
    // all_args[0] is the function or field itself.
    size_t nargs = all_args != nullptr && !all_args->empty() ? all_args->size() - 1 : 0;
    auto arg = [&](size_t i) { return (*all_args)[i + 1].get(); };
    size_t num_in = nargs + (final ? 1 : 0);
    size_t num_fixed = nargs;
    size_t want = fn.NumIn();
    if (fn.Variadic()) {
      // The last parameter of a variadic callee may match no argument at all, so only want - 1 are
      // required. printf has two parameters and thus needs one.
      num_fixed = want - 1;
      if (num_in < num_fixed) {
        Errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, want - 1,
                           nargs));
      }
    } else if (num_in != want) {
      Errorf(fmt::format("wrong number of args for {}: want {} got {}", name, want, num_in));
    }

    // These evaluate one argument at a time and return the deciding one itself, not a bool: or
    // stops at the first true value, and at the first false one. In and 0 (f) the function f is
    // not called. The test on builtin leaves a user function with that name alone.
    if (fn.builtin != nullptr && (name == "and" || name == "or")) {
      RV v;
      for (size_t i = 0; i < nargs; ++i) {
        v = EvalArg(dot, ReflectParam(), arg(i));
        if (Truth(v.Indirect()) == (name == "or")) return v;
      }
      // A piped value stands last, so it is the result when no earlier argument decided. It was
      // already evaluated before this call began.
      if (final) v = *final;
      return v;
    }

    std::vector<RV> argv;
    argv.reserve(num_in);
    size_t i = 0;
    for (; i < num_fixed && i < nargs; ++i) {
      argv.push_back(EvalArg(dot, fn.In(i), arg(i)));
    }
    if (fn.Variadic()) {
      const GoType* t = fn.In(want - 1);
      for (; i < nargs; ++i) argv.push_back(EvalArg(dot, t, arg(i)));
    }
    if (final) {
      const GoType* t = fn.In(want - 1);
      // The piped value normally belongs to the last parameter, but it may have to fill a fixed
      // one. In "x" | printf there are no other arguments, so num_in - 1 is 0, below num_fixed 1,
      // and the value is checked as the format string.
      if (fn.Variadic() && num_in - 1 < num_fixed) t = fn.In(num_in - 1);
      argv.push_back(ValidateType(*final, t));
    }

    if (fn.builtin != nullptr) {
      // Needed by the call built-in, which reaches this State through g_current.
      CurrentScope scope(this);
      try {
        return fn.builtin->fn(argv);
      } catch (const BuiltinError& e) {
        // Argument evaluation moved the position, so it is set back to the call before the error
        // text is built. The original text is also kept as the cause.
        At(node);
        Errorf(fmt::format("error calling {}: {}", name, e.text), PlainError(e.text));
      } catch (const ExecFailure&) {
        throw;
      } catch (const std::exception& e) {
        At(node);
        Errorf(fmt::format("error calling {}: {}", name, e.what()), PlainError(e.what()));
      }
    }
    if (fn.func != nullptr) {
      // The position stays where the arguments left it (Go names the last node it evaluated
      // when a later check fails); a failing call names the call itself.
      Step();
      return CallFunc(*fn.func, argv, name, node);
    }
    // A method of an object.
    Step();
    std::vector<Value> vals;
    vals.reserve(argv.size());
    for (RV& a : argv) vals.push_back(std::move(a.v));
    Result<Value> r;
    try {
      r = fn.object->CallMethodOn(fn.receiver, fn.method, vals);
    } catch (const std::exception& e) {
      // Exceptions from a method are turned into an error result, so both ways of failing share
      // the report below.
      r = std::unexpected(PlainError(e.what()));
    }
    if (!r) {
      At(node);
      Errorf(fmt::format("error calling {}: {}", name, r.error().Text()), r.error());
    }
    return ResultValue(std::move(*r), fn.Sig());
  }

  // Gives a returned value the static type its signature declares. Untyped and interface results
  // stay wrapped as interfaces, while a nil result of another type that can be nil becomes that
  // type's zero value.
  static RV ResultValue(Value v, const Signature* sig) {
    if (sig == nullptr || sig->result.kind() == GoType::Kind::kInterface) {
      return RV::Iface(std::move(v));
    }
    if (v.IsNil() && sig->result.CanBeNil()) return RV::Concrete(sig->result.Zero());
    return RV::Concrete(std::move(v));
  }

 public:
  RV CallFunc(const Func& fn, std::vector<RV>& argv, const std::string& name, const Node* node) {
    std::vector<Value> vals;
    vals.reserve(argv.size());
    // The values are moved out, so argv must not be read after this.
    for (RV& a : argv) vals.push_back(std::move(a.v));
    Result<Value> r;
    {
      // The scope ends before the result is examined, which restores the previous State ahead of
      // any error report.
      CurrentScope scope(this);
      try {
        r = fn.impl(*this, vals);
      } catch (const ExecFailure&) {
        // A template failure raised inside the function already has its position, so it passes
        // through without being wrapped again.
        throw;
      } catch (const std::bad_alloc&) {
        r = std::unexpected(PlainError("runtime: out of memory"));
      } catch (const std::exception& e) {
        r = std::unexpected(PlainError(e.what()));
      }
    }
    if (!r) {
      if (node != nullptr) At(node);
      Errorf(fmt::format("error calling {}: {}", name, r.error().Text()), r.error());
    }
    return ResultValue(std::move(*r), &fn.sig);
  }

  // The `call` built-in's call of a function value: arguments already evaluated.
  RV CallValue(const RV& fn_rv, std::vector<RV>& args) {
    if (!fn_rv.valid()) throw BuiltinError{"call of nil"};
    const FuncValue* fv = nullptr;
    if (fn_rv.v.kind() == Kind::kObject)
      fv = dynamic_cast<const FuncValue*>(fn_rv.v.AsObject().get());
    if (fv == nullptr) throw BuiltinError{fmt::format("non-function of type {}", fn_rv.TypeName())};
    const Signature& sig = fv->func().sig;
    size_t num_in = sig.params.size();
    if (sig.variadic) {
      // A variadic function may be called without its repeated arguments: with two parameters, one
      // argument is enough.
      if (args.size() < num_in - 1) {
        throw BuiltinError{
            fmt::format("wrong number of args: got {} want at least {}", args.size(), num_in - 1)};
      }
    } else if (args.size() != num_in) {
      throw BuiltinError{fmt::format("wrong number of args: got {} want {}", args.size(), num_in)};
    }
    std::vector<RV> argv;
    for (size_t i = 0; i < args.size(); ++i) {
      RV a = args[i].Indirect();
      // Arguments from the variadic position onwards all use the last parameter type.
      const GoType& t = sig.variadic && i >= num_in - 1 ? sig.params.back() : sig.params[i];
      if (!a.valid()) {
        if (!t.CanBeNil()) {
          throw BuiltinError{
              fmt::format("arg {}: value is nil; should be of type {}", i, t.name())};
        }
        argv.push_back(RV::Concrete(t.Zero()));
        continue;
      }
      if (t.Accepts(a.v)) {
        argv.push_back(a);
        continue;
      }
      bool int_like_from = a.v.IsInteger();
      bool int_like_to = t.kind() == GoType::Kind::kInt || t.kind() == GoType::Kind::kInt64 ||
                         t.kind() == GoType::Kind::kUint64;
      if (int_like_from && int_like_to) {
        // Integers convert between kinds without a range check, going through int64. An int of -1
        // passed to a uint64 parameter arrives as 18446744073709551615.
        int64_t x =
            a.v.kind() == Kind::kUint64 ? static_cast<int64_t>(a.v.AsUint64()) : a.v.AsInt();
        Value c = t.kind() == GoType::Kind::kInt     ? Value::Int(x)
                  : t.kind() == GoType::Kind::kInt64 ? Value::Int64(x)
                                                     : Value::Uint64(static_cast<uint64_t>(x));
        argv.push_back(RV::Concrete(std::move(c)));
        continue;
      }
      throw BuiltinError{
          fmt::format("arg {}: value has type {}; should be {}", i, a.TypeName(), t.name())};
    }
    std::vector<Value> vals;
    for (RV& a : argv) vals.push_back(std::move(a.v));
    Result<Value> r;
    try {
      r = fv->func().impl(*this, vals);
    } catch (const ExecFailure&) {
      throw;
    } catch (const std::exception& e) {
      r = std::unexpected(PlainError(e.what()));
    }
    // Becomes a BuiltinError so that EvalCall reports it. Only the text is carried over, not the
    // error object.
    if (!r) throw BuiltinError{r.error().Text()};
    return ResultValue(std::move(*r), &sig);
  }

 private:
  // Writes the result of an action. Invalid values print as "<no value>", strings are written
  // unquoted, and function values are refused.
  void PrintValue(const Node* n, const RV& v) {
    At(n);
    if (!v.valid()) {
      Write("<no value>");
      return;
    }
    if (v.v.kind() == Kind::kObject &&
        dynamic_cast<const FuncValue*>(v.v.AsObject().get()) != nullptr) {
      Errorf(fmt::format("can't print {} of type {}", n->String(), v.TypeName()));
    }
    if (v.v.kind() == Kind::kString) {
      Write(v.v.AsString());
      return;
    }
    if (v.v.kind() == Kind::kObject) {
      // An action prints what a pointer points to: &{a b} prints as {a b}.
      std::string text = v.v.AsObject()->FormatInAction();
      // Only the leading "&" of these three shapes is removed; other object texts are written as
      // they are.
      if (text.starts_with("&{") || text.starts_with("&[") || text.starts_with("&map[")) {
        text.erase(0, 1);
      }
      Write(text);
      return;
    }
    std::string text;
    try {
      text = FormatValue(v.v);
    } catch (const value::NestingError& e) {
      Errorf(e.what());
    }
    Write(text);
  }
};

// Runs the top-level template. Text is appended to out as it is produced, so after an error out
// still holds what was written before the failure.
Result<void> RunTop(const Template& t, std::string& out, const Value& data) {
  const ExecLimits& limits = TemplateInternals::common(t)->limits;
  // Lives in this frame for the whole run; all nested States hold a pointer to it and must end
  // before this function returns.
  Shared shared;
  shared.limits = limits;
  shared.stack = StackGuard(limits.max_stack_bytes);
  State state(t, &out, &shared, 0);
  try {
    state.Run(data.IsNil() ? RV::Invalid() : RV::Concrete(data));
  } catch (const ExecFailure& f) {
    return std::unexpected(f.err);
  }
  return {};
}

}  // namespace

RV CallFuncValue(const RV& fn, std::vector<RV>& args) {
  // Outside a running call there is no State to supply the limits and the call context, so the
  // request is refused.
  if (g_current == nullptr) throw BuiltinError{"call outside of an execution"};
  return g_current->CallValue(fn, args);
}

Result<void> ExecuteTemplateTree(const Template& t, std::string& out, const Value& data) {
  return RunTop(t, out, data);
}

}  // namespace zarn::tmpl
