#pragma once

// Test support for the template function library: the case format of tests/reference/sprig.go,
// the data those cases run with, the two ways of running a case (plain Sprig, and Helm's
// engine conventions) and a runner with a large stack for deeply nested executions.

#include <pthread.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/golang/time_zone.h"
#include "platform/tmpl/funcs/helm.h"
#include "platform/tmpl/funcs/sprig.h"
#include "platform/tmpl/template.h"
#include "platform/value/value.h"
#include "platform/yaml/yaml.h"
#include "support/case_file.h"
#include "support/source.h"

namespace zarn::tmpl::funcs_test {

using value::Value;

// The zone the goldens were made in (tests/reference/regen-sprig.sh sets the same).
inline constexpr const char* kGoldenZone = "Europe/Berlin";

inline void UseGoldenZone() {
  setenv("TZ", kGoldenZone, 1);
  golang::Location::ResetLocalForTesting();
}

using zarn::testing::ReadFile;
using zarn::testing::SourcePath;

struct Case {
  std::string name;
  std::string mode = "sprig";
  std::string tmpl;
  std::string values;
  bool has_values = false;
  int line = 0;
};

inline Result<std::vector<Case>> ReadCases(const std::string& text) {
  auto records = zarn::testing::ParseCaseFile(text);
  if (!records) return std::unexpected(PlainError(records.error()));
  std::vector<Case> cases;
  for (const zarn::testing::CaseRecord& record : *records) {
    Case c;
    c.line = record.line;
    for (const zarn::testing::CaseField& f : record.fields) {
      if (f.key == "name") {
        c.name = f.value;
      } else if (f.key == "mode") {
        c.mode = f.value;
      } else if (f.key == "tmpl") {
        c.tmpl = f.value;
      } else if (f.key == "values") {
        c.values = f.value;
        c.has_values = true;
      } else {
        return std::unexpected(Errorf("line {}: unknown key {}", f.line, f.key));
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The .Values fixture shared by the cases (the same text as sprig.go's sprigFixture).
inline const char* kFixture = R"(
name: my-app
replicas: 3
ratio: 2.5
big: 1000000
neg: -7
zero: 0
empty: ""
flag: true
off: false
nothing: null
octal: "0755"
numstr: "42"
list: [a, b, c]
nums: [3, 1, 2]
mixed: [1, two, 3.5, true, null]
dup: [a, b, a, c, b]
emptyList: []
emptyMap: {}
nested:
  a:
    b:
      c: deep
  port: 8080
labels:
  app: web
  tier: frontend
image:
  repository: nginx
  tag: "1.25"
text: |
  line one
  line two
spaces: "  padded  "
unicode: "héllo wörld ß"
url: "https://user:pa%20ss@example.com:8443/a/b%2Fc?x=1&y=2#frag"
)";

inline Value ReleaseValue() {
  Value r = Value::NewMap();
  auto& m = r.AsMap()->items;
  m["Name"] = Value("release-name");
  m["Namespace"] = Value("default");
  m["IsInstall"] = Value(true);
  m["IsUpgrade"] = Value(false);
  m["Revision"] = Value::Int(1);
  m["Service"] = Value("Helm");
  return r;
}

inline Result<Value> CaseData(const Case& c) {
  yaml::UnmarshalOptions o;
  o.target = yaml::JSONTarget::kMap;
  ZARN_ASSIGN_OR_RETURN(Value vals, yaml::Unmarshal(c.has_values ? c.values : kFixture, o));
  Value data = Value::NewMap();
  data.AsMap()->items["Values"] = vals;
  data.AsMap()->items["Release"] = ReleaseValue();
  // A []byte, as sprig.go's data has it.
  std::vector<Value> bytes;
  for (unsigned char b : std::string("hi\xff<&")) bytes.push_back(Value::Uint64(b));
  data.AsMap()->items["Bytes"] = Value::NewList(std::move(bytes), "uint8");
  return data;
}

struct Outcome {
  std::string out;
  std::string err;
};

// Large limits: the cases nest executions deeply (include recursion), run on RunWithStack.
inline ExecLimits BigLimits() {
  ExecLimits l;
  l.max_stack_bytes = 200u << 20;
  return l;
}

// A case the way Go's text/template runs it with Sprig's functions.
inline Outcome RunSprig(const std::string& name, const std::string& text, const Value& data) {
  Template t = New(name);
  t.SetLimits(BigLimits());
  if (auto r = t.Funcs(SprigFuncs()); !r) return {"", r.error().Text()};
  if (auto r = t.Parse(text); !r) return {"", r.error().Text()};
  std::string out;
  auto r = t.Execute(out, data);
  return {out, r ? "" : r.error().Text()};
}

// A case the way Helm's engine renders one file of a chart.
inline Outcome RunHelm(const std::string& name, const std::string& text, const Value& data) {
  Template root = New("gotpl");
  root.SetLimits(BigLimits());
  if (auto r = root.Option("missingkey=zero"); !r) return {"", r.error().Text()};
  if (auto r = root.Funcs(HelmFuncs()); !r) return {"", r.error().Text()};
  Template file = root.NewAssociated(name);
  if (auto r = file.Parse(text); !r) return {"", HelmParseError(name, r.error()).Text()};
  std::string out;
  auto r = root.ExecuteTemplate(out, name, data);
  if (!r) return {"", HelmExecError(name, r.error()).Text()};
  return {StripNoValue(out), ""};
}

inline Outcome RunCase(const Case& c) {
  auto data = CaseData(c);
  if (!data) return {"", "bad values: " + data.error().Text()};
  return c.mode == "helm" ? RunHelm(c.name, c.tmpl, *data) : RunSprig(c.name, c.tmpl, *data);
}

// Values are reference counted, so a map that holds itself (made with set) is never freed. The
// cases that make one on purpose run with leak detection paused.
class KnownCycleLeaks {
 public:
  KnownCycleLeaks() {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
  }
  ~KnownCycleLeaks() {
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
  }
};

// Runs fn on a thread with a stack of `bytes`.
inline void RunWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t th;
  auto* f = new std::function<void()>(fn);
  pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* g = static_cast<std::function<void()>*>(p);
        (*g)();
        delete g;
        return nullptr;
      },
      f);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace zarn::tmpl::funcs_test
