/*
 * Tests the parts of release storage that need no cluster: the store's rules over an in-memory
 * driver, the choice of a driver by name, and the encoding of a single release record. The store
 * tests write small releases, read them back through the store or its driver, and compare compact
 * strings of names and revisions. The record tests feed text to the decoder or releases to the
 * encoder and compare with the results and error texts expected of Helm and Go's JSON package.
 * State carries over within a test, so the order of its steps matters.
 */
#include "platform/helm/storage/storage_driver.h"

#include <gtest/gtest.h>

#include "platform/golang/base64.h"
#include "platform/helm/storage/release_record.h"
#include "platform/helm/storage/storage.h"

namespace zarn::helm {
namespace {

// Leaves out chart and times, which these tests do not look at. An empty ns is kept empty, which
// the namespace test relies on.
Release Rel(const std::string& name, int64_t version, const std::string& status,
            const std::string& ns = "") {
  Release r;
  r.name = name;
  r.version = version;
  r.namespace_name = ns;
  r.info.emplace();
  r.info->status = status;
  return r;
}

// Sorts before joining, so results do not depend on the driver's order; it also means no test
// using it checks that order. An error becomes part of the string and shows up in the failed
// comparison.
std::string Versions(const Result<std::vector<Release>>& rels) {
  if (!rels) return "error: " + rels.error().Text();
  std::vector<std::string> parts;
  for (const Release& r : *rels) parts.push_back(r.name + "." + std::to_string(r.version));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + " ";
  return out;
}

TEST(MemoryDriverTest, NamespacesFollowHelm) {
  auto driver = std::make_unique<MemoryDriver>();
  // Taken before the move below: the store then owns the driver, and this pointer stays usable as
  // long as the store lives.
  MemoryDriver* mem = driver.get();
  Storage store(std::move(driver));
  ASSERT_TRUE(store.Create(Rel("a", 1, kStatusDeployed)));  // no namespace: "default"
  ASSERT_TRUE(store.Create(Rel("b", 1, kStatusDeployed, "other")));
  // Create switched the driver to "other", as Helm's memory driver does.
  EXPECT_EQ(Versions(store.ListReleases()), "b.1 ");
  // The release is stored, but in "default", while the driver now looks in "other".
  EXPECT_TRUE(store.Get("a", 1).error().Is(ErrReleaseNotFound()));
  // An empty namespace makes the driver list and query across all of them.
  mem->SetNamespace("");
  EXPECT_EQ(Versions(store.ListReleases()), "a.1 b.1 ");
  EXPECT_EQ(Versions(store.driver().Query({{"owner", "helm"}, {"status", "deployed"}})),
            "a.1 b.1 ");
  mem->SetNamespace("default");
  ASSERT_TRUE(store.Get("a", 1).has_value());

  // Has no namespace, so it falls under "default" and meets the record made at the start. A
  // different status does not make it a different key.
  EXPECT_TRUE(store.Create(Rel("a", 1, kStatusFailed)).error().Is(ErrReleaseExists()));
  EXPECT_TRUE(store.Update(Rel("a", 2, kStatusFailed)).error().Is(ErrReleaseNotFound()));
  // The keys have, in turn, no version part, a version that is not a number, and two version
  // parts. Get and Delete must both reject them as invalid, not report them as not found.
  for (const char* key :
       {"sh.helm.release.v1.a", "sh.helm.release.v1.a.vx", "sh.helm.release.v1.a.v1.v2"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(store.driver().Get(key).error().Is(ErrInvalidKey()));
    EXPECT_TRUE(store.driver().Delete(key).error().Is(ErrInvalidKey()));
  }
  // A key without the prefix parses, but records are found by their whole key.
  EXPECT_TRUE(store.driver().Get("a.v1").error().Is(ErrReleaseNotFound()));
}

TEST(MemoryDriverTest, HistoryDeployedLastAndPruning) {
  Storage store(std::make_unique<MemoryDriver>());
  ASSERT_TRUE(store.Create(Rel("r", 1, kStatusSuperseded, "default")));
  ASSERT_TRUE(store.Create(Rel("r", 2, kStatusDeployed, "default")));
  ASSERT_TRUE(store.Create(Rel("r", 3, kStatusFailed, "default")));
  ASSERT_TRUE(store.Create(Rel("s", 1, kStatusDeployed, "default")));
  EXPECT_EQ(Versions(store.History("r")), "r.1 r.2 r.3 ");
  EXPECT_EQ(store.Deployed("r")->version, 2);
  EXPECT_EQ(store.Last("r")->version, 3);
  EXPECT_EQ(Versions(store.ListDeployed()), "r.2 s.1 ");
  EXPECT_EQ(store.Deployed("x").error().Text(), "\"x\" has no deployed releases");

  // Two records marked deployed (concurrent runs): the newest wins.
  ASSERT_TRUE(store.Update(Rel("r", 3, kStatusDeployed, "default")));
  EXPECT_EQ(store.Deployed("r")->version, 3);
  // Puts revision 3 back to failed, so that the pruning below finds revision 2 as the one deployed
  // record.
  ASSERT_TRUE(store.Update(Rel("r", 3, kStatusFailed, "default")));

  // Pruning to max_history - 1 before the create: oldest first, the deployed one kept.
  store.max_history = 3;
  ASSERT_TRUE(store.Create(Rel("r", 4, kStatusPendingUpgrade, "default")));
  EXPECT_EQ(Versions(store.History("r")), "r.2 r.3 r.4 ");
  // The target is now 1 - 1 = 0 old records, but deployed revision 2 may not go. Only 3 and 4 are
  // removed, so the history ends one above the limit.
  store.max_history = 1;
  ASSERT_TRUE(store.Create(Rel("r", 5, kStatusPendingUpgrade, "default")));
  EXPECT_EQ(Versions(store.History("r")), "r.2 r.5 ");
  // A first revision has no history to prune.
  ASSERT_TRUE(store.Create(Rel("t", 1, kStatusPendingInstall, "default")));
}

TEST(NewDriverTest, NamesAsHelmDriverSpellsThem) {
  struct Case {
    const char* name;
    const char* driver;  // empty: an error
    const char* error;
  };
  // Names are case-sensitive: "secret" is accepted and "Secret" is an unknown driver, although
  // that is what the resulting driver calls itself.
  const Case cases[] = {
      {"", "Secret", ""},
      {"secret", "Secret", ""},
      {"secrets", "Secret", ""},
      {"configmap", "ConfigMap", ""},
      {"configmaps", "ConfigMap", ""},
      {"memory", "Memory", ""},
      {"sql", "", "unable to instantiate SQL driver: the sql storage driver is not supported"},
      {"Secret", "", "unknown driver \"Secret\""},
      {"etcd", "", "unknown driver \"etcd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null client is enough because the test only builds the driver and asks its name, without
    // touching storage.
    auto d = NewDriver(c.name, nullptr, "default");
    if (*c.driver) {
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      EXPECT_EQ((*d)->Name(), c.driver);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Text(), c.error);
    }
  }
}

TEST(ReleaseRecordTest, DecodesAsHelmAndRejectsWhatHelmRejects) {
  const std::string json = R"({"name":"x","version":1,"info":{"status":"deployed"}})";
  struct Case {
    const char* name;
    std::string record;
    const char* error;  // empty: decodes to release x
  };
  // The line break goes in after the eighth base64 character, and Go's decoder ignores CR and LF.
  // The broken gzip record gives its length, 8, because it contains a NUL byte. 1e30 is a whole
  // number but far above the 64-bit maximum of about 9.2e18.
  const Case cases[] = {
      {"plain JSON", golang::Base64Encode(json), ""},
      {"line breaks", golang::Base64Encode(json).insert(8, "\r\n"), ""},
      {"keys of any case, unknown keys",
       golang::Base64Encode(R"({"NAME":"x","Version":1,"info":{"Status":"deployed"},"extra":[1]})"),
       ""},
      {"not base64", "%%%", "illegal base64 data at input byte 0"},
      {"gzip magic, broken stream", golang::Base64Encode(std::string("\x1f\x8b\x08\x00junk", 8)),
       "unexpected EOF"},
      {"not JSON", golang::Base64Encode("xx"),
       "invalid character 'x' looking for beginning of value"},
      {"wrong type", golang::Base64Encode(R"({"name":1})"),
       "json: cannot unmarshal number into Go struct field Release.name of type string"},
      {"fractional revision", golang::Base64Encode(R"({"version":1.5})"),
       "json: cannot unmarshal number 1.5 into Go struct field Release.version of type int"},
      {"revision beyond 64 bits", golang::Base64Encode(R"({"version":1e30})"),
       "json: cannot unmarshal number 1e+30 into Go struct field Release.version of type int"},
      {"bad time", golang::Base64Encode(R"({"info":{"last_deployed":"yesterday"}})"),
       "parsing time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rel = DecodeRelease(c.record);
    if (!*c.error) {
      ASSERT_TRUE(rel.has_value()) << rel.error().Text();
      EXPECT_EQ(rel->name, "x");
      EXPECT_EQ(rel->version, 1);
      EXPECT_EQ(rel->Status(), kStatusDeployed);
    } else {
      ASSERT_FALSE(rel.has_value());
      // Looks for a part of the message, so an entry such as "parsing time" need not spell out the
      // whole text.
      EXPECT_NE(rel.error().Text().find(c.error), std::string::npos) << rel.error().Text();
    }
  }
}

// Go's omitempty and zero-value rules: a release with nothing set is "{}", a bare info writes
// its three times as "", a hook always writes last_run.
TEST(ReleaseRecordTest, WritesGoZeroValues) {
  EXPECT_EQ(*MarshalRelease(Release{}), "{}");
  Release r;
  r.info.emplace();
  r.hooks.emplace_back();
  // An empty map counts as unset under omitempty, so no "config" key appears in the expected text.
  r.config = value::Value::NewMap();
  EXPECT_EQ(*MarshalRelease(r),
            R"({"info":{"first_deployed":"","last_deployed":"","deleted":""},)"
            R"("hooks":[{"last_run":{"started_at":"","completed_at":"","phase":""}}]})");
  r = Release{};
  r.chart = std::make_shared<Chart>();
  // Here the zero time is written out as year 1, unlike the empty strings in info. The chart's own
  // unset fields appear as null instead of being left out.
  r.chart->lock = Lock{};
  EXPECT_EQ(*MarshalRelease(r),
            R"({"chart":{"metadata":{},"lock":{"generated":"0001-01-01T00:00:00Z","digest":"",)"
            R"("dependencies":null},"templates":null,"values":null,"schema":null,"files":null}})");
}

}  // namespace
}  // namespace zarn::helm
