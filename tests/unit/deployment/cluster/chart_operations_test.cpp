/*
 * Runs namespace handling against the emulated API server and reads the namespace back to check
 * it. createNamespace sets kDeploymentNamespaceLabel to the namespace's own name, whether the
 * namespace is new or already there, and MakeActionConfigAndNamespace leaves the same label
 * behind. The last test needs no cluster and checks which error isK8sUIError accepts.
 */
#include "deployment/cluster/chart_operations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deployment/chart/deployment_key.h"
#include "unit/deployment/cluster/cluster_emulator.h"

namespace zarn::deployment {
namespace {

using nlohmann::json;

class ChartOperationsTest : public testing::ClusterEmulatorTest {};

TEST_F(ChartOperationsTest, CreatesANewNamespaceWithTheLabelAlone) {
  ASSERT_TRUE(createNamespace(*client_, "apps"));
  EXPECT_EQ(NamespaceLabels("apps"), (json{{std::string(kDeploymentNamespaceLabel), "apps"}}));
  EXPECT_NE(Log().find("Namespace \"apps\": created\n"), std::string::npos) << Log();
}

// The label starts as x and ends as shared, so an old value is overwritten, while the team label
// and the annotation have to survive the write.
TEST_F(ChartOperationsTest, AddsTheLabelToAnExistingNamespaceAndKeepsWhatItHad) {
  CreateObject(json{{"apiVersion", "v1"},
                    {"kind", "Namespace"},
                    {"metadata",
                     {{"name", "shared"},
                      {"labels", {{"team", "blue"}, {std::string(kDeploymentNamespaceLabel), "x"}}},
                      {"annotations", {{"owner", "ops"}}}}}});
  ASSERT_TRUE(createNamespace(*client_, "shared"));
  json ns = GetObject("Namespace", "", "shared");
  EXPECT_EQ(NamespaceLabels("shared"),
            (json{{"team", "blue"}, {std::string(kDeploymentNamespaceLabel), "shared"}}));
  EXPECT_EQ(ns["metadata"]["annotations"], (json{{"owner", "ops"}}));
  EXPECT_NE(Log().find("Namespace \"shared\": already exists\n"), std::string::npos) << Log();
}

TEST_F(ChartOperationsTest, NamespaceWriteFailuresCarryTheUserMessageAndTheNamespace) {
  // Refuses the creating request with 403. The user message does not name the namespace; only the
  // technical text does.
  ASSERT_TRUE(emu_->InjectError({.method = "POST", .path = "/api/v1/namespaces", .status = 403}));
  auto done = createNamespace(*client_, "denied");
  ASSERT_FALSE(done);
  EXPECT_EQ(GetMessages(done.error()), std::vector<std::string>{"failed to create a namespace"});
  EXPECT_NE(done.error().Text().find("denied"), std::string::npos) << done.error().Text();
}

TEST_F(ChartOperationsTest, ActionConfigForANamespaceCreatesItFirst) {
  auto empty = MakeActionConfigAndNamespace("", nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(GetMessage(empty.error()), "cannot create an empty namespace");

  auto config = MakeActionConfigAndNamespace("fresh", nullptr);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->namespace_name, "fresh");
  EXPECT_EQ(NamespaceLabels("fresh"), (json{{std::string(kDeploymentNamespaceLabel), "fresh"}}));
}

// Only the bare time-out counts. Wrapping it, or building another error with the same text, makes
// the answer false, so the check has to come before any wrapping.
TEST(IsK8sUIErrorTest, OnlyTheWaitTimeOutIsShownToUsers) {
  EXPECT_TRUE(isK8sUIError(ErrWaitTimeout()));
  EXPECT_FALSE(isK8sUIError(PlainWrap(ErrWaitTimeout(), "resource web")));
  EXPECT_FALSE(isK8sUIError(PlainError(ErrWaitTimeout().Text())));
  EXPECT_FALSE(isK8sUIError(Error()));
}

}  // namespace
}  // namespace zarn::deployment
