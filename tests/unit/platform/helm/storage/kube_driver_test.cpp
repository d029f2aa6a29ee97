/*
 * Exercises Helm release storage end to end against an emulated Kubernetes API server, running the
 * same tests on Secrets and on ConfigMaps. Releases built in memory go through a store and its
 * driver into cluster objects, and the tests look at both ends: the raw object fetched with the
 * client and the release read back through the store. Drivers and raw reads share the fixture's
 * client, so what one writes the other sees. Some objects are written with the client directly, to
 * put damaged or contradictory records and labels in front of the drivers.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/helm/storage/release_list.h"
#include "platform/helm/storage/release_record.h"
#include "platform/helm/storage/storage.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "support/kube_cluster.h"

namespace zarn::helm {
namespace {

using nlohmann::json;

// The revision doubles as the minute of last_deployed, so a higher revision is also a later one:
// revision 2 is deployed at 08:02, while first_deployed stays 08:00 for every revision.
Release MakeRelease(const std::string& name, int64_t version, const std::string& status,
                    const std::string& ns = "default") {
  Release r;
  r.name = name;
  r.version = version;
  r.namespace_name = ns;
  r.info.emplace();
  r.info->status = status;
  r.info->first_deployed = golang::MakeDate(2024, 5, 1, 8, 0, 0, 0, nullptr);
  r.info->last_deployed = golang::MakeDate(2024, 5, 1, 8, version, 0, 0, nullptr);
  r.info->description = "revision " + std::to_string(version);
  r.chart = std::make_shared<Chart>();
  r.chart->metadata.name = "app";
  r.chart->metadata.version = "1.0.0";
  r.chart->metadata.api_version = "v2";
  return r;
}

// The Secret and ConfigMap drivers against the emulated API server, one emulator for the suite.
class KubeDriverTest
    : public testing::EmulatedClusterTest<::testing::TestWithParam<KubeDriver::Kind>> {
 protected:
  void SetUp() override {
    EmulatedClusterTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would run on a cluster that did not come up.
    if (HasFatalFailure()) return;
    auto ns = client_->Create(
        json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}});
    ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  }

  std::string Kind() const {
    return GetParam() == KubeDriver::Kind::kSecret ? "Secret" : "ConfigMap";
  }
  // The store owns its driver, but the driver only borrows the fixture's client, so a store must
  // not outlive the test. An empty ns gives a driver that looks across all namespaces.
  Storage NewStorage(const std::string& ns) {
    return Storage(std::make_unique<KubeDriver>(GetParam(), client_.get(), ns));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // caller gets a null json, whose non-const operator[] yields null members, so later checks fail
  // instead of crashing.
  json Object(const std::string& ns, const std::string& name) {
    auto obj = client_->Get({"v1", Kind(), ns, name});
    EXPECT_TRUE(obj.has_value()) << obj.error().Text();
    return obj ? *obj : json();
  }
};

TEST_P(KubeDriverTest, CreateGetUpdateQueryDelete) {
  Storage store = NewStorage("default");
  Release r1 = MakeRelease("web", 1, kStatusDeployed);
  // "team" is an ordinary custom label, while "status" collides with a label the driver writes
  // itself. The driver's value has to win in the stored object, and the custom one must not come
  // back from Get.
  r1.labels = {{"team", "a"}, {"status", "spoofed"}};
  ASSERT_TRUE(store.Create(r1));

  // The stored object: Helm's name, type and labels, a record that decodes to the release.
  json obj = Object("default", "sh.helm.release.v1.web.v1");
  json labels = obj["metadata"]["labels"];
  EXPECT_EQ(labels["name"], "web");
  EXPECT_EQ(labels["owner"], "helm");
  EXPECT_EQ(labels["status"], "deployed");
  EXPECT_EQ(labels["version"], "1");
  EXPECT_EQ(labels["team"], "a");
  EXPECT_TRUE(labels.contains("createdAt"));
  EXPECT_FALSE(labels.contains("modifiedAt"));
  if (GetParam() == KubeDriver::Kind::kSecret) {
    EXPECT_EQ(obj["type"], "helm.sh/release.v1");
  }
  // Only the ConfigMap run can fail here: a ConfigMap has no type field, and in the Secret run the
  // second operand is false.
  EXPECT_FALSE(obj.contains("type") && GetParam() == KubeDriver::Kind::kConfigMap);

  auto again = store.Create(r1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrReleaseExists())) << again.error().Text();

  // Get: the release's own labels only.
  auto got = store.Get("web", 1);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // r1 still carries the "status" label that Get dropped, so equal JSON also shows that labels are
  // kept outside the record.
  EXPECT_EQ(*MarshalRelease(*got), *MarshalRelease(r1));
  EXPECT_EQ(got->labels, (std::map<std::string, std::string>{{"team", "a"}}));

  // Upgrade: revision 2 pending, then 1 superseded and 2 deployed; labels follow the status.
  ASSERT_TRUE(store.Create(MakeRelease("web", 2, kStatusPendingUpgrade)));
  auto dep = store.Deployed("web");
  ASSERT_TRUE(dep.has_value()) << dep.error().Text();
  // Revision 2 exists but is only pending, so revision 1 is still the deployed one.
  EXPECT_EQ(dep->version, 1);
  // Reuses the release that Get returned, with "team" as its sole label. Update builds the
  // object's labels from that release, which is why createdAt is gone afterwards.
  got->info->status = kStatusSuperseded;
  ASSERT_TRUE(store.Update(*got));
  Release r2 = MakeRelease("web", 2, kStatusDeployed);
  ASSERT_TRUE(store.Update(r2));
  labels = Object("default", "sh.helm.release.v1.web.v1")["metadata"]["labels"];
  EXPECT_EQ(labels["status"], "superseded");
  EXPECT_TRUE(labels.contains("modifiedAt"));
  EXPECT_FALSE(labels.contains("createdAt")) << "a record read by Get loses createdAt on update";
  EXPECT_EQ(labels["team"], "a");

  EXPECT_EQ(store.Deployed("web")->version, 2);
  EXPECT_EQ(store.Last("web")->version, 2);
  auto history = store.History("web");
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 2u);
  // Goes to the driver directly, since its Query leaves the system labels on the releases, where
  // the store's Get strips them.
  auto superseded = store.driver().Query({{"owner", "helm"}, {"status", "superseded"}});
  ASSERT_TRUE(superseded.has_value());
  ASSERT_EQ(superseded->size(), 1u);
  EXPECT_EQ((*superseded)[0].version, 1);
  EXPECT_EQ((*superseded)[0].labels.at("status"), "superseded") << "Query keeps every label";

  // A slash is not allowed in a Kubernetes label value, so the selector must be refused with an
  // error and not answered with an empty list.
  auto bad = store.driver().Query({{"name", "web/x"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid label value: \"web/x\""), std::string::npos);

  // Delete returns the record; afterwards the release has no deployed revision.
  auto deleted = store.Delete("web", 2);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(deleted->version, 2);
  // Revision 1 is still stored but superseded, so the answer is "no deployed releases" and not
  // "release not found".
  auto none = store.Deployed("web");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "\"web\" has no deployed releases");
  EXPECT_TRUE(none.error().Is(ErrNoDeployedReleases()));
  auto missing = store.Get("web", 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrReleaseNotFound()));
  EXPECT_TRUE(store.Delete("web", 2).error().Is(ErrReleaseNotFound()));
  ASSERT_TRUE(store.Delete("web", 1));
  EXPECT_TRUE(store.History("nothing").error().Is(ErrReleaseNotFound()));
  EXPECT_TRUE(store.Last("web").error().Is(ErrReleaseNotFound()));
}

TEST_P(KubeDriverTest, ListsAllNamespacesAndSkipsUnreadableRecords) {
  Storage in_default = NewStorage("default");
  Storage in_other = NewStorage("other");
  // In "default" the newest b is deployed but the newest c is pending, with a deployed revision
  // behind it. The b in "other" shares only its name with the first b and must count as a separate
  // release.
  ASSERT_TRUE(in_default.Create(MakeRelease("b", 1, kStatusSuperseded)));
  ASSERT_TRUE(in_default.Create(MakeRelease("b", 2, kStatusDeployed)));
  ASSERT_TRUE(in_default.Create(MakeRelease("c", 1, kStatusDeployed)));
  ASSERT_TRUE(in_default.Create(MakeRelease("c", 2, kStatusPendingUpgrade)));
  ASSERT_TRUE(in_other.Create(MakeRelease("a", 1, kStatusDeployed, "other")));
  ASSERT_TRUE(in_other.Create(MakeRelease("b", 1, kStatusFailed, "other")));
  // A record that is not Helm's is skipped; so is one without owner=helm.
  json junk = {{"apiVersion", "v1"},
               {"kind", Kind()},
               {"metadata",
                {{"name", "sh.helm.release.v1.j.v1"},
                 {"namespace", "default"},
                 {"labels", {{"owner", "helm"}, {"name", "j"}, {"status", "deployed"}}}}},
               {"data", {{"release", GetParam() == KubeDriver::Kind::kSecret ? "eHg=" : "xx"}}}};
  ASSERT_TRUE(client_->Create(junk));
  // The record itself is a good one; only the owner label is changed afterwards, so the label
  // alone has to keep it out of the lists.
  auto foreign = KubeDriver::ReleaseObject(GetParam(), "default", "sh.helm.release.v1.f.v1",
                                           MakeRelease("f", 1, kStatusDeployed), {});
  ASSERT_TRUE(foreign.has_value());
  (*foreign)["metadata"]["labels"]["owner"] = "someone";
  ASSERT_TRUE(client_->Create(*foreign));

  Storage all = NewStorage("");
  // Joins the releases in the order returned, so the comparisons below check sorting as well as
  // content.
  auto names = [&](const ReleaseListOptions& options) {
    auto got = ListReleases(all, options);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    std::string out;
    for (const Release& r : got.value_or(std::vector<Release>{})) {
      out += r.namespace_name + "/" + r.name + ":" + std::to_string(r.version) + ":" + r.Status() +
             " ";
    }
    return out;
  };
  // Latest revision per namespace and name first, then the state mask; sorted by name.
  EXPECT_EQ(names({.state_mask = kListDeployed}), "other/a:1:deployed default/b:2:deployed ");
  // Empty options show deployed and failed releases. The two b entries tie on name, so either
  // order of them is accepted.
  std::string defaults = names({});
  EXPECT_TRUE(defaults == "other/a:1:deployed default/b:2:deployed other/b:1:failed " ||
              defaults == "other/a:1:deployed other/b:1:failed default/b:2:deployed ")
      << defaults;
  EXPECT_EQ(names({.state_mask = kListPendingUpgrade}), "default/c:2:pending-upgrade ");
  // Revision 1 is not the latest b, so a superseded mask has to be matched against all revisions;
  // reducing to the latest first would leave nothing.
  EXPECT_EQ(names({.state_mask = kListSuperseded}), "default/b:1:superseded ");
  EXPECT_EQ(names({.state_mask = kListDeployed, .reverse = true}),
            "default/b:2:deployed other/a:1:deployed ");
  // The sorted deployed list is a, b; offset 1 skips a and limit 1 then takes b.
  EXPECT_EQ(names({.state_mask = kListDeployed, .limit = 1, .offset = 1}), "default/b:2:deployed ");

  // A driver of one namespace sees that namespace only.
  auto deployed = NewStorage("other").ListDeployed();
  ASSERT_TRUE(deployed.has_value());
  ASSERT_EQ(deployed->size(), 1u);
  EXPECT_EQ((*deployed)[0].name, "a");
}

// The list picks each release's newest record by its labels and decodes only that one; whatever
// the objects look like, it must answer what decoding every record answers.
TEST_P(KubeDriverTest, ListingTheLatestByLabelsAgreesWithDecodingEveryRecord) {
  Storage store = NewStorage("default");
  Storage all = NewStorage("");
  auto describe = [](const Result<std::vector<Release>>& got) {
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    std::string out;
    for (const Release& r : got.value_or(std::vector<Release>{})) {
      // The suffix exposes a release returned without its labels, so both ways of listing must
      // also hand the labels over.
      out += r.namespace_name + "/" + r.name + ":" + std::to_string(r.version) + ":" + r.Status() +
             (r.labels.count("owner") ? "" : ":unlabelled") + " ";
    }
    return out;
  };
  // Computes the answer twice, by decoding all records and reducing them, and through the driver's
  // ListLatest. Both must equal want, including the order.
  auto expect_agreement = [&](const std::string& want) {
    auto every = all.ListReleases();
    ASSERT_TRUE(every.has_value()) << every.error().Text();
    EXPECT_EQ(describe(KeepLatestPerRelease(*every)), want);
    EXPECT_EQ(describe(all.driver().ListLatest()), want);
  };
  // The edit runs after the object is built and before it is stored, so labels and record can be
  // made to disagree. Objects pile up through the test, so each expected string includes the
  // earlier releases.
  auto create_object = [&](const Release& rel, const std::string& key,
                           const std::function<void(json&)>& edit) {
    auto obj = KubeDriver::ReleaseObject(GetParam(), "", key, rel, {});
    ASSERT_TRUE(obj.has_value()) << obj.error().Text();
    edit(*obj);
    auto created = client_->Create(*obj);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
  };

  ASSERT_TRUE(store.Create(MakeRelease("a", 1, kStatusSuperseded)));
  ASSERT_TRUE(store.Create(MakeRelease("a", 2, kStatusDeployed)));
  ASSERT_TRUE(NewStorage("other").Create(MakeRelease("a", 1, kStatusFailed, "other")));
  expect_agreement("default/a:2:deployed other/a:1:failed ");

  // The newest record does not decode: the one before it stands in.
  create_object(MakeRelease("a", 3, kStatusDeployed), "sh.helm.release.v1.a.v3",
                [&](json& obj) { obj["data"]["release"] = "eHg="; });
  expect_agreement("default/a:2:deployed other/a:1:failed ");

  // The newest version label disagrees with its record.
  create_object(MakeRelease("b", 1, kStatusDeployed), "sh.helm.release.v1.b.v1",
                [&](json& obj) { obj["metadata"]["labels"]["version"] = "9"; });
  ASSERT_TRUE(store.Create(MakeRelease("b", 2, kStatusSuperseded)));
  expect_agreement("default/a:2:deployed default/b:2:superseded other/a:1:failed ");

  // Two objects claiming one revision (which one shows depends on the list order), then an
  // object with no version label at all.
  create_object(MakeRelease("c", 1, kStatusFailed), "copy-of-c", [](json&) {});
  create_object(MakeRelease("c", 1, kStatusDeployed), "sh.helm.release.v1.c.v1", [](json&) {});
  auto every = all.ListReleases();
  ASSERT_TRUE(every.has_value());
  // Only the "default/c:1:" part is fixed, because either status may win. The full string is taken
  // from the decode-everything path and then demanded of ListLatest.
  std::string with_c = describe(KeepLatestPerRelease(*every));
  EXPECT_NE(with_c.find("default/c:1:"), std::string::npos) << with_c;
  expect_agreement(with_c);
  create_object(MakeRelease("d", 1, kStatusDeployed), "sh.helm.release.v1.d.v1",
                [](json& obj) { obj["metadata"]["labels"].erase("version"); });
  every = all.ListReleases();
  ASSERT_TRUE(every.has_value());
  std::string with_d = describe(KeepLatestPerRelease(*every));
  EXPECT_NE(with_d.find("default/d:1:deployed"), std::string::npos) << with_d;
  expect_agreement(with_d);
}

TEST_P(KubeDriverTest, MaxHistoryPrunesOldestButKeepsTheDeployedRevision) {
  Storage store = NewStorage("default");
  ASSERT_TRUE(store.Create(MakeRelease("p", 1, kStatusDeployed)));
  ASSERT_TRUE(store.Create(MakeRelease("p", 2, kStatusFailed)));
  ASSERT_TRUE(store.Create(MakeRelease("p", 3, kStatusFailed)));
  // Set only now, so the first three creates are not pruned. The next create first trims the
  // history to 2 - 1 = 1 record: 2 and 3 go, deployed revision 1 stays, and adding 4 gives {1, 4}.
  store.max_history = 2;
  ASSERT_TRUE(store.Create(MakeRelease("p", 4, kStatusPendingUpgrade)));
  auto history = store.History("p");
  ASSERT_TRUE(history.has_value());
  std::vector<int64_t> versions;
  for (const Release& r : *history) versions.push_back(r.version);
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 4}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, KubeDriverTest,
                         ::testing::Values(KubeDriver::Kind::kSecret, KubeDriver::Kind::kConfigMap),
                         [](const auto& info) {
                           return info.param == KubeDriver::Kind::kSecret ? "Secret" : "ConfigMap";
                         });

}  // namespace
}  // namespace zarn::helm
