/*
 * Validates release names, renders name templates that get no data, and runs a small on-disk chart
 * whose values come from a caller-supplied reader. Each result is checked for a value before its
 * value or error is read. Whole outputs and whole error texts are compared, so a change of wording
 * fails as surely as a change of behavior.
 */
#include "platform/helm/chart/template_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace zarn::helm {
namespace {

TEST(TemplateRunTest, ReleaseNames) {
  const std::string invalid =
      "invalid release name, must match regex "
      "^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$ and the length must "
      "not be longer than 53";
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  };
  // Names of 53 and 54 characters sit on either side of the length limit. "web." and "web..prod"
  // fail because a dot must be followed by a label that starts and ends with a lowercase letter or
  // digit.
  const std::vector<Case> cases = {
      {"web", ""},
      {"0", ""},
      {"shop-eu.prod-2", ""},
      {std::string(53, 'a'), ""},
      {std::string(54, 'a'), invalid},
      {"", "no name provided"},
      {"Web", invalid},
      {"-web", invalid},
      {"web-", invalid},
      {"web.", invalid},
      {"web..prod", invalid},
      {".web", invalid},
      {"web_shop", invalid},
      {"web shop", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateReleaseName(c.name);
    EXPECT_EQ(r.has_value() ? "" : r.error().Text(), c.error);
  }
}

TEST(TemplateRunTest, NameTemplateUsesSprigWithoutData) {
  // lower gives shop, add 1 2 gives 3, and the missing field prints a no-value marker instead of
  // failing the template.
  auto name = TemplateName(R"({{ "Shop" | lower }}-{{ add 1 2 }}{{ .Missing }})");
  ASSERT_TRUE(name.has_value()) << name.error().Text();
  EXPECT_EQ(*name, "shop-3<no value>");
  auto bad = TemplateName("{{ nosuchfunc }}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "template: name-template:1: function \"nosuchfunc\" not defined");
}

// --set-file and values files go through the caller's reader; its errors come back as they are.
TEST(TemplateRunTest, ValuesFilesThroughTheReader) {
  testing::TempDir dir;
  testing::WriteFile(dir / "c/Chart.yaml", "apiVersion: v2\nname: c\nversion: 1.0.0\n");
  testing::WriteFile(dir / "c/templates/a.yaml",
                     "kind: A\napiVersion: v1\nmetadata:\n  name: {{ .Values.name }}\n"
                     "data: {{ .Values.text | quote }}\n");
  TemplateRunOptions o;
  o.args = {dir / "c"};
  o.values.value_files = {"mem:values"};
  o.values.file_values = {"text=mem:text"};
  std::vector<std::string> asked;
  o.read_file = [&](const std::string& path) -> Result<std::string> {
    asked.push_back(path);
    if (path == "mem:values") return std::string("name: from-reader\n");
    if (path == "mem:text") return std::string("line\n");
    return std::unexpected(PlainError("no " + path));
  };
  auto out = RunTemplate(o);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out,
            "---\n# Source: c/templates/a.yaml\nkind: A\napiVersion: v1\nmetadata:\n"
            "  name: from-reader\ndata: \"line\\n\"\n");
  // Values files are read before --set-file ones, once per path, and the mem: names reach the
  // reader unchanged.
  EXPECT_EQ(asked, (std::vector<std::string>{"mem:values", "mem:text"}));

  // The other options stay as they were, so the unknown path is the one new cause of failure.
  o.values.file_values = {"text=mem:gone"};
  auto failed = RunTemplate(o);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "failed parsing --set-file data: no mem:gone");
}

}  // namespace
}  // namespace zarn::helm
