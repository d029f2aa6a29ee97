// Helm's function map beyond the reference cases: its options, the bounds that protect the
// process (include recursion on an ordinary thread, step budget for huge sequences and strings),
// and concurrent executions of one namespace.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "unit/platform/tmpl/funcs/funcs_test_support.h"

namespace zarn::tmpl::funcs_test {
namespace {

Outcome Helm(const std::string& text, const HelmFuncOptions& options = {},
             const Value& data = Value::NewMap()) {
  Template root = New("gotpl");
  EXPECT_TRUE(root.Option("missingkey=zero"));
  EXPECT_TRUE(root.Funcs(HelmFuncs(options)));
  Template file = root.NewAssociated("f.yaml");
  if (auto r = file.Parse(text); !r) return {"", HelmParseError("f.yaml", r.error()).Text()};
  std::string out;
  auto r = root.ExecuteTemplate(out, "f.yaml", data);
  if (!r) return {"", HelmExecError("f.yaml", r.error()).Text()};
  return {StripNoValue(out), ""};
}

TEST(HelmFuncsTest, SelfIncludeOnAnOrdinaryThreadEndsInAnError) {
  // With the default limits the engine's stack guard may stop the recursion before Helm's
  // count of 1000 does; either way it is an error, not a crash.
  Outcome o =
      Helm("{{ define \"loop\" }}{{ include \"loop\" . }}{{ end }}{{ include \"loop\" . }}");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.find("rendering template has a nested reference name: loop: unable to "
                         "execute template") != std::string::npos ||
              o.err.find("exceeded maximum template depth") != std::string::npos)
      << o.err.substr(0, 300);
}

TEST(HelmFuncsTest, IncludeCountsOnlyNesting) {
  // 3000 includes one after another are fine: the count is of nesting, not of calls.
  Outcome o =
      Helm("{{ define \"x\" }}x{{ end }}{{ range until 3000 }}{{ include \"x\" . }}{{ end }}");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.size(), 3000u);
}

TEST(HelmFuncsTest, ConcurrentExecutionsShareTheNamespace) {
  Template root = New("gotpl");
  ASSERT_TRUE(root.Option("missingkey=zero"));
  ASSERT_TRUE(root.Funcs(HelmFuncs()));
  ASSERT_TRUE(
      root.NewAssociated("f").Parse("{{ define \"n\" }}{{ if gt . 0 }}{{ . }},{{ include \"n\" "
                                    "(sub . 1 | int) }}{{ end }}{{ end }}"
                                    "{{ include \"n\" .n }}|{{ tpl \"{{ .n }}\" . }}"));
  std::vector<std::thread> threads;
  std::vector<std::string> outs(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        Value data = Value::NewMap();
        data.AsMap()->items["n"] = Value::Int(20 + i);
        std::string out;
        auto r = root.ExecuteTemplate(out, "f", data);
        if (!r) {
          outs[i] = r.error().Text();
          return;
        }
        outs[i] = out;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    std::string want;
    for (int n = 20 + i; n > 0; --n) want += std::to_string(n) + ",";
    want += "|" + std::to_string(20 + i);
    EXPECT_EQ(outs[i], want);
  }
}

TEST(HelmFuncsTest, Options) {
  HelmFuncOptions lint;
  lint.lint_mode = true;
  EXPECT_EQ(Helm("[{{ required \"x\" .missing }}][{{ fail \"y\" }}]", lint).out, "[][]");

  HelmFuncOptions strict;
  strict.strict = true;
  Outcome o = Helm("{{ tpl \"{{ .missing }}\" (dict) }}", strict);
  EXPECT_NE(o.err.find("map has no entry for key \"missing\""), std::string::npos) << o.err;
  EXPECT_EQ(Helm("{{ tpl \"{{ .missing }}\" (dict) }}").out, "");

  HelmFuncOptions cluster;
  std::vector<std::string> calls;
  cluster.lookup = [&](const std::string& api, const std::string& kind, const std::string& ns,
                       const std::string& name) -> Result<Value> {
    calls.push_back(api + "/" + kind + "/" + ns + "/" + name);
    if (name == "boom") return std::unexpected(PlainError("the server is unreachable"));
    Value m = Value::NewMap();
    m.AsMap()->items["kind"] = Value(kind);
    return m;
  };
  EXPECT_EQ(Helm("{{ (lookup \"v1\" \"Secret\" \"ns\" \"s\").kind }}", cluster).out, "Secret");
  o = Helm("{{ lookup \"v1\" \"Secret\" \"ns\" \"boom\" }}", cluster);
  EXPECT_NE(o.err.find("error calling lookup: the server is unreachable"), std::string::npos);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "v1/Secret/ns/s");

  HelmFuncOptions dns;
  dns.enable_dns = true;
  std::string ip = Helm("{{ getHostByName \"localhost\" }}", dns).out;
  EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  EXPECT_EQ(Helm("{{ getHostByName \"localhost\" }}").out, "");

  HelmFuncOptions named;
  named.root_name = "chart";
  EXPECT_EQ(Helm("{{ include \"x\" . }}", named).err,
            "template: f.yaml:1:3: executing \"f.yaml\" at <include \"x\" .>: error calling "
            "include: template: no template \"x\" associated with template \"chart\"");
}

TEST(HelmFuncsTest, HugeResultsAreRefused) {
  // Go would try to build these; here they end in the step-limit error, with bounded memory
  // (how quickly is a matter for benchmarks, not for an assertion on a shared machine).
  for (std::string text : {"{{ until 100000000 | len }}", "{{ len (untilStep 0 2000000000 1) }}",
                           "{{ len (seq 300000000) }}", "{{ repeat 1000000000 \"x\" | len }}",
                           "{{ indent 100000000 (repeat 10 \"\\n\") | len }}",
                           "{{ $s := repeat 10000000 \"x\" }}{{ range until 30 }}{{ $s = cat $s $s "
                           "}}{{ end }}{{ len $s }}"}) {
    SCOPED_TRACE(text);
    Outcome o = Helm(text);
    EXPECT_NE(o.err.find("exceeded the template execution step limit"), std::string::npos)
        << o.err << o.out;
  }
  // Ordinary sizes pass.
  EXPECT_EQ(Helm("{{ until 100000 | len }} {{ repeat 100000 \"ab\" | len }}").out, "100000 200000");
}

// A map that holds itself (set can make one): Go overflows its stack on most of these; here each
// ends in an error or a bounded answer.
TEST(HelmFuncsTest, SelfContainingMapsDoNotCrash) {
  KnownCycleLeaks leaks;
  const std::string make = "{{ $a := dict \"k\" 1 }}{{ $_ := set $a \"self\" $a }}";
  for (std::string use : {"{{ toToml $a }}", "{{ deepCopy $a }}", "{{ merge (dict) $a | len }}",
                          "{{ mergeOverwrite (dict \"self\" (dict)) $a | len }}", "{{ toYaml $a }}",
                          "{{ toJson $a }}"}) {
    SCOPED_TRACE(use);
    Outcome o = Helm(make + use);
    EXPECT_TRUE(!o.err.empty() || o.out.size() < 100) << o.out.substr(0, 200);
  }
  EXPECT_EQ(
      Helm(make + "{{ $b := dict \"k\" 1 }}{{ $_ := set $b \"self\" $b }}{{ deepEqual $a $b }}")
          .out,
      "true");
  // Printing one (an action, the printers, functions that print, errors that show the value)
  // once recursed until the stack ran out and took the process with it.
  const std::string too_deep = "value nested more than 1000 levels deep (does it contain itself?)";
  for (std::string use :
       {"{{ $a }}", "{{ $a.self.self }}", "{{ printf \"%v\" $a }}", "{{ printf \"%#v\" $a }}",
        "{{ print $a }}", "{{ toString $a }}", "{{ quote $a }}", "{{ eq $a $a }}",
        "{{ values $a }}", "{{ list $a }}", "{{ include \"x\" $a }}", "{{ tpl \"{{ . }}\" $a }}",
        "{{ html $a }}", "{{ fail (toString (list $a)) }}"}) {
    SCOPED_TRACE(use);
    Outcome o = Helm("{{ define \"x\" }}{{ . }}{{ end }}" + make + use);
    EXPECT_NE(o.err.find(too_deep), std::string::npos) << o.err << o.out.substr(0, 200);
  }
}

// toYaml goes through JSON as Helm's does: a nil slice (rest of an empty list) is null there,
// an empty one [].
TEST(HelmFuncsTest, ToYamlOfANilSliceIsNull) {
  EXPECT_EQ(
      Helm("{{ rest (list) | toYaml }}|{{ dict \"a\" (rest (list)) \"b\" (list) | toYaml }}").out,
      "null|a: null\nb: []");
}

TEST(HelmFuncsTest, ErrorShapes) {
  Error plain = PlainError("not a template error");
  EXPECT_EQ(HelmExecError("f", plain).Text(), "not a template error");
  EXPECT_EQ(HelmParseError("f", plain).Text(), "parse error in (f): not a template error");
  EXPECT_EQ(HelmParseError("f", PlainError("template: f:3: function \"x\" not defined")).Text(),
            "parse error at (f:3): function \"x\" not defined");
  EXPECT_EQ(StripNoValue("a<no value>b<no value><no value>"), "ab");
  EXPECT_EQ(HelmToYaml(Value::NewList({Value("a"), Value(1.5)})), "- a\n- 1.5");
}

}  // namespace
}  // namespace zarn::tmpl::funcs_test
