// Behaviour of the template engine beyond what the Go reference cases pin: features of newer Go
// releases, the bounds on work and recursion, the namespace operations and the function API.

#include "platform/tmpl/template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tmpl/printer.h"
#include "unit/platform/tmpl/tmpl_test_support.h"

namespace zarn::tmpl {
namespace {

using value::Value;

// The two texts that the tests compare. An execution that fails midway can fill both, since Exec
// hands back whatever had been written before the error.
struct Outcome {
  std::string out;
  std::string err;
};

// Parses text into t and runs it. A parse error returns at once with empty output, so a test that
// expects one checks err alone. Functions and limits have to be set on t before the call, because
// the parser rejects unknown function names.
Outcome Exec(Template t, std::string_view text, const Value& data = Value()) {
  if (auto p = t.Parse(text); !p) return {"", p.error().Text()};
  std::string out;
  auto r = t.Execute(out, data);
  return {out, r ? "" : r.error().Text()};
}

// The template is named "t", which is why the expected messages start with "template: t:". The
// check is EXPECT_TRUE because ASSERT macros can only be used in functions that return void.
Outcome Exec(std::string_view text, const Value& data = Value()) {
  Template t = New("t");
  EXPECT_TRUE(t.Funcs(testing_support::TestFuncs()));
  return Exec(t, text, data);
}

// Bad JSON marks the test as failed but does not stop it; the caller goes on with whatever value
// the decoder left.
Value Json(std::string_view j) {
  json::Decoded d = json::Unmarshal(j);
  EXPECT_TRUE(d.error.IsNull()) << d.error.Text();
  return d.value;
}

// Features that Go 1.19 lacks and the charts of newer Helm releases use: {{else with}} and range
// over an integer.
TEST(TemplateTest, NewerGoFeatures) {
  // The field data is JSON text, and an empty err means that the case has to succeed.
  struct Case {
    std::string name, text, data, out, err;
  };
  // With {{else with}} the dot moves to the value that was tested, so "else-with-second" prints
  // B2, while the final {{else}} keeps the outer dot and can still read .c. Mixing the kinds, as
  // in {{else with}} under if, is a parse error. A range over n yields 0 to n-1, and with two
  // variables both hold the same number, hence 00;11;. Zero and negative counts take the else
  // branch. A float such as 2.0 is refused even though it is whole.
  std::vector<Case> cases = {
      {"else-with-first", "{{with .a}}A{{.}}{{else with .b}}B{{.}}{{else}}C{{end}}",
       R"({"a": 1, "b": 2})", "A1", ""},
      {"else-with-second", "{{with .a}}A{{.}}{{else with .b}}B{{.}}{{else}}C{{end}}",
       R"({"a": 0, "b": 2})", "B2", ""},
      {"else-with-none", "{{with .a}}A{{else with .b}}B{{else}}C{{.c}}{{end}}",
       R"({"a": 0, "b": 0, "c": "x"})", "Cx", ""},
      {"else-with-chain", "{{with .a}}A{{else with .b}}B{{else with .c}}C{{.}}{{end}}",
       R"({"c": "z"})", "Cz", ""},
      {"else-with-in-if", "{{if .a}}A{{else with .b}}B{{end}}", R"({"b": 1})", "",
       "template: t:1: unexpected <with> in input"},
      {"else-if-in-with", "{{with .a}}A{{else if .b}}B{{end}}", R"({})", "",
       "template: t:1: unexpected <if> in input"},
      {"range-int", "{{range 3}}{{.}}{{end}}", "null", "012", ""},
      {"range-int-var", "{{range $i := 3}}[{{$i}}]{{end}}", "null", "[0][1][2]", ""},
      {"range-int-two-vars", "{{range $i, $v := 2}}{{$i}}{{$v}};{{end}}", "null", "00;11;", ""},
      {"range-int-zero-else", "{{range 0}}x{{else}}none{{end}}", "null", "none", ""},
      {"range-int-negative", "{{range -2}}x{{else}}none{{end}}", "null", "none", ""},
      {"range-int-break", "{{range 10}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "null", "012",
       ""},
      {"range-float", "{{range .}}x{{end}}", "2.0", "",
       "template: t:1:8: executing \"t\" at <.>: range can't iterate over 2"},
      {"range-int-type", "{{range $i := 2}}{{printf \"%T\" $i}}{{end}}", "null", "intint", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that need no data pass "null", which decodes to a null value.
    Outcome r = Exec(c.text, Json(c.data));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

// The loop variable keeps the type of the number ranged over: U is a uint64 of 7, so the type name
// appears seven times. I64 is -5, so that loop runs its else branch.
TEST(TemplateTest, RangeOverTypedIntegers) {
  Value data = testing_support::Fixture();
  EXPECT_EQ(
      Exec("{{range .U}}{{printf \"%T\" .}}{{end}}|{{range $i := .I64}}x{{else}}neg{{end}}", data)
          .out,
      "uint64uint64uint64uint64uint64uint64uint64|neg");
}

// Every bound ends the execution with an error instead of running away.
TEST(TemplateTest, LimitsStopRunawayExecutions) {
  struct Case {
    std::string name, text;
    ExecLimits limits;
    std::string err;
  };
  // Each of the three sets changes one bound and leaves the others at their defaults, so the error
  // text shows which bound stopped the run.
  ExecLimits steps;
  steps.max_steps = 10'000;
  ExecLimits depth;
  depth.max_depth = 50;
  ExecLimits output;
  output.max_output_bytes = 1000;
  // The huge range has an empty body, so iterations themselves have to count as steps; otherwise
  // 100000000000 rounds would pass unnoticed. The recursive template has no end condition and
  // writes nothing, which leaves depth as its bound. The output case would write 100000 times 10
  // bytes against a limit of 1000. The number after "t:1:" is a byte offset into the line: {{range
  // 100000}} is 16 characters long, so the text behind it is at 16.
  std::vector<Case> cases = {
      {"range-huge-int", "{{range $i := 100000000000}}{{end}}", steps,
       "template: t:1:8: executing \"t\" at <{{range $i := 100000000000}}{{end}}>: exceeded the "
       "template execution step limit (10000)"},
      {"template-recursion-depth", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\"}}",
       depth,
       "template: t:1:25: executing \"r\" at <{{template \"r\" .}}>: exceeded maximum template "
       "depth (50)"},
      {"output-size", "{{range 100000}}0123456789{{end}}", output,
       "template: t:1:16: executing \"t\" at <0123456789>: exceeded maximum template output size "
       "(1000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t = New("t");
    t.SetLimits(c.limits);
    Outcome r = Exec(t, c.text);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TemplateTest, DefaultLimitsEndInfiniteRecursionWithoutCrashing) {
  // Recursion through {{template}}, through nested control structures and through a function
  // that executes templates (as Helm's include does): each ends in an error, on the main thread
  // and on a thread with a small stack.
  FuncMap funcs;
  // Nested execution goes through ctx rather than through a fresh Execute call, so the depth
  // reached so far can carry over into the inner template. If each call began again at zero, the
  // third text below would recurse without meeting the depth bound.
  funcs["inc"] =
      MakeFunc([](CallContext& ctx, std::string name, Value data) -> Result<std::string> {
        return ctx.ExecuteTemplate(ctx.tmpl(), name, data);
      });
  // The second text puts if, with and range between two calls, so each level of recursion uses
  // more native stack than in the first. Its range over 1 runs once, which keeps the recursion a
  // single chain instead of a growing tree.
  std::vector<std::string> texts = {
      R"({{define "r"}}{{template "r" .}}{{end}}{{template "r"}})",
      R"({{define "r"}}{{if true}}{{with 1}}{{range $i := 1}}{{template "r" $}}{{end}}{{end}}{{end}}{{end}}{{template "r"}})",
      R"({{define "r"}}{{inc "r" .}}{{end}}{{inc "r" .}})",
  };
  // Searches for the message instead of comparing the whole error, because an error passing out
  // through inc is wrapped with "error calling inc" on its way. An ASSERT that fails here leaves
  // only this lambda, not the test.
  auto check = [&](const std::string& text) {
    Template t = New("t");
    ASSERT_TRUE(t.Funcs(funcs));
    Outcome r = Exec(t, text);
    EXPECT_NE(r.err.find("exceeded maximum template depth"), std::string::npos) << r.err;
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    check(text);
    // std::thread offers no way to choose a stack size, so the thread is made with pthreads, here
    // with 512 KiB.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t th;
    // pthread_create passes one void pointer, so the lambda and its text travel together in this
    // struct. It lives on this stack frame and has to stay there until the join below.
    struct Arg {
      decltype(check)* fn;
      const std::string* text;
    } arg{&check, &text};
    ASSERT_EQ(pthread_create(
                  &th, &attr,
                  [](void* p) -> void* {
                    auto* a = static_cast<Arg*>(p);
                    (*a->fn)(*a->text);
                    return nullptr;
                  },
                  &arg),
              0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
  }
}

TEST(TemplateTest, CancelStopsExecution) {
  // The flag is set before the run starts, so the result does not depend on timing. The limits
  // hold only its address, so it has to outlive the execution.
  std::atomic<bool> cancel{true};
  ExecLimits limits;
  limits.cancel = &cancel;
  Template t = New("t");
  t.SetLimits(limits);
  Outcome r = Exec(t, "{{range 100000}}x{{end}}");
  EXPECT_NE(r.err.find("execution cancelled"), std::string::npos) << r.err;
}

TEST(TemplateTest, ParserBoundsNesting) {
  // Parentheses nest expressions, whereas the if blocks further down nest control structures. Both
  // kinds have to meet a bound and report it with the same message.
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  EXPECT_EQ(Exec(parens).err, "template: t:1: max expression depth exceeded");
  std::string ifs;
  // All blocks are opened before the first one is closed. Closing each at once would put 3000
  // blocks side by side, at a depth of one.
  for (int i = 0; i < 3000; ++i) ifs += "{{if true}}";
  ifs += "x";
  for (int i = 0; i < 3000; ++i) ifs += "{{end}}";
  EXPECT_EQ(Exec(ifs).err, "template: t:1: max expression depth exceeded");
  // Nesting within the bound works.
  std::string ok;
  for (int i = 0; i < 200; ++i) ok += "{{if true}}";
  ok += "x";
  for (int i = 0; i < 200; ++i) ok += "{{end}}";
  EXPECT_EQ(Exec(ok).out, "x");
}

// Runs fn on a thread with a small stack.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  // The thread gets the address of fn itself, so fn has to live until the join. The const is cast
  // away only because pthread_create takes a plain void pointer, and the thread puts it back
  // before calling. An ASSERT that fails here returns from this helper, not from the calling test.
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<const std::function<void()>*>(p))();
                  return nullptr;
                },
                const_cast<std::function<void()>*>(&fn)),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(TemplateTest, DeepNestingWithinTheBoundNeverOverflowsTheStack) {
  // One level under the parser's bound, so the text itself is acceptable and only the size of the
  // stack decides the outcome.
  int n = kMaxParseDepth - 1;
  std::string parens = "{{" + std::string(n, '(') + "print 1" + std::string(n, ')') + "}}";
  std::string ifs;
  for (int i = 0; i < n; ++i) ifs += "{{if true}}";
  ifs += "x";
  for (int i = 0; i < n; ++i) ifs += "{{end}}";
  for (const std::string* text : {&parens, &ifs}) {
    // Enough stack: it works.
    Outcome big = Exec(*text);
    EXPECT_EQ(big.err, "");
    EXPECT_TRUE(big.out == "1" || big.out == "x") << big.out;
    // A small stack: a parse or execution error, not a crash.
    Outcome small;
    // The lambda writes to small on the other thread; reading it afterwards is sound because
    // OnSmallStack joins before it returns. The same text worked just above, so a bound that
    // counted levels alone could not give the error expected here.
    OnSmallStack([&] { small = Exec(*text); });
    EXPECT_TRUE(small.err == "template: t:1: max expression depth exceeded" ||
                small.err.find("exceeded maximum template depth") != std::string::npos)
        << small.err;
  }
}

TEST(TemplateTest, ParseTreeDumpsAsGoPrintsIt) {
  Template t = New("t");
  // The source holds forms that the dump does not repeat as written: a comment, a trim marker,
  // extra spaces, an {{else if}} and an inner {{define}}.
  ASSERT_TRUE(t.Parse(
      "a{{/* c */}}{{- if and .A (not .B) }}x{{else if $v := index .C 1}}{{$v}}{{else}}z{{end}}"
      "{{range $i, $e := .L}}{{$e | printf \"%d\"}}{{break}}{{end}}{{with .W}}{{.X.Y}}{{end}}"
      "{{template \"d\" (len .S)}}{{(.M).N}}{{define \"d\"}}D{{.}}{{end}}"));
  // The comment and the trim marker are gone, and {{else if}} comes back as an if nested in the
  // else branch, which is why two {{end}} follow each other. The definition of "d" is not part of
  // this tree, as it became a template of its own, looked up below.
  EXPECT_EQ(t.tree()->root->String(),
            "a{{if and .A (not .B)}}x{{else}}{{if $v := index .C 1}}{{$v}}{{else}}z{{end}}{{end}}"
            "{{range $i, $e := .L}}{{$e | printf \"%d\"}}{{break}}{{end}}{{with .W}}{{.X.Y}}"
            "{{end}}{{template \"d\" (len .S)}}{{(.M).N}}");
  ASSERT_TRUE(t.Lookup("d"));
  EXPECT_EQ(t.Lookup("d")->tree()->root->String(), "D{{.}}");
}

TEST(TemplateTest, NamespaceOperations) {
  Template t = New("main");
  ASSERT_TRUE(t.Parse(R"({{define "a"}}A{{end}}{{define "b"}}B{{end}}main)"));
  std::vector<std::string> names;
  // The text outside the two definitions is the body of "main" itself, so it is listed beside
  // them.
  for (const auto& x : t.Templates()) names.push_back(x.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "main"}));
  EXPECT_EQ(t.DefinedTemplates(), R"(; defined templates are: "a", "b", "main")");
  EXPECT_FALSE(t.Lookup("zz"));
  EXPECT_EQ(New("x").DefinedTemplates(), "");

  // An associated template joins the namespace when parsed.
  Template other = t.NewAssociated("other");
  EXPECT_FALSE(t.Lookup("other"));
  ASSERT_TRUE(other.Parse(R"(O{{template "a"}})"));
  ASSERT_TRUE(t.Lookup("other"));
  std::string out;
  ASSERT_TRUE(t.ExecuteTemplate(out, "other", Value()));
  EXPECT_EQ(out, "OA");

  // Clones are independent; like Go's Clone, a clone starts with the default missingkey option.
  ASSERT_TRUE(t.Option("missingkey=error"));
  // The clone is taken after "other" was parsed, so it has that template too. Redefining "a" in
  // the clone changes what "other" prints there, OA2, while t still prints OA.
  Template c = t.Clone();
  ASSERT_TRUE(c.Parse(R"({{define "a"}}A2{{end}}{{.x}})"));
  // Execution appends to the string it is given, so out is emptied between runs that are compared
  // separately.
  out.clear();
  ASSERT_TRUE(c.ExecuteTemplate(out, "other", Value()));
  EXPECT_EQ(out, "OA2");
  out.clear();
  ASSERT_TRUE(t.ExecuteTemplate(out, "other", Value()));
  EXPECT_EQ(out, "OA");
  EXPECT_EQ(c.ExecuteToString(Json("{}")).value(), "<no value>");
  // The strict option set on t also governs templates associated with it: a missing key is an
  // error here, where the clone printed "<no value>".
  ASSERT_TRUE(t.NewAssociated("usex").Parse("{{.x}}"));
  out.clear();
  EXPECT_EQ(t.ExecuteTemplate(out, "usex", Json("{}")).error().Text(),
            R"(template: usex:1:2: executing "usex" at <.x>: map has no entry for key "x")");

  // AddParseTree puts a tree of another parse under a new name.
  Template src = New("src");
  ASSERT_TRUE(src.Parse("from src {{.}}"));
  auto added = t.AddParseTree("imported", src.tree());
  ASSERT_TRUE(added);
  out.clear();
  ASSERT_TRUE(t.ExecuteTemplate(out, "imported", Value("d")));
  EXPECT_EQ(out, "from src d");

  EXPECT_EQ(t.Option("missingkey").error().Text(), "unrecognized option: missingkey");
  EXPECT_EQ(t.Option("").error().Text(), "empty option string");
  // A template that was created but not parsed fails when it is run, and IsExecError has to class
  // this as an execution error.
  auto empty = New("empty").ExecuteToString(Value());
  EXPECT_EQ(empty.error().Text(), R"(template: empty: "empty" is an incomplete or empty template)");
  EXPECT_TRUE(IsExecError(empty.error()));
}

TEST(TemplateTest, ParseAllAddsInOrderWhateverTheThreads) {
  // Template "a" calls x, which is defined three times. The "2" from b replaces the "1" from a,
  // and the empty one from c changes nothing, so "a" prints A2 although its own text defines 1.
  const std::vector<std::pair<std::string, std::string_view>> texts = {
      {"a", R"({{define "x"}}1{{end}}A{{template "x"}})"},
      {"b", R"({{define "x"}}2{{end}}B)"},
      {"c", R"({{define "x"}}{{end}}C)"},
      {"d", "D{{.}}"},
  };
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Template t = New("root");
    // The result holds a failure if there was one, so a false value means that all texts were
    // added.
    ASSERT_FALSE(t.ParseAll(texts, threads));
    // The later non-empty definition of x wins; an empty one does not replace it.
    std::string out;
    for (const char* name : {"a", "b", "c", "d"})
      ASSERT_TRUE(t.ExecuteTemplate(out, name, Value("1")));
    EXPECT_EQ(out, "A2BCD1");

    // The first failure in order is reported; what comes before it is in, what follows is not.
    std::vector<std::pair<std::string, std::string_view>> bad = texts;
    // Two texts are broken, at index 1 and index 3. With three threads the later one may be parsed
    // first, yet index 1 has to be reported, and "c" between them has to stay out although it
    // parses well.
    bad[1] = {"b", "B{{end}}"};
    bad[3] = {"d", "{{"};
    Template u = New("root");
    auto failed = u.ParseAll(bad, threads);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->index, 1u);
    EXPECT_EQ(failed->error.Text(), "template: b:1: unexpected {{end}}");
    EXPECT_TRUE(u.Lookup("a"));
    EXPECT_FALSE(u.Lookup("c"));
  }
}

TEST(TemplateTest, OverlaySeesTheNamespaceBelowWithoutChangingIt) {
  Template t = New("main");
  ASSERT_TRUE(t.Option("missingkey=error"));
  ASSERT_TRUE(t.Parse(R"({{define "a"}}A{{end}}{{define "b"}}B{{end}}main{{template "a"}})"));
  ASSERT_TRUE(t.NewAssociated("other").Parse(R"(O{{template "a"}})"));

  // Lookups go to the overlay first and then to the layer below. So "other", which exists only in
  // t, is found through o, but its call to "a" resolves to the overlay's A2.
  Template o = t.Overlay();
  FuncMap f;
  f["f"] = MakeFunc([] { return std::string("F"); });
  // The function has to be registered before the parse below, which uses it in "n". It stays in
  // the overlay, as the failing parse of "g" on t shows further down.
  ASSERT_TRUE(o.Funcs(f));
  // A non-empty definition hides the one below; an empty one does not; a body parsed through
  // the overlay's own handle replaces the template only in the overlay.
  ASSERT_TRUE(o.Parse(R"({{define "a"}}A2{{end}}{{define "b"}}{{end}}{{define "n"}}{{f}}{{end}})"
                      R"(over {{.x}})"));
  std::string out;
  // The three runs append to one string: "other" gives OA2, "b" gives B from the layer below, and
  // "n" gives F.
  ASSERT_TRUE(o.ExecuteTemplate(out, "other", Value()));
  ASSERT_TRUE(o.ExecuteTemplate(out, "b", Value()));
  ASSERT_TRUE(o.ExecuteTemplate(out, "n", Value()));
  EXPECT_EQ(out, "OA2BF");
  // Like a clone, the overlay starts with the default missingkey option.
  EXPECT_EQ(o.ExecuteToString(Json("{}")).value(), "over <no value>");
  // Names from both layers are merged in sorted order, and "a", which both define, is listed once.
  EXPECT_EQ(o.DefinedTemplates(), R"(; defined templates are: "a", "b", "main", "n", "other")");

  out.clear();
  // The base still runs its own body and its own "a": mainA from t, then OA from "other".
  ASSERT_TRUE(t.Execute(out, Value()));
  ASSERT_TRUE(t.ExecuteTemplate(out, "other", Value()));
  EXPECT_EQ(out, "mainAOA");
  EXPECT_FALSE(t.Lookup("n"));
  EXPECT_EQ(t.DefinedTemplates(), R"(; defined templates are: "a", "b", "main", "other")");
  EXPECT_EQ(t.NewAssociated("g").Parse("{{f}}").error().Text(),
            R"(template: g:1: function "f" not defined)");

  // An overlay of an overlay sees both layers; a clone of it flattens them.
  Template o2 = o.Overlay();
  // "m" needs both lower layers: "n" comes from o and "b" from t, which gives FB. The clone has to
  // give the same.
  ASSERT_TRUE(o2.NewAssociated("m").Parse(R"({{template "n"}}{{template "b"}})"));
  EXPECT_EQ(o2.Lookup("m")->ExecuteToString(Value()).value(), "FB");
  Template c = o2.Clone();
  EXPECT_EQ(c.Lookup("m")->ExecuteToString(Value()).value(), "FB");
  EXPECT_FALSE(o.Lookup("m"));
}

TEST(TemplateTest, FunctionRegistration) {
  Template t = New("t");
  // Both a bad name and an empty function are refused when they are registered, before any
  // template uses them.
  FuncMap bad;
  bad["1x"] = MakeFunc([] { return 1; });
  EXPECT_EQ(t.Funcs(bad).error().Text(), R"(function name "1x" is not a valid identifier)");
  FuncMap none;
  none["f"] = Func{};
  EXPECT_EQ(t.Funcs(none).error().Text(), "value for f not a function");

  struct Sig {
    Func fn;
    std::string text;
  };
  // Shows how C++ types map to Go type names. Int and plain int become int, while int64_t stays
  // int64. A Result adds an error to the return types, even around void, and a CallContext
  // parameter is left out because the template does not supply it.
  std::vector<Sig> sigs = {
      {MakeFunc([](std::string, Variadic<Value>) { return std::string(); }),
       "func(string, ...interface {}) string"},
      {MakeFunc([](Int, int64_t, uint64_t, double, bool) -> Result<Value> { return Value(); }),
       "func(int, int64, uint64, float64, bool) (interface {}, error)"},
      {MakeFunc([](value::List, value::Map, std::vector<std::string>) { return value::List(); }),
       "func([]interface {}, map[string]interface {}, []string) []interface {}"},
      {MakeFunc([](CallContext&) -> Result<void> { return {}; }), "func() (interface {}, error)"},
      {MakeFunc([]() { return 1; }), "func() int"},
  };
  for (const auto& s : sigs) EXPECT_EQ(s.fn.sig.ToString(), s.text);

  // Exceptions from a function become its error; functions see the running template.
  FuncMap funcs;
  funcs["throws"] = MakeFunc([]() -> std::string { throw std::runtime_error("bad thing"); });
  // Reports the template that is running and its nesting depth, so the same call prints u:0 in the
  // main body and d:1 inside "d".
  funcs["name"] = MakeFunc(
      [](CallContext& ctx) { return ctx.tmpl().Name() + ":" + std::to_string(ctx.depth()); });
  ASSERT_TRUE(t.Funcs(funcs));
  EXPECT_EQ(Exec(t, "{{throws}}").err,
            "template: t:1:2: executing \"t\" at <throws>: error calling throws: bad thing");
  Template u = New("u");
  ASSERT_TRUE(u.Funcs(funcs));
  EXPECT_EQ(Exec(u, R"({{define "d"}}{{name}}{{end}}{{name}} {{template "d"}})").out, "u:0 d:1");
}

TEST(TemplateTest, NestedExecutionErrorsReadLikeGo) {
  // An include-like function reports the inner template's error, wrapped by the engine.
  FuncMap funcs;
  funcs["include"] = MakeFunc([](CallContext& ctx, std::string name, Value data) {
    return ctx.ExecuteTemplate(ctx.tmpl(), name, data);
  });
  Template t = New("main");
  ASSERT_TRUE(t.Funcs(funcs));
  // Execution stops at the first include, so the second is not reached. The message holds two
  // positions: 31 is the outer call, and 18 is .b inside "x", the field that could not be read
  // from the number 1.
  Outcome r = Exec(t, R"({{define "x"}}{{.a.b}}{{end}}{{include "x" .}}|{{include "nope" .}})",
                   Json(R"({"a": 1})"));
  EXPECT_EQ(r.err,
            "template: main:1:31: executing \"main\" at <include \"x\" .>: error calling include: "
            "template: main:1:18: executing \"x\" at <.a.b>: can't evaluate field b in type "
            "interface {}");
  // Parsing again replaces the body of "main". The inner part of this message has no position,
  // because no template was found to run.
  Outcome r2 = Exec(t, R"({{include "nope" .}})");
  EXPECT_EQ(
      r2.err,
      "template: main:1:2: executing \"main\" at <include \"nope\" .>: error calling include: "
      "template: no template \"nope\" associated with template \"main\"");
}

TEST(TemplateTest, ParallelExecutionsShareOneNamespace) {
  Template t = New("t");
  // Parsing is finished before the threads start; they only execute, and each run builds its own
  // output string.
  ASSERT_TRUE(t.Parse(R"({{define "row"}}{{.}},{{end}}{{range .}}{{template "row" .}}{{end}})"));
  Value data = Json("[1, 2, 3]");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto r = t.ExecuteToString(data);
        if (r && *r == "1,2,3,") ++good;
      }
    });
  }
  // The threads use t, data and good by reference, so they have to end before the total is read
  // and before these go out of scope. Four threads with 200 runs each give 800.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 800);
}

TEST(TemplateTest, PrinterFormsOfValues) {
  Value m = Value::NewMap();
  // The entries are given as b, then a, and have to print in key order.
  m.AsMap()->items = {{"b", Value(1e21)}, {"a", Value::NewList({Value(), Value(0.5)})}};
  EXPECT_EQ(FormatValue(m), "map[a:[<nil> 0.5] b:1e+21]");
  // Sprint puts a space only between two operands that are both not strings, hence "x3 2", while
  // Sprintln puts one between all of them. The fourth verb of the format has no argument left and
  // prints %!v(MISSING).
  std::vector<Value> args = {Value("x"), Value::Int(3), Value(2.0)};
  EXPECT_EQ(Sprint(args), "x3 2");
  EXPECT_EQ(Sprintln(args), "x 3 2\n");
  EXPECT_EQ(Sprintf("%-4s|%03d|%6.2f|%v", args), "x   |003|  2.00|%!v(MISSING)");
  Value am = Value::NewAnyMap();
  // Keys of mixed types need an order too: the number 2 comes before the strings, and those are
  // sorted among themselves.
  am.AsAnyMap()->Set(Value("b"), Value::Int(1));
  am.AsAnyMap()->Set(Value::Int(2), Value("two"));
  am.AsAnyMap()->Set(Value("a"), Value());
  EXPECT_EQ(FormatValue(am), "map[2:two a:<nil> b:1]");
}

}  // namespace
}  // namespace zarn::tmpl
