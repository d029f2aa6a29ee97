/*
 * Checks how rendered template text becomes an ordered set of manifests and hooks. Splitting cuts
 * a text into YAML documents; sorting takes whole files keyed by path, reads the head of each
 * document, sets hooks apart from plain manifests and orders them by kind. ReleaseManifest then
 * joins the plain ones into a single text. The inputs are small inline strings, so the tests
 * depend on neither fixtures nor the engine.
 */
#include "platform/helm/chart/manifests.h"

#include <gtest/gtest.h>

namespace zarn::helm {
namespace {

TEST(SplitManifestsTest, SplitsOnDashLinesLikeHelm) {
  struct Case {
    const char* name;
    const char* in;
    std::vector<std::string> want;
  };
  // Documents come back trimmed and without their separators. Blank input gives an empty list, not
  // a list with one empty document.
  const std::vector<Case> cases = {
      {"leading separator", "---\na: 1\n---\nb: 2\n", {"a: 1", "b: 2"}},
      {"text trimmed first", "\n\n---\na: 1\n\n", {"a: 1"}},
      {"spaces after dashes", "a: 1\n---   \nb: 2", {"a: 1", "b: 2"}},
      // Nothing is required after the dashes: "----" leaves a "-" behind.
      {"four dashes", "a: 1\n----\nb: 2", {"a: 1", "-\nb: 2"}},
      {"dashes inside a line stay", "a: x---y", {"a: x---y"}},
      // The whitespace after a separator (newlines too) belongs to it, so a "---" right after it
      // does not start a line any more and stays in the next document.
      {"separator eats the next newline", "a: 1\n--- \t\n---\nb: 2", {"a: 1", "---\nb: 2"}},
      {"only whitespace", "  \n ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitManifests(c.in), c.want);
  }
}

TEST(SortManifestsTest, ReadsHooksAndDropsUnknownEvents) {
  // The annotations are deliberately untidy: upper case, stray spaces, an unquoted number as
  // weight. The document "gone" pairs a known event with an unknown one, and the file whose name
  // starts with "_" must add nothing.
  std::map<std::string, std::string> files = {
      {"c/templates/hooks.yaml",
       "kind: Job\nmetadata:\n  name: j\n  annotations:\n"
       "    helm.sh/hook: \" Pre-Install ,post-upgrade\"\n    helm.sh/hook-weight: 5\n"
       "    helm.sh/hook-delete-policy: Hook-Succeeded, whatever\n"
       "---\nkind: Pod\nmetadata:\n  name: t\n  annotations:\n    helm.sh/hook: test-success\n"
       "---\nkind: Pod\nmetadata:\n  name: gone\n  annotations:\n"
       "    helm.sh/hook: pre-install,crd-install\n"
       "---\nkind: ConfigMap\nmetadata:\n  name: plain\n  annotations:\n    other: x\n"},
      {"c/templates/_skipped.yaml", "kind: Secret\n"},
  };
  auto sorted = SortManifests(files, InstallOrder());
  ASSERT_TRUE(sorted.has_value()) << sorted.error().Text();
  // Three documents carry a hook annotation but two hooks remain: one unknown event drops the
  // whole document, even though "pre-install" next to it is known.
  ASSERT_EQ(sorted->hooks.size(), 2u);
  const HookManifest& pod = sorted->hooks[0];  // Pod sorts before Job
  EXPECT_EQ(pod.name, "t");
  // "test-success" is the older spelling and is read as "test", which is also what makes
  // IsTestHook true.
  EXPECT_EQ(pod.events, std::vector<std::string>{"test"});
  EXPECT_TRUE(IsTestHook(pod));
  const HookManifest& job = sorted->hooks[1];
  EXPECT_EQ(job.name, "j");
  EXPECT_EQ(job.kind, "Job");
  EXPECT_EQ(job.path, "c/templates/hooks.yaml");
  EXPECT_EQ(job.events, (std::vector<std::string>{"pre-install", "post-upgrade"}));
  EXPECT_EQ(job.weight, 5);
  // Policies are trimmed and lowercased like events, but an unknown one such as "whatever" is kept
  // and does not drop the hook.
  EXPECT_EQ(job.delete_policies, (std::vector<std::string>{"hook-succeeded", "whatever"}));
  EXPECT_FALSE(IsTestHook(job));
  // Leaves just "plain": the dropped hook document does not turn into an ordinary manifest, and an
  // annotation other than the hook one does not make a document a hook.
  ASSERT_EQ(sorted->manifests.size(), 1u);
  EXPECT_EQ(sorted->manifests[0].head.name, "plain");
  EXPECT_EQ(ReleaseManifest(sorted->manifests),
            "---\n# Source: c/templates/hooks.yaml\nkind: ConfigMap\nmetadata:\n  name: plain\n"
            "  annotations:\n    other: x\n");
}

TEST(SortManifestsTest, InstallAndUninstallOrder) {
  std::string docs;
  // The kinds are given out of order, and "Zed" and "Alpha" are in neither order list.
  for (const char* kind : {"Deployment", "Zed", "Service", "Namespace", "Alpha", "Ingress"}) {
    docs += std::string("---\nkind: ") + kind + "\n";
  }
  auto kinds = [&](const std::vector<std::string>& order) {
    auto sorted = SortManifests({{"c/templates/a.yaml", docs}}, order);
    EXPECT_TRUE(sorted.has_value());
    std::string out;
    for (const auto& m : sorted->manifests) out += m.head.kind + " ";
    return out;
  };
  // Unlisted kinds go last, sorted by name, so "Alpha" passes "Zed" although it was given later.
  EXPECT_EQ(kinds(InstallOrder()), "Namespace Service Deployment Ingress Alpha Zed ");
  // Uninstalling is not the plain reverse of installing: Service comes before Deployment in both
  // orders, and unlisted kinds still go last.
  EXPECT_EQ(kinds(UninstallOrder()), "Ingress Service Deployment Namespace Alpha Zed ");
}

TEST(SortManifestsTest, RejectsDocumentsOfTheWrongShape) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // One case for each stage that can fail: text that is not YAML, a document that is not a
  // mapping, and a field of the wrong type. The messages are compared in full, Go type names
  // included, and each starts with the file's path.
  const std::vector<Case> cases = {
      {"a: [",
       "YAML parse error on c/templates/x.yaml: error converting YAML to JSON: yaml: "
       "line 1: did not find expected node content"},
      {"- a",
       "YAML parse error on c/templates/x.yaml: error unmarshaling JSON: while decoding "
       "JSON: json: cannot unmarshal array into Go value of type releaseutil.SimpleHead"},
      {"kind: [Pod]",
       "YAML parse error on c/templates/x.yaml: error unmarshaling JSON: while decoding JSON: "
       "json: cannot unmarshal array into Go struct field SimpleHead.kind of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto sorted = SortManifests({{"c/templates/x.yaml", c.doc}}, InstallOrder());
    ASSERT_FALSE(sorted.has_value());
    EXPECT_EQ(sorted.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace zarn::helm
