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
#include "support/runtimes.h"
#include "support/source.h"

namespace zarn::deployment {
namespace {

using testing::kRegistryPassword;
using testing::kRegistryUser;

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) { text += line; });
  }
  ~LogCapture() { log::SetSink({}); }
  std::string text;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

std::set<std::string> Names(const std::vector<ContainerImageDaemon>& images) {
  std::set<std::string> names;
  for (const auto& i : images) names.insert(i.Name);
  return names;
}

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    containerd_ = new testing::Containerd(*dir_);
    registry_ = new testing::Registry(*dir_);
    dockerd_ = new testing::Dockerd(*dir_);
    start_error_ = containerd_->Start();
    if (start_error_.empty()) start_error_ = registry_->Start();
    if (start_error_.empty()) start_error_ = dockerd_->Start(*containerd_, registry_->host());
    if (!start_error_.empty()) return;
    setenv("DOCKER_HOST", dockerd_->host().c_str(), 1);
    setenv("CONTAINERD_ADDRESS", containerd_->socket().c_str(), 1);
    unsetenv("DOCKER_API_VERSION");
    unsetenv("DOCKER_CERT_PATH");
    // team/app:v1 and team/app:latest hold different images.
    for (const char* tag : {"v1", "latest"}) {
      std::string archive = *dir_ / (std::string("push-") + tag + ".tar");
      testing::WriteDockerArchive(archive, "", std::string("pushed ") + tag);
      start_error_ = testing::PushToRegistry(archive, registry_->host() + "/team/app:" + tag);
      if (!start_error_.empty()) return;
    }
  }
  static void TearDownTestSuite() {
    delete dockerd_;
    delete registry_;
    delete containerd_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(start_error_, ""); }

  static std::string Ref(const std::string& repo_tag) { return registry_->host() + "/" + repo_tag; }
  static std::string Path(const std::string& name) { return *dir_ / name; }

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
  auto docker = NewContainerDeamonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  testing::WriteDockerArchive(Path("d1.tar"), "example.com/team/app:v1", "docker import d1");
  auto out = (*docker)->ImportDockerArchiveImage(Path("d1.tar"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, R"({"stream":"Loaded image: example.com/team/app:v1\n"})");
  EXPECT_EQ((*docker)->Client.APIVersion(), "1.41");

  ASSERT_TRUE((*docker)->TagImage("example.com/team/app:v1", "example.com/team/app:v2"));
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
  EXPECT_EQ(GetMessage(missing.error()), "failed to tag an image");
  EXPECT_NE(missing.error().Text().find("No such image: nosuch/image:v9"), std::string::npos)
      << missing.error().Text();
}

TEST_F(RuntimeTest, DockerLoadOfABrokenArchiveIsReportedInsideTheStream) {
  auto docker = NewContainerDeamonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  testing::WriteFile(Path("junk.tar"), std::string(2048, 'j'));
  auto out = (*docker)->ImportDockerArchiveImage(Path("junk.tar"));
  ASSERT_TRUE(out) << out.error().Text();
  Error err = detectErrorMessage(*out);
  ASSERT_TRUE(err) << *out;
  EXPECT_NE(err.Text().find("Error processing tar file"), std::string::npos) << err.Text();
}

TEST_F(RuntimeTest, DockerPullWithAndWithoutCredentials) {
  auto docker = NewContainerDeamonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  RegistryAuth good{kRegistryUser, kRegistryPassword};

  auto pulled = (*docker)->PullImage(Ref("team/app:v1"), good);
  ASSERT_TRUE(pulled) << pulled.error().Text();
  EXPECT_NE(pulled->find("Downloaded newer image for " + Ref("team/app:v1")), std::string::npos)
      << *pulled;
  // No tag means "latest", never every tag of the repository.
  auto latest = (*docker)->PullImage(Ref("team/other-name-less"), good);
  ASSERT_FALSE(latest);
  EXPECT_NE(latest.error().Text().find("other-name-less:latest not found"), std::string::npos)
      << latest.error().Text();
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
    EXPECT_EQ(GetMessage(out.error()), "failed to initiate an image pull");
    EXPECT_NE(out.error().Text().find(c.text), std::string::npos) << out.error().Text();
  }
}

TEST_F(RuntimeTest, DockerPullOfACorruptLayerFailsInTheStream) {
  namespace fs = std::filesystem;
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
  testing::WriteDockerArchive(Path("corrupt.tar"), "", "a layer that will be corrupted");
  ASSERT_EQ(testing::PushToRegistry(Path("corrupt.tar"), Ref("team/corrupt:v1")), "");
  int corrupted = 0;
  for (const auto& file : blobs()) {
    if (before.count(file)) continue;
    std::string data = testing::ReadFile(file);
    if (data.starts_with("{")) continue;  // config and manifest stay intact
    testing::WriteFile(file, std::string(data.size(), 'x'));
    ++corrupted;
  }
  ASSERT_EQ(corrupted, 1);
  auto docker = NewContainerDeamonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();
  auto out =
      (*docker)->PullImage(Ref("team/corrupt:v1"), RegistryAuth{kRegistryUser, kRegistryPassword});
  ASSERT_FALSE(out);
  EXPECT_EQ(GetMessage(out.error()), "failed to pull an image");
  EXPECT_NE(out.error().Text().find("failed to pull an image: "), std::string::npos);
  EXPECT_EQ(out.error().Text().find("Error response from daemon"), std::string::npos)
      << out.error().Text();
}

TEST_F(RuntimeTest, DockerUnreachableDaemon) {
  ScopedEnv host("DOCKER_HOST", "unix://" + Path("nothing-here.sock"));
  auto docker = NewContainerDeamonDocker();
  ASSERT_TRUE(docker) << docker.error().Text();  // creating the client does not connect
  auto images = (*docker)->GetImages();
  ASSERT_FALSE(images);
  EXPECT_EQ(GetMessage(images.error()), "failed to get the container image list");
  EXPECT_NE(images.error().Text().find("cannot connect to the Docker daemon at unix://"),
            std::string::npos)
      << images.error().Text();

  ScopedEnv bad("DOCKER_HOST", "tcp://");
  auto invalid = NewContainerDeamonDocker();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(GetMessage(invalid.error()), "to connect to the Docker daemon");
}

TEST_F(RuntimeTest, ContainerdImportPullAndList) {
  auto ctd = NewContainerDeamonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  testing::WriteDockerArchive(Path("c1.tar"), "example.com/team/ctd:v1", "containerd import c1");
  auto out = (*ctd)->ImportDockerArchiveImage(Path("c1.tar"));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->starts_with("unpacking example.com/team/ctd:v1 (sha256:")) << *out;

  auto pulled =
      (*ctd)->PullImage(Ref("team/app:v1"), RegistryAuth{kRegistryUser, kRegistryPassword});
  ASSERT_TRUE(pulled) << pulled.error().Text();

  auto images = (*ctd)->GetImages();
  ASSERT_TRUE(images) << images.error().Text();
  auto names = Names(*images);
  EXPECT_TRUE(names.count("example.com/team/ctd:v1")) << ::testing::PrintToString(names);
  EXPECT_TRUE(names.count(Ref("team/app:v1"))) << ::testing::PrintToString(names);

  testing::WriteFile(Path("c-junk.tar"), std::string(2048, 'j'));
  auto junk = (*ctd)->ImportDockerArchiveImage(Path("c-junk.tar"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(GetMessage(junk.error()), "failed to import an image file");
  EXPECT_NE(junk.error().Text().find("stderr: ctr: "), std::string::npos) << junk.error().Text();
}

TEST_F(RuntimeTest, ContainerdPullFailuresKeepThePasswordOut) {
  auto ctd = NewContainerDeamonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  struct Case {
    const char* name;
    std::optional<RegistryAuth> auth;
    std::string text;
  };
  const Case cases[] = {
      {"wrong password", RegistryAuth{kRegistryUser, "wrong-secret"}, "401 Unauthorized"},
      {"no credentials", std::nullopt, "401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto out = (*ctd)->PullImage(Ref("team/app:v1"), c.auth);
    ASSERT_FALSE(out);
    EXPECT_EQ(GetMessage(out.error()), "failed to import an image");
    EXPECT_NE(out.error().Text().find(c.text), std::string::npos) << out.error().Text();
    EXPECT_EQ(out.error().Text().find("wrong-secret"), std::string::npos);
    EXPECT_EQ(log.text, "");
  }

  // Through RunCommand the failure is logged, with the key masked.
  LogCapture log;
  auto ran = RunCommand({{"ctr", "--namespace=k8s.io", "images", "pull", Ref("team/app:v1"),
                          "--user=" + std::string(kRegistryUser) + ":wrong-secret"}});
  ASSERT_FALSE(ran);
  EXPECT_NE(log.text.find("Command: [ctr --namespace=k8s.io images pull " + Ref("team/app:v1") +
                          " --user=testuser:***]"),
            std::string::npos)
      << log.text;
  EXPECT_NE(log.text.find("401 Unauthorized"), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("wrong-secret"), std::string::npos) << log.text;
  EXPECT_EQ(ran.error().Text().find("wrong-secret"), std::string::npos) << ran.error().Text();
}

TEST_F(RuntimeTest, ContainerdTagReplacesTheTarget) {
  auto ctd = NewContainerDeamonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  testing::WriteDockerArchive(Path("t1.tar"), "example.com/tag/a:1", "containerd tag a");
  testing::WriteDockerArchive(Path("t2.tar"), "example.com/tag/b:1", "containerd tag b");
  ASSERT_TRUE((*ctd)->ImportDockerArchiveImage(Path("t1.tar")));
  ASSERT_TRUE((*ctd)->ImportDockerArchiveImage(Path("t2.tar")));

  LogCapture log;
  // A new target, then an existing one: ctr alone would refuse the second ("already exists").
  ASSERT_TRUE((*ctd)->TagImage("example.com/tag/a:1", "example.com/tag/new:1"));
  auto replaced = (*ctd)->TagImage("example.com/tag/a:1", "example.com/tag/b:1");
  ASSERT_TRUE(replaced) << replaced.error().Text();
  ASSERT_TRUE((*ctd)->TagImage("example.com/tag/a:1", "example.com/tag/a:1"));
  EXPECT_EQ(log.text, "");  // ctr removes a missing name without complaint

  auto list = testing::RunProcess({"ctr", "--namespace=k8s.io", "images", "list"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  auto digest_of = [&list](const std::string& name) {
    size_t at = list.out.find("\n" + name + " ");
    if (at == std::string::npos) return std::string("missing");
    size_t sha = list.out.find("sha256:", at);
    return list.out.substr(sha, 71);
  };
  EXPECT_EQ(digest_of("example.com/tag/b:1"), digest_of("example.com/tag/a:1")) << list.out;
  EXPECT_EQ(digest_of("example.com/tag/new:1"), digest_of("example.com/tag/a:1")) << list.out;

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
  testing::WriteFile(Path("fakebin/ctr"),
                     "#!/bin/sh\nif [ \"$3\" = remove ]; then echo 'ctr: remove refused' >&2; "
                     "exit 1; fi\nexec " +
                         real + " \"$@\"\n");
  std::filesystem::permissions(Path("fakebin/ctr"), std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", Path("fakebin") + ":" + std::getenv("PATH"));

  auto ctd = NewContainerDeamonContainerd();
  ASSERT_TRUE(ctd) << ctd.error().Text();
  testing::WriteDockerArchive(Path("r1.tar"), "example.com/rm/a:1", "containerd failed remove");
  ASSERT_TRUE((*ctd)->ImportDockerArchiveImage(Path("r1.tar")));
  LogCapture log;
  auto tagged = (*ctd)->TagImage("example.com/rm/a:1", "example.com/rm/b:1");
  ASSERT_TRUE(tagged) << tagged.error().Text();
  EXPECT_EQ(log.text.substr(20),
            "Failed to remove tag. Error: exit status 1. Stderr: ctr: remove refused\n");
  auto images = (*ctd)->GetImages();
  ASSERT_TRUE(images);
  EXPECT_TRUE(Names(*images).count("example.com/rm/b:1"));
}

TEST_F(RuntimeTest, ContainerdWithoutCtrFailsToConnect) {
  ScopedEnv path("PATH", Path("empty-bin"));
  LogCapture log;
  auto ctd = NewContainerDeamonContainerd();
  ASSERT_FALSE(ctd);
  EXPECT_EQ(GetMessage(ctd.error()), "failed to connect to the containerd daemon");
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

}  // namespace
}  // namespace zarn::deployment
