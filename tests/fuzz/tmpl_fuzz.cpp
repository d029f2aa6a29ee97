// Fuzzes the template engine: the input is parsed as a template and, when it parses, executed
// with a small data tree, an include-like function and tight execution limits. Errors must read
// like Go's ("template: ..."); nothing may crash, hang or grow without bound.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/tmpl/template.h"

namespace {

using zarn::tmpl::CallContext;
using zarn::tmpl::FuncMap;
using zarn::tmpl::MakeFunc;
using zarn::tmpl::Template;
using zarn::value::Value;

void Require(bool ok) {
  if (!ok) std::abort();
}

Value Data() {
  Value m = Value::NewMap();
  auto& it = m.AsMap()->items;
  it["a"] = Value::NewList({Value::Int(1), Value("two"), Value(3.5), Value()});
  Value inner = Value::NewMap("string");
  inner.AsMap()->items = {{"k", Value("v")}};
  it["m"] = inner;
  it["s"] = Value("str");
  it["n"] = Value(1.5);
  it["i"] = Value::Int(3);
  it["nil"] = Value();
  Value am = Value::NewAnyMap();
  am.AsAnyMap()->Set(Value("x"), Value::Int(1));
  it["am"] = am;
  return m;
}

FuncMap Funcs() {
  FuncMap f;
  f["include"] = MakeFunc([](CallContext& ctx, std::string name, Value data) {
    return ctx.ExecuteTemplate(ctx.tmpl(), name, data);
  });
  f["up"] = MakeFunc([](std::string s) { return s + "!"; });
  f["list"] = MakeFunc([](zarn::tmpl::Variadic<Value> xs) {
    auto l = std::make_shared<zarn::value::ListData>();
    l->items = xs.items;
    return l;
  });
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Value kData = Data();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Template t = Template::New("fuzz");
  Require(t.Funcs(Funcs()).has_value());
  zarn::tmpl::ExecLimits limits;
  limits.max_steps = 20000;
  limits.max_output_bytes = 1 << 20;
  limits.max_depth = 200;
  t.SetLimits(limits);
  auto parsed = t.Parse(text);
  if (!parsed) {
    Require(parsed.error().Text().starts_with("template: "));
    return 0;
  }
  for (const char* opt : {"missingkey=default", "missingkey=zero", "missingkey=error"}) {
    Require(t.Option(opt).has_value());
    std::string out;
    auto r = t.Execute(out, kData);
    if (!r) Require(r.error().Text().starts_with("template: "));
    Require(out.size() <= limits.max_output_bytes);
  }
  // The tree prints without trouble.
  (void)t.tree()->root->String();
  return 0;
}
