/*
 * Puts Helm values into ConfigMaps on an emulated Kubernetes API server and checks what
 * ValuesForChart and CreateValuesConfigMap make of them. The fixture works through its own client
 * while the functions under test use the client set in cluster_, so the two meet only in the
 * emulator's state. The tests cover merging by order, a write followed by a read, and failures,
 * which reading turns into an empty map and writing returns as an error.
 */
#include "deployment/cluster/values_configmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "deployment/chart/deployment_key.h"
#include "platform/yaml/decode.h"
#include "unit/deployment/cluster/cluster_emulator.h"

namespace zarn::deployment {
namespace {

using nlohmann::json;

class ValuesConfigMapTest : public testing::ClusterEmulatorTest {
 protected:
  void SetUp() override {
    ClusterEmulatorTest::SetUp();
    // A fatal assertion ends only the function it is in, so control comes back here even when the
    // base SetUp failed; going on would create objects on an emulator that may not be running.
    if (HasFatalFailure()) return;
    for (const char* ns : {"team-a", "team-b"}) {
      CreateObject(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}});
    }
    // The model shares the client the service would have; a second one keeps the test's own
    // client apart.
    cluster_.k8s_client_set = zarn::testing::EmulatorClient(*emu_);
  }

  // A ConfigMap labelled for `chart`; no `values` key when values is nullopt.
  void AddValues(const std::string& ns, const std::string& name, const std::string& chart,
                 const std::optional<std::string>& values,
                 const std::optional<std::string>& order) {
    // An empty string still writes its key, so values that are present but empty and values that
    // are absent are two different inputs.
    json data = json::object();
    if (values) data["values"] = *values;
    if (order) data["order"] = *order;
    CreateObject(json{{"apiVersion", "v1"},
                      {"kind", "ConfigMap"},
                      {"metadata",
                       {{"name", name},
                        {"namespace", ns},
                        {"labels", {{std::string(kDeploymentValuesLabel), chart}}}}},
                      {"data", data}});
  }

  HelmCluster cluster_;
};

// By order, the ConfigMaps for web run: broken -200, no-values -100, negative -3, zero and
// unreadable-order 0, empty 1, five 5, octal 8, ten 10, hex 16, clash 20. The lowest one that
// holds a key keeps it, so a is "negative". Tables merge key by key, so nested takes p from five
// and q from ten.
TEST_F(ValuesConfigMapTest, MergesEveryLabelledConfigMapTheLowestOrderWinning) {
  AddValues("team-a", "ten", "web", "a: ten\nonly10: x\nnested: {p: ten, q: ten}\n", "10");
  AddValues("team-b", "five", "web", "a: five\nnested: {p: five}\n", "5");
  AddValues("default", "zero", "web", "zero: true\n", std::nullopt);
  // The order is parsed with its base prefix: 0x10 counts as 16 and 010 as 8, which puts octal
  // ahead of ten. A missing or unreadable order counts as 0.
  AddValues("default", "hex", "web", "a: hex\nhex: 16\n", "0x10");
  AddValues("default", "octal", "web", "a: octal\noctal: 8\n", "010");
  AddValues("default", "negative", "web", "a: negative\n", "-3");
  AddValues("default", "unreadable-order", "web", "word: 0\n", "abc");
  AddValues("default", "empty", "web", "", "1");
  AddValues("default", "no-values", "web", std::nullopt, "-100");
  AddValues("default", "broken", "web", "a: [\n", "-200");
  // This order is the lowest of all, so a would come out as "db" if the label did not keep other
  // charts apart.
  AddValues("default", "other-chart", "db", "a: db\n", "-300");
  // A table never gives way to a scalar, nor a scalar to a table; the warning hides the value.
  AddValues("team-a", "clash", "web", "nested: clash-secret-value\nzero: {t: clash-secret-2}\n",
            "20");

  value::Value merged = ValuesForChart(cluster_, "web");
  EXPECT_EQ(yaml::DumpValue(merged),
            "map{string(\"a\"): string(\"negative\"), string(\"hex\"): int(16), "
            "string(\"nested\"): map{string(\"p\"): string(\"five\"), "
            "string(\"q\"): string(\"ten\")}, string(\"octal\"): int(8), string(\"only10\"): "
            "string(\"x\"), string(\"word\"): int(0), "
            "string(\"zero\"): bool(true)}");

  std::string log = Log();
  for (const char* line : {
           "Values ConfigMap for chart \"web\": ConfigMap: /api/v1/namespaces/team-a/configmaps/"
           "ten, Order: 10\n",
           "Values ConfigMap for chart \"web\": ConfigMap: /api/v1/namespaces/default/configmaps/"
           "hex, Order: 16\n",
           "Values ConfigMap for chart \"web\": ConfigMap: /api/v1/namespaces/default/configmaps/"
           "octal, Order: 8\n",
           "Values ConfigMap for chart \"web\": ConfigMap: /api/v1/namespaces/default/configmaps/"
           "unreadable-order, Order: 0\n",
           "Values ConfigMap for chart \"web\": ConfigMap: /api/v1/namespaces/default/configmaps/"
           "zero, Order: 0\n",
           "Values ConfigMap for chart \"web\": Ignoring ConfigMap: "
           "/api/v1/namespaces/default/configmaps/broken. Error: ",
           "warning: destination for nested is a table. Ignoring non-table value (***)\n",
           "warning: cannot overwrite table with non table for zero (map[t:***])\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }
  EXPECT_EQ(log.find("no-values"), std::string::npos) << log;
  EXPECT_EQ(log.find("other-chart"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(ValuesConfigMapTest, WrittenValuesComeBackWholeAndAWriteReplacesTheChartsConfigMap) {
  auto values = yaml::UnmarshalV2(
      "password: s3cr3t\nlist: [1, 2.5, null, {k: v}]\ndeep: {on: yes, 1: one}\nnothing: null\n");
  ASSERT_TRUE(values) << values.error().Text();
  ASSERT_TRUE(CreateValuesConfigMap(cluster_, "shop", toStringMapRecursive(*values), 0));

  json cm = GetObject("ConfigMap", "zarn-deployment", "zarn-deployment-values-for-shop");
  EXPECT_EQ(cm["metadata"]["labels"], (json{{std::string(kDeploymentValuesLabel), "shop"}}));
  // Order 0 is left out of the data, which reads back the same because a missing order counts as
  // 0.
  EXPECT_FALSE(cm["data"].contains("order")) << cm.dump();
  EXPECT_EQ(NamespaceLabels("zarn-deployment"),
            (json{{std::string(kDeploymentNamespaceLabel), "zarn-deployment"}}));
  // The round trip keeps the structure but not every type. Keys become strings, so 1 turns into
  // "1"; on and yes are YAML 1.1 booleans, giving the key "true" with the value true; null comes
  // back as the string "<nil>".
  EXPECT_EQ(yaml::DumpValue(ValuesForChart(cluster_, "shop")),
            "map{string(\"deep\"): map{string(\"1\"): string(\"one\"), string(\"true\"): "
            "bool(true)}, string(\"list\"): [int(1), float64(2.5), "
            "string(\"<nil>\"), map{string(\"k\"): string(\"v\")}], string(\"nothing\"): "
            "string(\"<nil>\"), "
            "string(\"password\"): string(\"s3cr3t\")}");

  auto second = yaml::UnmarshalV2("replaced: true\n");
  ASSERT_TRUE(CreateValuesConfigMap(cluster_, "shop", toStringMapRecursive(*second), -7));
  cm = GetObject("ConfigMap", "zarn-deployment", "zarn-deployment-values-for-shop");
  // Comparing the whole data object shows that nothing of the first write is left, and that a
  // negative order is stored as its decimal text.
  EXPECT_EQ(cm["data"], (json{{"values", "replaced: true\n"}, {"order", "-7"}}));
  EXPECT_EQ(yaml::DumpValue(ValuesForChart(cluster_, "shop")),
            "map{string(\"replaced\"): bool(true)}");
  EXPECT_EQ(Log().find("s3cr3t"), std::string::npos) << Log();
}

TEST_F(ValuesConfigMapTest, FailuresAreReportedOrLoggedAsEmptyValues) {
  EXPECT_EQ(yaml::DumpValue(ValuesForChart(cluster_, "none")), "map{}");
  // This HelmCluster has not been given a client set. Reading then yields an empty map, just as
  // for a chart without ConfigMaps, while writing fails.
  EXPECT_EQ(yaml::DumpValue(ValuesForChart(HelmCluster{}, "none")), "map{}");
  EXPECT_FALSE(CreateValuesConfigMap(HelmCluster{}, "none", value::Value::NewMap(), 0));

  // The fault sits on the path that lists ConfigMaps across all namespaces. The caller still gets
  // an empty map, so the log line is what tells this failure from a chart without values.
  ASSERT_TRUE(emu_->InjectError({.method = "GET", .path = "/api/v1/configmaps", .status = 500}));
  EXPECT_EQ(yaml::DumpValue(ValuesForChart(cluster_, "web")), "map{}");
  EXPECT_NE(Log().find("Values ConfigMap for chart \"web\": failed to list them. Error: "),
            std::string::npos)
      << Log();

  ASSERT_TRUE(emu_->ClearFaults());
  ASSERT_TRUE(emu_->InjectError(
      {.method = "POST", .path = "/api/v1/namespaces/zarn-deployment/configmaps", .status = 403}));
  auto written = CreateValuesConfigMap(cluster_, "web", value::Value::NewMap(), 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(GetMessage(written.error()), "failed to create a ConfigMap");
  EXPECT_NE(written.error().Text().find("zarn-deployment-values-for-web"), std::string::npos)
      << written.error().Text();
}

}  // namespace
}  // namespace zarn::deployment
