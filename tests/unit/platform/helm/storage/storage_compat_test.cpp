// Compatibility with Helm's own storage code: records Helm wrote are read and listed as Helm
// lists them, and the objects our drivers write are the ones Helm's code accepted (the fixtures
// and the verdicts come from tests/fixtures/helm/storage/regen.sh).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/golang/base64.h"
#include "platform/helm/storage/release_list.h"
#include "platform/helm/storage/release_record.h"
#include "platform/helm/storage/storage.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/json/unmarshal.h"
#include "platform/kube/client.h"
#include "support/golden.h"
#include "support/kube_cluster.h"
#include "support/source.h"

namespace zarn::helm {
namespace {

using nlohmann::json;

const std::string kDir = "tests/fixtures/helm/storage/";
// Named in failure messages, so that whoever breaks a golden file knows how to remake it.
const std::string kRegen = "tests/fixtures/helm/storage/regen.sh";

// json::parse throws on malformed text, so a damaged fixture fails the test at once instead of
// comparing as empty.
json ReadJSON(const std::string& rel) { return json::parse(testing::ReadSourceFile(kDir + rel)); }

// One `helm list -o json` entry of a release.
json ListEntry(const Release& r) {
  // Stands in the list when a release has no chart, as with "gone" below. With a chart the column
  // is name and version joined by a dash, such as "edge-2.0.0-rc.1".
  std::string chart = "MISSING";
  std::string app_version = "MISSING";
  if (r.chart) {
    chart = r.chart->metadata.name + "-" + r.chart->metadata.version;
    app_version = r.chart->metadata.app_version;
  }
  // A release without info and one whose info has no deploy time both end up with the zero time,
  // which is printed as "-".
  golang::Time t = r.info ? r.info->last_deployed : golang::Time();
  return {{"name", r.name},
          {"namespace", r.namespace_name},
          {"revision", std::to_string(r.version)},
          {"updated", t.IsZero() ? "-" : t.String()},
          {"status", r.Status()},
          {"chart", chart},
          {"app_version", app_version}};
}

// The name is also part of a golden file's name: prefix "helm/list-secrets-" and mode "deployed"
// read "helm/list-secrets-deployed.json".
struct ListMode {
  const char* name;
  unsigned mask;
};
const ListMode kModes[] = {
    {"default", kListDeployed | kListFailed}, {"deployed", kListDeployed}, {"all", kListAll}};

// Not parameterized by driver kind: each test loads Secrets and ConfigMaps into the same cluster
// and passes the kind to CheckLists.
class StorageCompatTest : public testing::EmulatedClusterTest<> {
 protected:
  void SetUp() override {
    EmulatedClusterTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_->Create(
        json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "other"}}}}));
  }

  // Stores the objects of a List as they are.
  void Load(const json& list) {
    // Takes each item by value because the list is const and the item is edited before it is sent.
    for (json item : list["items"]) {
      // Kubernetes refuses to create an object that already has a resourceVersion, and objects
      // dumped from a cluster carry one.
      item["metadata"].erase("resourceVersion");
      auto created = client_->Create(item);
      ASSERT_TRUE(created.has_value()) << created.error().Text();
    }
  }

  // Our list over every namespace against Helm's list of the same objects.
  void CheckLists(KubeDriver::Kind kind, const std::string& golden_prefix) {
    Storage all(std::make_unique<KubeDriver>(kind, client_.get(), ""));
    for (const ListMode& mode : kModes) {
      SCOPED_TRACE(golden_prefix + mode.name);
      auto got = ListReleases(all, {.state_mask = mode.mask});
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      json entries = json::array();
      for (const Release& r : *got) entries.push_back(ListEntry(r));
      // Array order counts in this comparison, so the sorting must match Helm's too; the order of
      // keys inside an entry does not.
      EXPECT_EQ(entries, ReadJSON(golden_prefix + mode.name + ".json"));
    }
  }
};

TEST_F(StorageCompatTest, HelmsRecordsListAsHelmListsThem) {
  Load(ReadJSON("helm/secrets.json"));
  Load(ReadJSON("helm/configmaps.json"));
  CheckLists(KubeDriver::Kind::kSecret, "helm/list-secrets-");
  CheckLists(KubeDriver::Kind::kConfigMap, "helm/list-configmaps-");

  // Get reads Helm's object back to Helm's JSON of the release, with its custom labels.
  Storage store(std::make_unique<KubeDriver>(KubeDriver::Kind::kSecret, client_.get(), "default"));
  auto rel = store.Get("subchart-rt", 2);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(json::parse(*MarshalRelease(*rel)), ReadJSON("helm/release.json"));
  EXPECT_EQ(rel->labels, (std::map<std::string, std::string>{{"team", "a"}}));
}

// Releases that reach every field: Helm's fixture releases as we read them, and one of our own
// with hooks, config, a lock, a schema, binary files, zone offsets and characters Go escapes.
std::vector<Release> OurReleases() {
  // The order of this vector matters: the test below pairs objects and verdicts with releases by
  // position.
  std::vector<Release> out;
  const json helm_objects = ReadJSON("helm/secrets.json");
  for (const json& item : helm_objects["items"]) {
    // A Secret's data is base64 on top of the record's own base64. This removes the outer layer,
    // and DecodeRelease takes off the inner one.
    auto record = golang::Base64Decode(item["data"]["release"].get<std::string>());
    auto rel = DecodeRelease(*record);
    EXPECT_TRUE(rel.has_value()) << rel.error().Text();
    // The EXPECT above does not stop the function, so a record that failed to decode must be
    // skipped before it is dereferenced.
    if (!rel) continue;
    std::map<std::string, std::string> labels = item["metadata"]["labels"];
    // Leaves just the custom labels, as Get does; the system labels are written anew when the
    // object is built.
    rel->labels = FilterSystemLabels(labels);
    out.push_back(std::move(*rel));
  }
  // An unnamed zone of 7200 seconds, +02:00, so that the times written with it need a numeric
  // offset.
  auto zone = golang::Location::Fixed("", 2 * 3600);
  Release r;
  r.name = "edge";
  r.namespace_name = "other";
  r.version = 3;
  r.labels = {{"team", "b"}, {"tier", "web"}};
  r.info.emplace();
  // 500000000 ns is half a second, while the next time has only 6 ns; together they check that
  // fractions are written neither padded nor cut short.
  r.info->first_deployed = golang::MakeDate(2023, 12, 31, 23, 59, 59, 500000000, zone);
  r.info->last_deployed = golang::MakeDate(2024, 1, 2, 3, 4, 5, 6, nullptr);
  r.info->deleted = golang::MakeDate(2024, 1, 3, 0, 0, 0, 0, zone);
  r.info->status = kStatusFailed;
  // Go's JSON encoder escapes <, > and & as well as quotes, and also U+2028 in the notes below.
  r.info->description = "Upgrade \"edge\" failed: <timeout> & more";
  r.info->notes = "Grüße\u2028line";
  // Mixes number forms on purpose: an integer, a fraction, and 1e21, the size from which Go's
  // encoder switches to exponent notation. The null and the empty map must survive as well.
  r.config = zarn::json::Unmarshal(R"({"replicas":3,"ratio":0.25,"big":1e21,"tags":["a",null,true],
      "nested":{"html":"<b>&</b>","empty":{}}})")
                 .value;
  r.manifest = "---\n# Source: edge/templates/cm.yaml\nkind: ConfigMap\n";
  Hook hook;
  hook.name = "edge-migrate";
  hook.kind = "Job";
  hook.path = "edge/templates/job.yaml";
  hook.manifest = "kind: Job\n";
  hook.events = {"pre-install", "pre-upgrade"};
  hook.last_run.started_at = golang::MakeDate(2024, 1, 2, 3, 4, 0, 0, nullptr);
  hook.last_run.completed_at = golang::MakeDate(2024, 1, 2, 3, 4, 30, 120000000, nullptr);
  hook.last_run.phase = "Succeeded";
  hook.weight = -5;
  hook.delete_policies = {"before-hook-creation", "hook-succeeded"};
  // Sets only a name and an event, so its last_run goes out with empty times next to the fully
  // filled hook.
  Hook bare;
  bare.name = "edge-test";
  bare.events = {"test"};
  r.hooks = {hook, bare};
  r.chart = std::make_shared<Chart>();
  Chart& c = *r.chart;
  c.metadata.name = "edge";
  c.metadata.version = "2.0.0-rc.1";
  c.metadata.api_version = "v2";
  c.metadata.app_version = "2.0";
  c.metadata.deprecated = true;
  c.metadata.kube_version = ">=1.20.0-0";
  c.metadata.type = "application";
  // One maintainer lacks the URL and the other the email, so each of the two is tested as missing.
  c.metadata.maintainers = {{"Ann", "ann@example.com", ""}, {"Bob", "", "https://b.example"}};
  c.metadata.sources = {"https://src.example/edge"};
  Dependency dep;
  dep.name = "db";
  dep.version = "~1.2";
  dep.repository = "https://charts.example";
  dep.condition = "db.enabled";
  dep.tags = {"storage"};
  dep.enabled = true;
  // Import values may be plain strings or child/parent maps; both forms are in one list.
  dep.import_values = {value::Value("data"),
                       zarn::json::Unmarshal(R"({"child":"a","parent":"b"})").value};
  dep.alias = "database";
  c.metadata.dependencies = {dep};
  c.lock = Lock{"2024-01-01T10:00:00.5+01:00", "sha256:abc", {dep}};
  c.templates = {{"templates/cm.yaml", "kind: ConfigMap\n"}};
  // The explicit length 4 is needed because the first byte is NUL; built from the bare literal,
  // the string would be empty. The second file has no content at all.
  c.files = {{"files/blob.bin", std::string("\x00\xff\x1f\x8b", 4)}, {"README.md", ""}};
  c.schema = R"({"type":"object"})";
  c.values = zarn::json::Unmarshal(R"({"db":{"enabled":true},"image":"x:1"})").value;
  out.push_back(r);

  // A release with no chart, no manifest and no deploy times, the opposite extreme to "edge".
  Release gone;
  gone.name = "gone";
  gone.namespace_name = "default";
  gone.version = 1;
  gone.info.emplace();
  gone.info->status = kStatusUninstalled;
  gone.info->deleted = golang::MakeDate(2024, 2, 1, 0, 0, 0, 0, nullptr);
  out.push_back(gone);
  return out;
}

TEST_F(StorageCompatTest, OurObjectsAreWhatHelmAccepted) {
  std::vector<Release> releases = OurReleases();
  json objects = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", json::array()}};
  // Kind is the outer loop, so with n releases the objects 0 to n-1 are Secrets and n to 2n-1 are
  // ConfigMaps in the same release order.
  for (KubeDriver::Kind kind : {KubeDriver::Kind::kSecret, KubeDriver::Kind::kConfigMap}) {
    for (const Release& r : releases) {
      // Built directly and not through a store's Create, whose objects carry a createdAt label; a
      // comparison with a fixed file needs output that does not change between runs.
      auto obj = KubeDriver::ReleaseObject(kind, "", MakeReleaseKey(r.name, r.version), r, {});
      ASSERT_TRUE(obj.has_value()) << obj.error().Text();
      objects["items"].push_back(*obj);
    }
  }
  // With this variable set the test only writes the objects out and skips. It must come before the
  // comparisons, since the golden files are what is being remade.
  if (const char* out = std::getenv("ZARN_STORAGE_FIXTURE_OUT")) {
    std::ofstream(std::string(out) + "/objects.json") << objects.dump(1) << "\n";
    GTEST_SKIP() << "wrote " << out << "/objects.json for regen.sh";
  }
  // The objects are what Helm checked (records are byte-stable: same JSON, same zlib).
  EXPECT_EQ(objects, ReadJSON("ours/objects.json")) << "remake with " << kRegen;

  // Helm's verdict on each: no problem, and the release Helm decoded is the one we meant.
  std::vector<json> verdicts = testing::ReadJsonLines(kDir + "ours/verdicts.jsonl", kRegen);
  // Has to be fatal: the loop indexes the objects by verdict position.
  ASSERT_EQ(verdicts.size(), objects["items"].size());
  for (size_t i = 0; i < verdicts.size(); ++i) {
    const json& v = verdicts[i];
    SCOPED_TRACE(v["kind"].get<std::string>() + " " + v["name"].get<std::string>());
    EXPECT_EQ(v["name"], objects["items"][i]["metadata"]["name"]);
    EXPECT_EQ(v["verdict"]["ok"], true);
    EXPECT_EQ(v["verdict"]["problems"], json::array());
    // The remainder maps both halves of the object list onto the same releases: with n releases,
    // verdict n is again about release 0.
    EXPECT_EQ(v["verdict"]["release"], json::parse(*MarshalRelease(releases[i % releases.size()])));
  }

  // Our list of our objects is Helm's list of them.
  Load(objects);
  CheckLists(KubeDriver::Kind::kSecret, "ours/list-secret-");
  CheckLists(KubeDriver::Kind::kConfigMap, "ours/list-configmap-");
}

}  // namespace
}  // namespace zarn::helm
