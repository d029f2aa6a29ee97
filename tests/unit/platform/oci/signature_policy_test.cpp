/*
 * Tests of the signature policy: how its JSON is parsed, which scope decides for a layout folder,
 * and where the policy file is looked for. Parse turns the text into a SignaturePolicy or names
 * the fault, ScopeForOciLayout reports which entry applies to a path, and CheckOciLayout gives the
 * verdict from that entry's requirements. One test runs skopeo on the same policy files and layout
 * and compares the outcome, so that tool must be installed where it runs.
 */
#include "platform/oci/signature_policy.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "unit/platform/oci/oci_test_layout.h"

namespace zarn::oci {
namespace {

using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// A complete requirement list, not a whole policy; the tests splice it in as the value of
// "default" or of a scope.
constexpr const char* kAccept = R"([{"type":"insecureAcceptAnything"}])";
constexpr const char* kReject = R"([{"type":"reject"}])";

TEST(SignaturePolicyTest, RejectsInvalidPolicies) {
  struct Case {
    std::string json;
    std::string error;  // after `invalid policy in "p.json": `
  };
  // The parser is expected to be strict: unknown and repeated keys are errors. The rows with a
  // repeated key would be valid policies to a parser that silently keeps one of the two values. In
  // the last row the transport "zz" may use any scope name, yet its requirement list is still
  // checked, so the empty list is what fails.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"[]", R"(JSON object expected, got "[")"},
      {"{}", "Default policy is missing"},
      {R"({"default":[]})", "List of verification policy requirements must not be empty"},
      {R"({"default":[{"type":"acceptAll"}]})", R"(Unknown policy requirement type "acceptAll")"},
      {R"({"default":[{}]})", R"(Unknown policy requirement type "")"},
      {R"({"default":[{"type":"reject","x":1}]})", R"(Unknown key "x")"},
      {R"({"default":[{"type":"reject"}],"extra":1})", R"(Unknown key "extra")"},
      {R"({"default":[{"type":"reject"}],"default":[{"type":"reject"}]})",
       R"(Duplicate key "default")"},
      {R"({"default":[{"type":"reject","type":"reject"}]})", R"(Duplicate key "type")"},
      {R"({"default":[{"type":"signedBy","keyType":"GPGKeys"}]})",
       "Exactly one of keyPath, keyPaths and keyData must be specified, none of them present"},
      {R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyPath":"/k","keyData":"eA=="}]})",
       "Exactly one of keyPath, keyPaths and keyData must be specified, more than one present"},
      {R"({"default":[{"type":"signedBy","keyPath":"/k"}]})", R"(invalid keyType "")"},
      {R"({"default":[{"type":"signedBy","keyType":"X","keyPath":"/k"}]})",
       R"(Unrecognized keyType value "X")"},
      {R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyPath":"/k","signedIdentity":{"type":"zz"}}]})",
       R"(Unknown policy reference match type "zz")"},
      {R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyPath":"/k","signedIdentity":{"type":"exactReference"}}]})",
       R"(Key "dockerReference" missing in a JSON object)"},
      {R"({"default":[{"type":"sigstoreSigned"}]})",
       "At least one of keyPath and keyData must be specified"},
      {R"({"default":[{"type":"sigstoreSigned","keyPath":"/k","keyData":"eA=="}]})",
       "keyPath and keyData cannot be used simultaneously"},
      {R"({"default":[{"type":"signedBaseLayer"}]})",
       R"(Key "baseLayerIdentity" missing in a JSON object)"},
      {R"({"default":[{"type":"reject"}],"transports":[]})", R"(JSON object expected, got "[")"},
      // Scopes of the oci transport are absolute, clean paths other than "/".
      {R"({"default":[{"type":"reject"}],"transports":{"oci":{"/":[{"type":"reject"}]}}})",
       R"(Unknown key "/")"},
      {R"({"default":[{"type":"reject"}],"transports":{"oci":{"img/oci1":[{"type":"reject"}]}}})",
       R"(Unknown key "img/oci1")"},
      {R"({"default":[{"type":"reject"}],"transports":{"oci":{"/x/img/":[{"type":"reject"}]}}})",
       R"(Unknown key "/x/img/")"},
      {R"({"default":[{"type":"reject"}],"transports":{"oci":{"/x/../y":[{"type":"reject"}]}}})",
       R"(Unknown key "/x/../y")"},
      {R"({"default":[{"type":"reject"}],"transports":{"zz":{"rel":[]}}})",
       "List of verification policy requirements must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<SignaturePolicy> p = SignaturePolicy::Parse(c.json, "p.json");
    ASSERT_FALSE(p);
    // The whole text is compared, including the file name passed to Parse, so a change of wording
    // shows up here.
    EXPECT_EQ(p.error().Text(), "invalid policy in \"p.json\": " + c.error);
  }
  // Shapes that are valid although unusual.
  for (
      std::string ok : {
          R"({"default":[{"type":"reject"}],"transports":{"zz":{"any thing":[{"type":"reject"}]}}})",
          R"({"default":[{"type":"reject"}],"transports":{"oci":{"/x/img/oci1:v1":[{"type":"reject"}]}}})",
          R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyPaths":["/a","/b"],"signedIdentity":{"type":"remapIdentity","prefix":"a","signedPrefix":"b"}}]})",
      }) {
    // The first shape has a scope name under an unknown transport that the oci rules would refuse,
    // the second a path with ":v1" after the folder, and the third several key paths with a
    // remapped identity.
    SCOPED_TRACE(ok);
    Result<SignaturePolicy> p = SignaturePolicy::Parse(ok, "p.json");
    EXPECT_TRUE(p) << p.error().Text();
  }
}

// Checks which scope wins for a layout and what follows from it. The search goes from the exact
// folder to its parents, then to the entry for the whole transport, and last to the default.
TEST(SignaturePolicyTest, OciLayoutVerdictByScope) {
  TempDir tmp;
  std::string img = tmp / "img";
  std::string layout = img + "/oci1";
  std::filesystem::create_directories(layout);
  // A second way to reach the same folder, used to show that scopes are matched after symlinks are
  // resolved.
  std::filesystem::create_directory_symlink(layout, tmp / "link");
  // The scope keys must name the resolved folder (TempDir may itself sit behind a symlink).
  std::string real_img = std::filesystem::canonical(img).string();
  std::string real_layout = real_img + "/oci1";

  // Puts the policy text together. policy(kReject, scope("/a", kAccept)) gives a rejecting default
  // plus "transports" with the single oci scope "/a" that accepts; without scopes the "transports"
  // key is left out.
  auto policy = [](std::string default_reqs, std::string oci_scopes) {
    std::string j = R"({"default":)" + default_reqs;
    if (!oci_scopes.empty()) j += R"(,"transports":{"oci":{)" + oci_scopes + "}}";
    return j + "}";
  };
  // The key goes in without JSON escaping, so it must not contain quotes or backslashes.
  auto scope = [](const std::string& key, const char* reqs) { return "\"" + key + "\":" + reqs; };
  // The message is expected to show the path as the caller gave it, not the resolved one.
  const std::string rejected =
      "Source image rejected: Running image oci:" + layout + ": is rejected by policy.";
  // Shared by signedBy and sigstoreSigned: a layout without signatures fails both with the same
  // text, and the key path "/k" need not exist for that.
  const std::string unsigned_msg =
      "Source image rejected: A signature was required, but no signature exists";
  struct Case {
    std::string name;
    std::string json;
    std::string path;   // as the caller names the layout
    std::string scope;  // the scope that decides
    std::string error;  // empty: accepted
  };
  // Where two scopes compete, they usually carry opposite requirements, so picking the wrong one
  // flips the verdict. The sibling case shows that matching goes by whole path components:
  // ".../img/oci" is a prefix of ".../img/oci1" as text but not a parent folder of it.
  const std::vector<Case> cases = {
      {"default accepts", policy(kAccept, ""), layout, "default", ""},
      {"default rejects", policy(kReject, ""), layout, "default", rejected},
      {"exact scope before default", policy(kReject, scope(real_layout, kAccept)), layout,
       real_layout, ""},
      {"parent scope", policy(kAccept, scope(real_img, kReject)), layout, real_img, rejected},
      {"exact before parent",
       policy(kReject, scope(real_img, kReject) + "," + scope(real_layout, kAccept)), layout,
       real_layout, ""},
      {"transport-wide scope", policy(kAccept, scope("", kReject)), layout, "", rejected},
      {"parent before transport-wide",
       policy(kReject, scope("", kReject) + "," + scope(real_img, kAccept)), layout, real_img, ""},
      {"through a symlink the resolved folder decides",
       policy(kReject, scope(real_layout, kAccept)), tmp / "link", real_layout, ""},
      {"the symlink's own path is no scope",
       policy(kAccept, scope(std::filesystem::absolute(tmp / "link").string(), kReject)),
       tmp / "link", "default", ""},
      {"a sibling with a common prefix does not match",
       policy(kAccept, scope(real_img + "/oci", kReject)), layout, "default", ""},
      {"every requirement must accept",
       policy(R"([{"type":"insecureAcceptAnything"},{"type":"reject"}])", ""), layout, "default",
       rejected},
      {"signedBy", policy(R"([{"type":"signedBy","keyType":"GPGKeys","keyPath":"/k"}])", ""),
       layout, "default", unsigned_msg},
      {"sigstoreSigned", policy(R"([{"type":"sigstoreSigned","keyPath":"/k"}])", ""), layout,
       "default", unsigned_msg},
      {"signedBaseLayer",
       policy(R"([{"type":"signedBaseLayer","baseLayerIdentity":{"type":"matchExact"}}])", ""),
       layout, "default", "Source image rejected: signedBaseLayer not implemented yet!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SignaturePolicy> p = SignaturePolicy::Parse(c.json, "p.json");
    ASSERT_TRUE(p) << p.error().Text();
    // Checked apart from the verdict, because a wrong scope can still give the right answer when
    // its requirements happen to agree.
    EXPECT_EQ(p->ScopeForOciLayout(c.path), c.scope);
    Result<void> verdict = p->CheckOciLayout(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().Text();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_TRUE(verdict.error().Is(ErrImageRejected()));
      // The expected texts are spelled with layout, so they fit only cases that pass this path. A
      // rejecting case through the symlink would be checked by its sentinel alone.
      if (c.path == layout) {
        EXPECT_EQ(verdict.error().Text(), c.error);
      }
    }
  }
}

// Goes through the states of the two candidate files in turn, on the same paths: only the system
// file, both files, a broken user file, and at the end two paths where nothing exists.
TEST(SignaturePolicyTest, LoadsTheFirstPolicyFileThatExists) {
  TempDir tmp;
  std::string user = tmp / "home/.config/containers/policy.json";
  std::string system = tmp / "etc/policy.json";
  WriteFile(system, std::string(R"({"default":)") + kAccept + "}");

  // The user path comes first but does not exist yet, so a missing file has to be skipped rather
  // than reported.
  Result<SignaturePolicy> p = LoadPolicyFromPaths({user, system});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_TRUE(p->CheckOciLayout(tmp.path()));

  // A user file takes precedence over the system file.
  WriteFile(user, std::string(R"({"default":)") + kReject + "}");
  p = LoadPolicyFromPaths({user, system});
  ASSERT_TRUE(p) << p.error().Text();
  // The system file still accepts, so a rejection proves that the user file was the one read.
  EXPECT_FALSE(p->CheckOciLayout(tmp.path()));

  // An invalid user file is an error, not a reason to read the system file.
  WriteFile(user, "{");
  p = LoadPolicyFromPaths({user, system});
  ASSERT_FALSE(p);
  // rfind with position 0 can match only at the start, so this checks the prefix with the file
  // name and leaves the parser's own wording open.
  EXPECT_EQ(p.error().Text().rfind("invalid policy in \"" + user + "\": ", 0), 0u)
      << p.error().Text();

  p = LoadPolicyFromPaths({tmp / "none1", tmp / "none2"});
  ASSERT_FALSE(p);
  // The sentinel lets a caller tell a missing policy from an invalid one; the text below lists the
  // paths in the order they were tried.
  EXPECT_TRUE(p.error().Is(ErrNoPolicyFile()));
  EXPECT_EQ(p.error().Text(), "no policy.json file found at any of the following: \"" +
                                  (tmp / "none1") + "\", \"" + (tmp / "none2") + "\"");
}

// skopeo reads the same policies to the same verdicts, and rejects with the same reason.
TEST(SignaturePolicyTest, SkopeoAgrees) {
  TempDir tmp;
  // A real layout with a valid image is needed here, unlike in the verdict test, because skopeo
  // copies the image when the policy accepts.
  testing::LayoutBuilder b(tmp / "img/oci1");
  testing::TestImage image = b.AddImage({{testing::Tar({{"f", "x"}}), testing::kLayerTar}});
  b.WriteIndex({image.descriptor});
  // canonical throws for a path that does not exist, so this comes after the builder has written
  // the layout.
  std::string real_img = std::filesystem::canonical(tmp / "img").string();
  // Covers both plain defaults, a parent folder that overrides an accepting default, an entry for
  // the whole transport that overrides a rejecting one, and a required signature that is not
  // there.
  const std::vector<std::string> policies = {
      std::string(R"({"default":)") + kAccept + "}",
      std::string(R"({"default":)") + kReject + "}",
      std::string(R"({"default":)") + kAccept + R"(,"transports":{"oci":{")" + real_img + R"(":)" +
          kReject + "}}}",
      std::string(R"({"default":)") + kReject + R"(,"transports":{"oci":{"":)" + kAccept + "}}}",
      R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyPath":"/k"}]})",
  };
  for (size_t i = 0; i < policies.size(); ++i) {
    SCOPED_TRACE(policies[i]);
    // The number keeps the rounds apart: each has its own policy file and output archive, so an
    // archive from an accepted copy cannot get in the way of the next one.
    std::string file = tmp / ("policy" + std::to_string(i) + ".json");
    WriteFile(file, policies[i]);
    Result<SignaturePolicy> p = SignaturePolicy::LoadFile(file);
    ASSERT_TRUE(p) << p.error().Text();
    Result<void> ours = p->CheckOciLayout(b.dir());
    auto theirs = zarn::testing::RunProcess(
        {"skopeo", "--policy", file, "copy", "-q", "oci:" + b.dir(),
         "docker-archive:" + (tmp / ("out" + std::to_string(i) + ".tar")) + ":a:1"});
    // Checked before the exit status, since a tool that could not be run must not be counted as
    // one that rejected the image.
    ASSERT_TRUE(theirs.error.empty()) << theirs.error;
    // Exit status 0 must go together with acceptance on our side. Any other failure of the copy
    // would look like a rejection too, which is why the reason is compared as well.
    EXPECT_EQ(theirs.exit_status == 0, static_cast<bool>(ours)) << theirs.err;
    if (!ours) {
      // Our text is searched for inside skopeo's error output, which may add words of its own
      // around it.
      EXPECT_NE(theirs.err.find(ours.error().Text()), std::string::npos) << theirs.err;
    }
  }
}

TEST(SignaturePolicyTest, DefaultPathsFollowHome) {
  std::vector<std::string> with_home, without_home;
  {
    // The inner blocks limit how long each HOME setting lasts. The lists are copied out, so the
    // comparisons run after both settings have ended.
    zarn::testing::ScopedEnv home("HOME", "/home/someone");
    with_home = DefaultPolicyPaths();
  }
  {
    // nullopt stands for an unset variable, which is a different case from HOME set to an empty
    // text.
    zarn::testing::ScopedEnv home("HOME", std::nullopt);
    without_home = DefaultPolicyPaths();
  }
  // The order matters as much as the content, because LoadPolicyFromPaths takes the first file
  // that exists.
  EXPECT_EQ(with_home, (std::vector<std::string>{"/home/someone/.config/containers/policy.json",
                                                 "/etc/containers/policy.json"}));
  // Without HOME the user path is left out altogether instead of being built from an empty prefix.
  EXPECT_EQ(without_home, (std::vector<std::string>{"/etc/containers/policy.json"}));
}

}  // namespace
}  // namespace zarn::oci
