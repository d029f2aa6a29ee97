/*
 * Turns the records of a text case file into template runs and gives back output and error text
 * for comparison with recorded answers. ReadCases builds the Case list, and RunCase takes one Case
 * through set-up, parsing, data and execution, stopping at the first step that fails. Its data is
 * null, decoded JSON, or the typed values of Fixture, which include a FixtureObj and callable
 * functions. RunCase registers TestFuncs before it parses, because the parser rejects unknown
 * function names.
 */
#pragma once

// Test support for the template engine: the case-file reader, JSON data as values, and the
// typed fixture and test functions that tests/reference/tmpl.go defines on the Go side.

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/json/unmarshal.h"
#include "platform/tmpl/func.h"
#include "platform/tmpl/template.h"
#include "platform/value/value.h"
#include "support/case_file.h"

namespace zarn::tmpl::testing_support {

using value::Value;

// The two flags tell a field that is absent from one that is present but empty: absent data means
// a null value, while empty data goes to the JSON decoder. For opts, exec and delims, empty and
// absent mean the same.
struct Case {
  std::string name, tmpl, parse2, data, opts, exec, delims;
  bool has_data = false;
  bool has_parse2 = false;
  int line = 0;
};

// Reads the case format of tests/reference/tmpl.go.
inline Result<std::vector<Case>> ReadCases(const std::string& text) {
  auto records = zarn::testing::ParseCaseFile(text);
  if (!records) return std::unexpected(PlainError(records.error()));
  std::vector<Case> cases;
  for (const zarn::testing::CaseRecord& record : *records) {
    Case c;
    c.line = record.line;
    // Fields may come in any order. Should a key occur twice in a record, the later value replaces
    // the earlier one.
    for (const zarn::testing::CaseField& f : record.fields) {
      if (f.key == "name") {
        c.name = f.value;
      } else if (f.key == "tmpl") {
        c.tmpl = f.value;
      } else if (f.key == "parse2") {
        c.parse2 = f.value;
        c.has_parse2 = true;
      } else if (f.key == "data") {
        c.data = f.value;
        c.has_data = true;
      } else if (f.key == "opts") {
        c.opts = f.value;
      } else if (f.key == "exec") {
        c.exec = f.value;
      } else if (f.key == "delims") {
        c.delims = f.value;
      } else {
        // One unknown key fails the whole read, so a misspelt field cannot quietly turn a case
        // into a different one.
        return std::unexpected(Errorf("line {}: unknown key {}", f.line, f.key));
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The Go fixture's *fixtureObj.
class FixtureObj : public TypedObject {
 public:
  std::string TypeName() const override { return "*main.fixtureObj"; }
  // The return value says whether the field exists, not whether it has a value: Inner gives true
  // with a null value, and an unknown name gives false and leaves out untouched.
  bool Field(const std::string& name, Value* out) const override {
    if (name == "Name") {
      *out = Value("obj");
      return true;
    }
    if (name == "Count") {
      *out = Value::Int(3);
      return true;
    }
    if (name == "Inner") {
      *out = Value();
      return true;
    }
    return false;
  }
  // Has to stay in step with CallMethod, which reads args[0] without looking at the size and so
  // relies on the parameters declared here. An empty optional means that there is no such method.
  std::optional<Signature> MethodSignature(std::string_view name) const override {
    Signature s;
    if (name == "Greet") {
      s.params = {GoType::String()};
      s.result = GoType::String();
    } else if (name == "Twice") {
      s.params = {GoType::Int()};
      s.result = GoType::Int();
    } else if (name == "Fail") {
      s.result = GoType::String();
      s.returns_error = true;
    } else if (name == "Names") {
      // The last parameter of a variadic signature stands for the repeated part, so this is one
      // separator followed by any number of strings.
      s.params = {GoType::String(), GoType::String()};
      s.variadic = true;
      s.result = GoType::String();
    } else {
      return std::nullopt;
    }
    return s;
  }
  Result<Value> CallMethod(const std::string& name, const std::vector<Value>& args) override {
    if (name == "Greet") return Value("hello " + args[0].AsString() + " from obj");
    if (name == "Twice") return Value::Int(2 * args[0].AsInt());
    if (name == "Fail") return std::unexpected(PlainError("method failed"));
    if (name == "Names") {
      std::string out;
      // args[0] is the separator, so the joined values start at 1: "-", "a", "b" gives "a-b", and
      // a separator alone gives an empty string.
      for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1) out += args[0].AsString();
        out += args[i].AsString();
      }
      return Value(out);
    }
    return std::unexpected(PlainError("no method " + name));
  }
  // Fixed text that is not built from Field, so a change to Name or Count there has to be repeated
  // here.
  std::string Format() const override { return "&{obj 3 <nil> 0}"; }
};

inline std::string JoinStrings(const std::vector<std::string>& xs, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out += sep;
    out += xs[i];
  }
  return out;
}

// The Go fixture's typed data ("@fixture").
inline Value Fixture() {
  Value m = Value::NewMap();
  // A reference into the map that m holds, so the entries written through it become part of the
  // returned value.
  auto& it = m.AsMap()->items;
  it["I"] = Value::Int(17);
  it["Neg"] = Value::Int(-3);
  it["I64"] = Value::Int64(-5);
  it["U"] = Value::Uint64(7);
  it["F"] = Value(2.5);
  it["Big"] = Value(1e6);
  it["S"] = Value("str");
  it["E"] = Value("");
  it["T"] = Value(true);
  it["Fa"] = Value(false);
  it["Z"] = Value::Int(0);
  // The second argument names the element type, which makes this a list of strings; IS below has
  // none and mixes types, including a null.
  it["SS"] = Value::NewList({Value("a"), Value("b")}, "string");
  it["IS"] = Value::NewList({Value::Int(1), Value("two"), Value(3.0), Value()});
  Value mss = Value::NewMap("string");
  mss.AsMap()->items = {{"k", Value("v")}, {"a", Value("b")}};
  it["MSS"] = mss;
  Value mi = Value::NewMap("int");
  mi.AsMap()->items = {{"one", Value::Int(1)}, {"two", Value::Int(2)}};
  it["MI"] = mi;
  Value inner = Value::NewMap();
  inner.AsMap()->items["z"] = Value("deep");
  Value mm = Value::NewMap();
  // "n" is present with a null value, which is a different case from a key that is missing.
  mm.AsMap()->items = {{"x", Value::Int(1)}, {"y", inner}, {"n", Value()}};
  it["M"] = mm;
  // The keys of this kind of map are values themselves rather than plain strings, so entries go in
  // through Set.
  Value am = Value::NewAnyMap();
  am.AsAnyMap()->Set(Value("k"), Value("v"));
  am.AsAnyMap()->Set(Value("a"), Value::Int(1));
  it["AM"] = am;
  it["Nil"] = Value();
  // The pointer is first turned into one to the base class Object, the type from which the Value
  // is made.
  it["Obj"] = Value(std::shared_ptr<value::Object>(std::make_shared<FixtureObj>()));
  it["Fn"] = FuncValue::Make(MakeFunc([](Int a, Int b) { return Int(a + b); }));
  it["FnErr"] = FuncValue::Make(
      MakeFunc([]() -> Result<std::string> { return std::unexpected(PlainError("fn failed")); }));
  it["FnV"] = FuncValue::Make(MakeFunc(
      [](std::string sep, Variadic<std::string> xs) { return JoinStrings(xs.items, sep); }));
  it["FnAny"] = FuncValue::Make(MakeFunc([](Value x) { return x; }));
  // Bytes are held as integers, and only the element type "uint8" marks the list as a byte slice.
  it["Bytes"] = Value::NewList({Value::Int('h'), Value::Int('i')}, "uint8");
  it["EmptyL"] = Value::NewList();
  it["EmptyM"] = Value::NewMap();
  it["Lists"] = Value::NewList(
      {Value::NewList({Value::Int(1), Value::Int(2)}), Value::NewList({Value::Int(3)})});
  return m;
}

// The Go side's tmplTestFuncs.
inline FuncMap TestFuncs() {
  FuncMap f;
  f["tUpper"] = MakeFunc([](std::string s) {
    // The unsigned char parameter matters: passing a negative char to toupper is undefined, and
    // bytes above 127 can be negative.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  });
  f["tAdd"] = MakeFunc([](Int a, Int b) { return Int(a + b); });
  // Takes int64_t where tAdd takes Int, so the two have different Go signatures, int64 and int.
  f["tAdd64"] = MakeFunc([](int64_t a, int64_t b) { return a + b; });
  f["tFadd"] = MakeFunc([](double a, double b) { return a + b; });
  f["tJoin"] =
      MakeFunc([](std::vector<std::string> xs, std::string sep) { return JoinStrings(xs, sep); });
  f["tFail"] =
      MakeFunc([]() -> Result<std::string> { return std::unexpected(PlainError("boom")); });
  f["tVjoin"] = MakeFunc(
      [](std::string sep, Variadic<std::string> xs) { return JoinStrings(xs.items, sep); });
  f["tEcho"] = MakeFunc([](Value x) { return x; });
  f["tNil"] = MakeFunc([]() { return Value(); });
  f["tBool"] = MakeFunc([](bool b) { return std::string(b ? "false" : "true"); });
  f["tUint"] = MakeFunc([](uint64_t u) { return u + 1; });
  f["tList"] = MakeFunc([](Variadic<Value> xs) {
    auto l = std::make_shared<value::ListData>();
    l->items = xs.items;
    return l;
  });
  f["tMap"] = MakeFunc([]() {
    auto m = std::make_shared<value::MapData>();
    m->items = {{"a", Value::Int(1)}, {"b", Value("two")}};
    return m;
  });
  f["tStrs"] = MakeFunc([]() { return std::vector<std::string>{"x", "y"}; });
  f["tLen"] = MakeFunc([](value::List xs) { return Int(static_cast<int64_t>(xs->items.size())); });
  f["tKeys"] = MakeFunc([](value::Map m) { return Int(static_cast<int64_t>(m->items.size())); });
  // Can fail depending on its argument: 4 gives 40, and -1 gives the error "negative".
  f["tCheck"] = MakeFunc([](Int n) -> Result<Int> {
    if (n < 0) return std::unexpected(PlainError("negative"));
    return Int(n * 10);
  });
  f["tNilMap"] = MakeFunc([]() { return value::Map(); });
  return f;
}

// Runs one case like tmpl.go's runTmplCase; returns output and error text.
inline std::pair<std::string, std::string> RunCase(const Case& c) {
  Template t = Template::New(c.name);
  if (!c.delims.empty()) {
    // Splits at the first space, so "<< >>" gives "<<" and ">>". This has to come before parsing,
    // which is where delimiters are recognized.
    size_t sp = c.delims.find(' ');
    t.Delims(c.delims.substr(0, sp), c.delims.substr(sp + 1));
  }
  if (auto r = t.Funcs(TestFuncs()); !r) return {"", r.error().Text()};
  if (!c.opts.empty()) {
    size_t start = 0;
    // Options are separated by single spaces. Two spaces in a row produce an empty option, which
    // Option refuses, while one trailing space just ends the loop.
    while (start < c.opts.size()) {
      size_t sp = c.opts.find(' ', start);
      std::string opt =
          c.opts.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
      // Go's Option panics on a bad option; the Go harness reports the panic.
      if (auto r = t.Option(opt); !r) return {"", "panic: " + r.error().Text()};
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
  }
  if (auto r = t.Parse(c.tmpl); !r) return {"", r.error().Text()};
  // The second text goes into the same template, so it can redefine what the first one defined.
  if (c.has_parse2) {
    if (auto r = t.Parse(c.parse2); !r) return {"", r.error().Text()};
  }
  Value data;
  if (c.has_data) {
    if (c.data == "@fixture") {
      data = Fixture();
    } else {
      json::Decoded d = json::Unmarshal(c.data);
      if (d.error) return {"", "bad data: " + d.error.Text()};
      data = std::move(d.value);
    }
  }
  std::string out;
  // Without a name in exec the case's own template runs; otherwise the named one from the same
  // namespace does. Output written before an error is returned along with it.
  Result<void> r = c.exec.empty() ? t.Execute(out, data) : t.ExecuteTemplate(out, c.exec, data);
  return {out, r ? "" : r.error().Text()};
}

}  // namespace zarn::tmpl::testing_support
