// Both ContainerDaemon backends against real daemons: containerd, dockerd on it and a registry
// with basic auth, all private to this test program and started once for it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "deployment/runtime/container_containerd.h"
#include "deployment/runtime/container_docker.h"
#include "deployment/runtime/exec.h"
#include "support/fixture.h"
#include "support/log_capture.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/runtimes.h"
#include "support/scoped_env.h"
#include "support/source.h"

namespace zarn::deployment {
namespace {

using testing::kRegistryPassword;
using testing::kRegistryUser;

using testing::LogCapture;
using testing::ScopedEnv;

// A set lets tests ask for single names whatever the order or repetition. They don't compare whole
// lists, because the daemons also hold images left by other tests.
std::set<std::string> Names(const std::vector<ContainerImageDaemon>& images) {
  std::set<std::string> names;
  for (const auto& i : images) names.insert(i.name);
  return names;
}

// The daemons are static and shared by the whole suite, so images and files made by one test stay
// visible to the next. Tests therefore use image and file names of their own. The environment set
// up here is how the client factories, which take no arguments, find the daemons.
class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // All four objects exist before the first Start, so TearDownTestSuite can delete them
    // whichever step fails.
    dir_ = new testing::TempDir;
    containerd_ = new testing::Containerd(*dir_);
    registry_ = new testing::Registry(*dir_);
    dockerd_ = new testing::Dockerd(*dir_);
    start_error_ = containerd_->Start();
    // Each step runs only while the error is empty, which keeps the first failure. dockerd comes
    // last because it is given the running containerd and the registry's host.
    if (start_error_.empty()) start_error_ = registry_->Start();
    if (start_error_.empty()) start_error_ = dockerd_->Start(*containerd_, registry_->host());
    if (!start_error_.empty()) return;
    setenv("DOCKER_HOST", dockerd_->host().c_str(), 1);
    setenv("CONTAINERD_ADDRESS", containerd_->socket().c_str(), 1);
    // Values inherited from the caller's shell could pin another API version or bring in TLS
    // certificates, so they are cleared.
    unsetenv("DOCKER_API_VERSION");
    unsetenv("DOCKER_CERT_PATH");
    // team/app:v1 and team/app:latest hold different images.
    for (const char* tag : {"v1", "latest"}) {
      std::string archive = *dir_ / (std::string("push-") + tag + ".tar");
      // The archive itself carries no name; the push below supplies it. The text differs per tag,
      // and so does the image.
      testing::WriteDockerArchive(archive, "", std::string("pushed ") + tag);
      start_error_ = testing::PushToRegistry(archive, registry_->host() + "/team/app:" + tag);
      if (!start_error_.empty()) return;
    }
  }
  static void TearDownTestSuite() {
    // Reverse order of dependence: dockerd goes before the registry and containerd it was started
    // with, and the directory holding their files goes last.
    delete dockerd_;
    delete registry_;
    delete containerd_;
    delete dir_;
  }
  // A fatal failure in SetUp skips the test body, so after a failed start each test reports the
  // same cause instead of its own confusing one.
  void SetUp() override { ASSERT_EQ(start_error_, ""); }

  // Adds only the registry host, so a name without a tag stays without one, as the pull of
  // "latest" needs.
  static std::string Ref(const std::string& repo_tag) { return registry_->host() + "/" + repo_tag; }
  // One directory serves all tests, hence the differing prefixes such as d1.tar and c1.tar.
  static std::string Path(const std::string& name) { return *dir_ / name; }

  // Pointers, so that the suite setup and teardown decide when the daemons are created and
  // destroyed, not static initialization.
  static testing::TempDir* dir_;
  static testing::Containerd* containerd_;
  static testing::Registry* registry_;
  static testing::Dockerd* dockerd_;
  static std::string start_error_;
};

testing::TempDir* RuntimeTest::dir_ = nullptr;
testing::Containerd* RuntimeTest::containerd_ = nullptr;
testing::Registry* RuntimeTest::registry_ = nullptr;
testing::Dockerd* RuntimeTest::dockerd_ = nullptr;
std::string RuntimeTest::start_error_;

TEST_F(RuntimeTest, DockerImportTagAndList) {
  auto docker = NewContainerDaemonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  testing::WriteDockerArchive(Path("d1.tar"), "example.com/team/app:v1", "docker import d1");
  auto out = (*docker)->ImportDockerArchiveImage(Path("d1.tar"));
  ASSERT_TRUE(out) << out.error().Text();
  // In the raw string \n is a backslash and an n, the JSON escape as it stands in the daemon's
  // answer, not a line break.
  EXPECT_EQ(*out, R"({"stream":"Loaded image: example.com/team/app:v1\n"})");
  // The suite setup cleared DOCKER_API_VERSION, so this value does not come from the environment.
  EXPECT_EQ((*docker)->client.APIVersion(), "1.41");

  ASSERT_TRUE((*docker)->TagImage("example.com/team/app:v1", "example.com/team/app:v2"));
  // Neither a tag nor a short form is given here, yet the list below must show "short:latest": the
  // tag is filled in and the docker.io/library prefix dropped.
  ASSERT_TRUE((*docker)->TagImage("example.com/team/app:v1", "docker.io/library/short"));

  // An untagged image is loaded but lists no name.
  std::string untagged_id =
      testing::WriteDockerArchive(Path("d2.tar"), "", "docker import untagged");
  auto loaded = (*docker)->ImportDockerArchiveImage(Path("d2.tar"));
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, R"({"stream":"Loaded image ID: )" + untagged_id + R"(\n"})");

  auto images = (*docker)->GetImages();
  ASSERT_TRUE(images) << images.error().Text();
  auto names = Names(*images);
  EXPECT_TRUE(names.count("example.com/team/app:v1")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("example.com/team/app:v2")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count("short:latest")) << ::testing::PrintToString(names);
  for (const auto& name : names) EXPECT_EQ(name.find("<none>"), std::string::npos) << name;

  auto missing = (*docker)->TagImage("nosuch/image:v9", "x/y:1");
  ASSERT_FALSE(missing);
  // GetMessage gives only the outermost message; Text also carries the causes, here the daemon's
  // own words.
  EXPECT_EQ(GetMessage(missing.error()), "failed to tag an image");
  EXPECT_NE(missing.error().Text().find("No such image: nosuch/image:v9"), std::string::npos)
      << missing.error().Text();
}

TEST_F(RuntimeTest, DockerLoadOfABrokenArchiveIsReportedInsideTheStream) {
  auto docker = NewContainerDaemonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  // 2048 bytes of 'j' fill four tar blocks, none of which is a valid header.
  testing::WriteFile(Path("junk.tar"), std::string(2048, 'j'));
  auto out = (*docker)->ImportDockerArchiveImage(Path("junk.tar"));
  // The call itself succeeds, because the daemon accepts the upload and reports the failure in the
  // body. A caller has to pass the output through detectErrorMessage to notice it.
  ASSERT_TRUE(out) << out.error().Text();
  Error err = detectErrorMessage(*out);
  // An Error that converts to true is one that holds a failure.
  ASSERT_TRUE(err) << *out;
  EXPECT_NE(err.Text().find("Error processing tar file"), std::string::npos) << err.Text();
}

TEST_F(RuntimeTest, DockerPullWithAndWithoutCredentials) {
  auto docker = NewContainerDaemonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  RegistryAuth good{kRegistryUser, kRegistryPassword};

  auto pulled = (*docker)->PullImage(Ref("team/app:v1"), good);
  ASSERT_TRUE(pulled) << pulled.error().Text();
  // Docker prints this only when it fetched something; for an image it already has it says "up to
  // date". No earlier test may therefore pull this tag through docker.
  EXPECT_NE(pulled->find("Downloaded newer image for " + Ref("team/app:v1")), std::string::npos)
      << *pulled;
  // No tag means "latest", never every tag of the repository.
  auto latest = (*docker)->PullImage(Ref("team/other-name-less"), good);
  ASSERT_FALSE(latest);
  EXPECT_NE(latest.error().Text().find("other-name-less:latest not found"), std::string::npos)
      << latest.error().Text();
  // The suite setup pushed team/app:latest, so the same form of name succeeds here and is listed
  // below with its tag.
  auto plain = (*docker)->PullImage(Ref("team/app"), good);
  ASSERT_TRUE(plain) << plain.error().Text();
  auto images = (*docker)->GetImages();
  ASSERT_TRUE(images) << images.error().Text();
  auto names = Names(*images);
  EXPECT_TRUE(names.count(Ref("team/app:v1"))) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count(Ref("team/app:latest"))) << ::testing::PrintToString(names);

  struct Case {
    const char* name;
    std::string ref;
    std::optional<RegistryAuth> auth;
    std::string text;
  };
  // The daemon already holds team/app:v1 by now, so the first two cases also show that a local
  // copy does not spare a pull the registry's check.
  const Case cases[] = {
      {"wrong password", Ref("team/app:v1"), RegistryAuth{kRegistryUser, "wrong"},
       "Error response from daemon: unauthorized: authentication required"},
      {"no credentials", Ref("team/app:v1"), std::nullopt, "no basic auth credentials"},
      {"unknown tag", Ref("team/app:nosuchtag"), good, "manifest unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = (*docker)->PullImage(c.ref, c.auth);
    ASSERT_FALSE(out);
    // This message marks a pull refused at the start; one that breaks later says "failed to pull
    // an image", as the corrupt layer test shows.
    EXPECT_EQ(GetMessage(out.error()), "failed to initiate an image pull");
    EXPECT_NE(out.error().Text().find(c.text), std::string::npos) << out.error().Text();
  }
}

TEST_F(RuntimeTest, DockerPullOfACorruptLayerFailsInTheStream) {
  namespace fs = std::filesystem;
  // Lists the content files in the registry's storage on disk. Taken before and after a push, the
  // two sets differ by just the blobs which that push added.
  auto blobs = [] {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(Path("reg/data"))) {
      if (e.is_regular_file() && e.path().filename() == "data" &&
          e.path().string().find("/blobs/") != std::string::npos) {
        files.insert(e.path().string());
      }
    }
    return files;
  };
  auto before = blobs();
  // The text is used by no other archive, so its layer is a new blob and not one already stored.
  testing::WriteDockerArchive(Path("corrupt.tar"), "", "a layer that will be corrupted");
  ASSERT_EQ(testing::PushToRegistry(Path("corrupt.tar"), Ref("team/corrupt:v1")), "");
  int corrupted = 0;
  for (const auto& file : blobs()) {
    // Blobs from before the push belong to images that other tests pull and must not be touched.
    if (before.count(file)) continue;
    std::string data = testing::ReadFile(file);
    if (data.starts_with("{")) continue;  // config and manifest stay intact
    // The length is kept, so the layer's size is still right and only its digest no longer
    // matches.
    testing::WriteFile(file, std::string(data.size(), 'x'));
    ++corrupted;
  }
  // With no file changed the pull would succeed, and with more than one something besides the
  // layer would be broken, so the count is checked before pulling.
  ASSERT_EQ(corrupted, 1);
  auto docker = NewContainerDaemonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  auto out =
      (*docker)->PullImage(Ref("team/corrupt:v1"), RegistryAuth{kRegistryUser, kRegistryPassword});
  ASSERT_FALSE(out);
  // The daemon accepted the request and the error came later in the progress stream, hence a
  // different message from that of a refused pull.
  EXPECT_EQ(GetMessage(out.error()), "failed to pull an image");
  EXPECT_NE(out.error().Text().find("failed to pull an image: "), std::string::npos);
  // That prefix belongs to requests the daemon answers with an error, which did not happen here.
  EXPECT_EQ(out.error().Text().find("Error response from daemon"), std::string::npos)
      << out.error().Text();
}

TEST_F(RuntimeTest, DockerUnreachableDaemon) {
  // Set before the client is made, since the factory learns the address from the environment.
  ScopedEnv host("DOCKER_HOST", "unix://" + Path("nothing-here.sock"));
  auto docker = NewContainerDaemonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();  // creating the client does not connect
  auto images = (*docker)->GetImages();
  ASSERT_FALSE(images);
  EXPECT_EQ(GetMessage(images.error()), "failed to get the container image list");
  EXPECT_NE(images.error().Text().find("cannot connect to the Docker daemon at unix://"),
            std::string::npos)
      << images.error().Text();

  // This address has no host, so the factory itself fails, unlike the well-formed path above that
  // fails only on first use.
  ScopedEnv bad("DOCKER_HOST", "tcp://");
  auto invalid = NewContainerDaemonDocker();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(GetMessage(invalid.error()), "to connect to the Docker daemon");
}

TEST_F(RuntimeTest, ContainerdImportPullAndList) {
  auto ctd = NewContainerDaemonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  testing::WriteDockerArchive(Path("c1.tar"), "example.com/team/ctd:v1", "containerd import c1");
  auto out = (*ctd)->ImportDockerArchiveImage(Path("c1.tar"));
  ASSERT_TRUE(out) << out.error().Text();
  // Only the start is compared, because the digest that follows depends on the image's content.
  EXPECT_TRUE(out->starts_with("unpacking example.com/team/ctd:v1 (sha256:")) << *out;

  // containerd is a separate image store from Docker's point of view, so the pull is checked here
  // on its own, against the tag pushed by the suite setup.
  auto pulled =
      (*ctd)->PullImage(Ref("team/app:v1"), RegistryAuth{kRegistryUser, kRegistryPassword});
  ASSERT_TRUE(pulled) << pulled.error().Text();

  auto images = (*ctd)->GetImages();
  ASSERT_TRUE(images) << images.error().Text();
  auto names = Names(*images);
  EXPECT_TRUE(names.count("example.com/team/ctd:v1")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count(Ref("team/app:v1"))) << ::testing::PrintToString(names);

  // The same junk that docker load reports inside its stream makes this call fail outright, with
  // ctr's stderr quoted in the error.
  testing::WriteFile(Path("c-junk.tar"), std::string(2048, 'j'));
  auto junk = (*ctd)->ImportDockerArchiveImage(Path("c-junk.tar"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(GetMessage(junk.error()), "failed to import an image file");
  EXPECT_NE(junk.error().Text().find("stderr: ctr: "), std::string::npos) << junk.error().Text();
}

TEST_F(RuntimeTest, ContainerdPullFailuresKeepThePasswordOut) {
  auto ctd = NewContainerDaemonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  struct Case {
    const char* name;
    std::optional<RegistryAuth> auth;
    std::string text;
  };
  // The registry answers 401 both to a bad password and to none, so the expected text is the same.
  const Case cases[] = {
      {"wrong password", RegistryAuth{kRegistryUser, "wrong-secret"}, "401 Unauthorized"},
      {"no credentials", std::nullopt, "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the empty log checked below is that of this pull alone.
    LogCapture log;
    auto out = (*ctd)->PullImage(Ref("team/app:v1"), c.auth);
    ASSERT_FALSE(out);
    EXPECT_EQ(GetMessage(out.error()), "failed to import an image");
    EXPECT_NE(out.error().Text().find(c.text), std::string::npos) << out.error().Text();
    // ctr takes the password as part of its --user argument, so an error quoting the command line
    // would reveal it.
    EXPECT_EQ(out.error().Text().find("wrong-secret"), std::string::npos);
    EXPECT_EQ(log.text, "");
  }

  // Through RunCommand the failure is logged, with the key masked.
  LogCapture log;
  // The same kind of command run directly: here a log entry is expected, in which everything after
  // "testuser:" is replaced by ***.
  auto ran = RunCommand({{"ctr", "--namespace=k8s.io", "images", "pull", Ref("team/app:v1"),
                          "--user=" + std::string(kRegistryUser) + ":wrong-secret"}});
  ASSERT_FALSE(ran);
  EXPECT_NE(log.text.find("Command: [ctr --namespace=k8s.io images pull " + Ref("team/app:v1") +
                          " --user=testuser:***]"),
            std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find("401 Unauthorized"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("wrong-secret"), std::string::npos) << log.text;
  // The returned error has to leave the password out too, not just the log.
  EXPECT_EQ(ran.error().Text().find("wrong-secret"), std::string::npos) << ran.error().Text();
}

TEST_F(RuntimeTest, ContainerdTagReplacesTheTarget) {
  auto ctd = NewContainerDaemonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  // Different texts give the two images different digests, so equal digests further down prove
  // that b:1 was moved.
  testing::WriteDockerArchive(Path("t1.tar"), "example.com/tag/a:1", "containerd tag a");
  testing::WriteDockerArchive(Path("t2.tar"), "example.com/tag/b:1", "containerd tag b");
  ASSERT_TRUE((*ctd)->ImportDockerArchiveImage(Path("t1.tar")));
  ASSERT_TRUE((*ctd)->ImportDockerArchiveImage(Path("t2.tar")));

  LogCapture log;
  // A new target, then an existing one: ctr alone would refuse the second ("already exists").
  ASSERT_TRUE((*ctd)->TagImage("example.com/tag/a:1", "example.com/tag/new:1"));
  auto replaced = (*ctd)->TagImage("example.com/tag/a:1", "example.com/tag/b:1");
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // Source and target are the same name. Removing the target first would take away the very name
  // to be copied, so this is a case of its own.
  ASSERT_TRUE((*ctd)->TagImage("example.com/tag/a:1", "example.com/tag/a:1"));
  EXPECT_EQ(log.text, "");  // ctr removes a missing name without complaint

  auto list = testing::RunProcess({"ctr", "--namespace=k8s.io", "images", "list"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  // Finds a name in the table ctr prints. The newline before and the space after it demand a whole
  // first column, so a:1 matches neither a:10 nor the end of a longer name. The 71 characters are
  // "sha256:" (7) and 64 hex digits.
  auto digest_of = [&list](const std::string& name) {
    size_t at = list.out.find("\n" + name + " ");
    if (at == std::string::npos) return std::string("missing");
    size_t sha = list.out.find("sha256:", at);
    return list.out.substr(sha, 71);
  };
  // b:1 had an image of its own before, new:1 did not exist; both must now point at the image of
  // a:1.
  EXPECT_EQ(digest_of("example.com/tag/b:1"), digest_of("example.com/tag/a:1")) << list.out;
  EXPECT_EQ(digest_of("example.com/tag/new:1"), digest_of("example.com/tag/a:1")) << list.out;

  // A source that does not exist is an error, with ctr's message passed on, unlike a target that
  // does not exist.
  auto missing = (*ctd)->TagImage("example.com/tag/nosuch:1", "example.com/tag/x:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(GetMessage(missing.error()), "failed to tag an image");
  EXPECT_NE(
      missing.error().Text().find("stderr: ctr: image \"example.com/tag/nosuch:1\": not found"),
      std::string::npos)
      << missing.error().Text();
}

TEST_F(RuntimeTest, ContainerdFailedRemoveIsLoggedAndTheTagStillHappens) {
  // A ctr whose remove fails and which hands everything else to the real one.
  std::string real = ResolveProgramPath("ctr");
  ASSERT_TRUE(real.starts_with("/")) << real;
  // In "ctr --namespace=k8s.io images remove NAME" the third argument is "remove", which is what
  // $3 tests. Other calls, such as import and list, reach the real program through exec with their
  // arguments unchanged.
  testing::WriteFile(Path("fakebin/ctr"),
                     "#!/bin/sh\nif [ \"$3\" = remove ]; then echo 'ctr: remove refused' >&2; "
                     "exit 1; fi\nexec " +
                         real + " \"$@\"\n");
  // Without the execute permission the PATH search would not accept the script.
  std::filesystem::permissions(Path("fakebin/ctr"), std::filesystem::perms::owner_all);
  // The script's directory comes first so that it wins, and the old PATH stays behind it for other
  // programs.
  ScopedEnv path("PATH", Path("fakebin") + ":" + std::getenv("PATH"));

  auto ctd = NewContainerDaemonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  testing::WriteDockerArchive(Path("r1.tar"), "example.com/rm/a:1", "containerd failed remove");
  ASSERT_TRUE((*ctd)->ImportDockerArchiveImage(Path("r1.tar")));
  LogCapture log;
  auto tagged = (*ctd)->TagImage("example.com/rm/a:1", "example.com/rm/b:1");
  ASSERT_TRUE(tagged) << tagged.error().Text();
  // The first 20 characters of the log are skipped and the rest must match exactly, so nothing
  // else may be logged. A log shorter than that would make substr throw.
  EXPECT_EQ(log.text.substr(20),
            "Failed to remove tag. Error: exit status 1. Stderr: ctr: remove refused\n");
  // The target is new, so the refused remove did no harm, and the name must be there.
  auto images = (*ctd)->GetImages();
  ASSERT_TRUE(images);
  EXPECT_TRUE(Names(*images).count("example.com/rm/b:1"));
}

TEST_F(RuntimeTest, ContainerdWithoutCtrFailsToConnect) {
  // PATH names just one directory, in which there is no ctr.
  ScopedEnv path("PATH", Path("empty-bin"));
  LogCapture log;
  // Unlike the Docker factory, this one already runs a command, "ctr --version", so a missing
  // program shows up at creation and not on first use.
  auto ctd = NewContainerDaemonContainerd();
  ASSERT_FALSE(ctd);
  EXPECT_EQ(GetMessage(ctd.error()), "failed to connect to the containerd daemon");
  // GetMessages lists the chain from the outermost message inwards.
  EXPECT_EQ(GetMessages(ctd.error()),
            (std::vector<std::string>{"failed to connect to the containerd daemon",
                                      "failed to execute a system command"}));
  EXPECT_NE(ctd.error().Text().find("(cmd: ctr; stderr: ): exec: \"ctr\": executable file not "
                                    "found in $PATH"),
            std::string::npos)
      << ctd.error().Text();
  EXPECT_NE(log.text.find("Failed to execute a command.\nCommand: [ctr --version]\n"),
            std::string::npos)
      << log.text;
}

// An OCI layout holding the images of the given docker-archives (skopeo converts them), one
// per name; a single image gets no name.
std::string MakeOciLayout(const std::string& dir, const std::vector<std::string>& archives) {
  for (size_t i = 0; i < archives.size(); ++i) {
    // Two archives give oci:DIR:img0 and oci:DIR:img1 in one layout; a single one gives plain
    // oci:DIR.
    std::string dest = "oci:" + dir + (archives.size() > 1 ? ":img" + std::to_string(i) : "");
    auto r = testing::RunProcess(
        {"skopeo", "--insecure-policy", "copy", "-q", "docker-archive:" + archives[i], dest});
    // Stops at the first failure and returns its text; an empty string means success, which
    // callers compare against.
    if (r.exit_status != 0) return "skopeo: " + r.error + r.err;
  }
  return "";
}

// Points the signature policy at a file of our own through HOME.
void WritePolicy(const std::string& home, const std::string& default_requirement) {
  // With "reject" the file reads {"default":[{"type":"reject"}]}. A second call for the same home
  // overwrites the first, which is how a test switches policy.
  testing::WriteFile(home + "/.config/containers/policy.json",
                     R"({"default":[{"type":")" + default_requirement + R"("}]})");
}

TEST_F(RuntimeTest, ImportOciImageIntoBothRuntimes) {
  const std::string home = Path("oci-home"), tmp = Path("oci-tmp");
  WritePolicy(home, "insecureAcceptAnything");
  std::filesystem::create_directories(tmp);
  // Both are set before any import: HOME leads to the policy, and TMPDIR to a directory of this
  // test's own, so that leftovers can be found by checking that it is empty.
  ScopedEnv home_env("HOME", home), tmp_env("TMPDIR", tmp);
  testing::WriteDockerArchive(Path("oci-src.tar"), "", "oci import one");
  testing::WriteDockerArchive(Path("oci-src2.tar"), "", "oci import two");
  ASSERT_EQ(MakeOciLayout(Path("oci-one"), {Path("oci-src.tar")}), "");
  // The second layout holds two images, so its path alone does not say which one to import.
  ASSERT_EQ(MakeOciLayout(Path("oci-two"), {Path("oci-src.tar"), Path("oci-src2.tar")}), "");

  auto docker = NewContainerDaemonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  auto containerd = NewContainerDaemonContainerd();
  ASSERT_TRUE(containerd) << containerd.error().Text();
  // The same steps run on both backends. Only the message for a bad tag differs, since one copies
  // to the Docker daemon and the other to a docker archive first.
  struct Backend {
    ContainerDaemon* daemon;
    std::string tag;
    std::string bad_tag_message;
  };
  for (const Backend& b :
       {Backend{docker->get(), "example.com/oci/docker:1.0", "invalid destination docker tag"},
        Backend{containerd->get(), "example.com/oci/containerd:1.0",
                "invalid destination docker archive"}}) {
    SCOPED_TRACE(b.tag);
    auto out = b.daemon->ImportOciImage(Path("oci-one"), b.tag);
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_NE(out->find("Writing manifest to image destination"), std::string::npos) << *out;
    auto images = b.daemon->GetImages();
    ASSERT_TRUE(images) << images.error().Text();
    EXPECT_TRUE(Names(*images).count(b.tag)) << ::testing::PrintToString(Names(*images));

    auto two = b.daemon->ImportOciImage(Path("oci-two"), b.tag);
    ASSERT_FALSE(two);
    // back() is the innermost message. It is the same for both backends, while the outer ones
    // differ.
    EXPECT_TRUE(GetMessages(two.error()).back() == "failed to copy a container image")
        << two.error().Text();
    EXPECT_NE(two.error().Text().find("more than one image"), std::string::npos)
        << two.error().Text();

    // Repository names must be lower case, so this tag is refused although the layout is good.
    auto bad_tag = b.daemon->ImportOciImage(Path("oci-one"), "Upper/Case:1");
    ASSERT_FALSE(bad_tag);
    EXPECT_EQ(GetMessage(bad_tag.error()), b.bad_tag_message);
    EXPECT_NE(bad_tag.error().Text().find("Upper/Case:1"), std::string::npos);
  }
  // The containerd variant says where the copy failed, and leaves no archive behind.
  auto two = (*containerd)->ImportOciImage(Path("oci-two"), "example.com/oci/x:1");
  ASSERT_FALSE(two);
  EXPECT_EQ(GetMessage(two.error()), "failed to copy to a docker archive");
  // The directory has served each import so far, so this covers the successful ones as well as the
  // failed.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // The daemon objects stay the same, so the refusals below show that the policy is read at each
  // import and not once at creation.
  WritePolicy(home, "reject");
  // The casts give both pointers one type, which the braced list needs for its element type to be
  // deduced.
  for (ContainerDaemon* d : {static_cast<ContainerDaemon*>(docker->get()),
                             static_cast<ContainerDaemon*>(containerd->get())}) {
    auto refused = d->ImportOciImage(Path("oci-one"), "example.com/oci/refused:1");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Text().find("rejected by policy"), std::string::npos)
        << refused.error().Text();
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// zarn-package load: verified like the service, then into the runtime the setting names.
TEST_F(RuntimeTest, ZarnPackageLoad) {
  std::string program = testing::BinaryPath("bin/zarn-package");
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  const auto& pki = testing::SharedTestPki();
  const std::string home = Path("load-home"), tmp = Path("load-tmp");
  WritePolicy(home, "insecureAcceptAnything");
  std::filesystem::create_directories(tmp);
  // The signer's certificate leads through the intermediate to root. other-root is a valid
  // certificate too, but this package does not chain to it.
  testing::WriteFile(Path("load/root.pem"), pki.root.cert_pem);
  testing::WriteFile(Path("load/other-root.pem"), pki.other_root.cert_pem);
  testing::WriteFile(Path("load/cert.pem"), pki.signer.cert_pem);
  testing::WriteFile(Path("load/key.pem"), pki.signer.key_pem);
  testing::WriteFile(Path("load/bundle.crt"), pki.intermediate.cert_pem);
  testing::WriteDockerArchive(Path("load/src.tar"), "", "zarn-package load");
  ASSERT_EQ(MakeOciLayout(Path("load/app"), {Path("load/src.tar")}), "");
  // The --image value joins the layout directory and the name the image will have, separated by
  // "=".
  auto created = testing::RunProcess({program, "create", "--cert", Path("load/cert.pem"), "--key",
                                      Path("load/key.pem"), "--bundle", Path("load/bundle.crt"),
                                      "--image", Path("load/app") + "=example.com/pkg/app:2", "-o",
                                      Path("load/pkg.tar")});
  ASSERT_EQ(created.exit_status, 0) << created.err;

  auto docker = NewContainerDaemonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  auto containerd = NewContainerDaemonContainerd();
  ASSERT_TRUE(containerd) << containerd.error().Text();
  // The same package goes into each runtime in turn, and the image is then looked up through that
  // runtime's own client, not taken from the program's output.
  for (const auto& [runtime, daemon] : std::vector<std::pair<std::string, ContainerDaemon*>>{
           {"docker", docker->get()}, {"containerd", containerd->get()}}) {
    SCOPED_TRACE(runtime);
    auto r = testing::RunProcess(
        {program, "load", Path("load/pkg.tar"), "--roots", Path("load/root.pem")},
        {.env = {"ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME=" + runtime, "HOME=" + home,
                 "TMPDIR=" + tmp}});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // Compared in full: the line about verification comes before the one about loading.
    EXPECT_EQ(r.out, "verified " + Path("load/pkg.tar") + "\nloaded example.com/pkg/app:2\n");
    auto images = daemon->GetImages();
    ASSERT_TRUE(images) << images.error().Text();
    EXPECT_TRUE(Names(*images).count("example.com/pkg/app:2"))
        << ::testing::PrintToString(Names(*images));
    // The unpacked package and any archive made on the way must be gone once the program ends.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
  // Nothing is loaded from a package that does not verify, or into a runtime the service does
  // not know.
  for (const auto& [env, message] : std::vector<std::pair<std::string, std::string>>{
           {"ZARN_DEPLOYMENT_ROOT_CERT=" + Path("load/other-root.pem"),
            "package certificate is not trusted"},
           {"ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME=podman", "unknown container runtime"}}) {
    auto r =
        testing::RunProcess({program, "load", Path("load/pkg.tar")},
                            {.env = {env, "HOME=" + home, "TMPDIR=" + tmp,
                                     env.starts_with("ZARN_DEPLOYMENT_ROOT_CERT")
                                         ? "ZARN_DEPLOYMENT_SERVICE_CONTAINER_RUNTIME=docker"
                                         : "ZARN_DEPLOYMENT_ROOT_CERT=" + Path("load/root.pem")}});
    EXPECT_EQ(r.exit_status, 1) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zarn::deployment
