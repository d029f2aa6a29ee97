/*
 * Brings up containerd, a registry and dockerd for integration tests, and makes and pushes small
 * images for them. Each Start writes what its program needs under the TempDir, launches it through
 * a ChildProcess with a log file as standard error, and hands WaitReady a probe that asks the
 * service itself. Dockerd is given the socket of a Containerd, which should be started first and
 * outlive it. Errors come back as text, with an empty string for success.
 */
#include "support/runtimes.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/process.h"
#include "support/source.h"

namespace zarn::testing {
namespace {

// Polls `ready` every 50 ms for up to 20 s while the child runs.
std::string WaitReady(ChildProcess& child, const std::string& what,
                      const std::function<bool()>& ready) {
  // The deadline is checked between probes, so a slow probe can stretch the wait past 20 s. The
  // probe runs before the first look at the child.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    // A zero timeout just looks, so a program that rejects its configuration is reported at once
    // with its log instead of after 20 s.
    if (auto status = child.Wait(std::chrono::milliseconds(0))) {
      return what + " exited with status " + std::to_string(*status) + ": " + child.Stderr();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return what + " did not become ready in 20 s: " + child.Stderr();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // The high four bits come first: byte 0xAF gives "a" (10), then "f" (15). A SHA-256 digest has
    // 32 bytes, so the result has 64 characters.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string Containerd::Start() {
  std::string d = dir_ / "ctd";
  std::filesystem::create_directories(d);
  WriteFile(d + "/config.toml", "version = 2\nroot = \"" + d + "/root\"\nstate = \"" + d +
                                    "/state\"\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
                                    "[grpc]\n  address = \"" +
                                    socket() + "\"\n");
  if (!child_.Start({"containerd", "--config", d + "/config.toml"}, {.stderr_path = d + "/log"})) {
    return "cannot start containerd: " + child_.error();
  }
  return WaitReady(child_, "containerd", [this] {
    // ctr version also asks the daemon for its version, so it exits with 0 only when containerd
    // answers on the socket. The connect timeout keeps a probe of a missing daemon short.
    return RunProcess({"ctr", "--connect-timeout", "1s", "-a", socket(), "version"}).exit_status ==
           0;
  });
}

Registry::Registry(const TempDir& dir) : dir_(dir), port_(FreePort()) {}

std::string Registry::Start() {
  std::string d = dir_ / "reg";
  std::filesystem::create_directories(d);
  // -B selects bcrypt, -b takes the password from the command line and -n prints the entry, which
  // is then written to the file named in the configuration.
  auto hash = RunProcess({"htpasswd", "-Bbn", kRegistryUser, kRegistryPassword});
  if (hash.exit_status != 0) return "htpasswd failed: " + hash.error + hash.err;
  WriteFile(d + "/htpasswd", hash.out);
  WriteFile(d + "/config.yml", "version: 0.1\nstorage:\n  filesystem: {rootdirectory: " + d +
                                   "/data}\nhttp:\n  addr: " + host() +
                                   "\n  secret: test-secret\nauth:\n  htpasswd: {realm: "
                                   "test-realm, path: " +
                                   d + "/htpasswd}\n");
  if (!child_.Start({"docker-registry", "serve", d + "/config.yml"}, {.stderr_path = d + "/log"})) {
    return "cannot start docker-registry: " + child_.error();
  }
  std::string url = "http://" + host() + "/v2/";
  return WaitReady(child_, "docker-registry", [&url] {
    auto r = RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url});
    // The probe sends no credentials, so 401 is the wanted answer: it shows that the registry is
    // listening and that authentication is on. While nothing listens, curl prints 000.
    return r.out == "401";
  });
}

std::string Dockerd::Start(const Containerd& containerd, const std::string& insecure_registry) {
  std::string d = dir_ / "dkr";
  std::filesystem::create_directories(d);
  if (!child_.Start({"dockerd", "--data-root", d + "/data", "--exec-root", d + "/exec", "--pidfile",
                     d + "/dockerd.pid", "-H", host(), "--iptables=false", "--ip6tables=false",
                     "--bridge=none", "--storage-driver=vfs", "--containerd", containerd.socket(),
                     "--insecure-registry", insecure_registry},
                    {.stderr_path = d + "/log"})) {
    return "cannot start dockerd: " + child_.error();
  }
  return WaitReady(child_, "dockerd", [this] {
    // -f makes curl print no body on an HTTP error, so "OK" can only come from a successful ping.
    auto r = RunProcess({"curl", "-sf", "--unix-socket", socket(), "http://localhost/_ping"});
    return r.out == "OK";
  });
}

std::string WriteDockerArchive(const std::string& path, const std::string& tag,
                               const std::string& content) {
  // The layer is built as a tar file next to the archive, read back into memory and removed,
  // because its digest is needed before the archive can be written.
  std::string layer_path = path + ".layer";
  WriteTar(layer_path, {{"hello.txt", content}});
  std::string layer = ReadFile(layer_path);
  std::filesystem::remove(layer_path);
  // A diff id is the digest of the uncompressed layer tar. The layer is stored uncompressed, so
  // these same bytes serve for both.
  std::string diff_id = Sha256Hex(layer);
  std::string config =
      R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/hello"]},"rootfs":{"type":"layers","diff_ids":["sha256:)" +
      diff_id + R"("]}})";
  // The image id is the digest of the exact config bytes. New content changes the layer, then
  // diff_id, then the config and so the id.
  std::string config_hex = Sha256Hex(config);
  // The tag "app:1" becomes ["app:1"], and an empty tag becomes [].
  std::string tags = tag.empty() ? "[]" : "[\"" + tag + "\"]";
  std::string manifest = R"([{"Config":")" + config_hex + R"(.json","RepoTags":)" + tags +
                         R"(,"Layers":[")" + diff_id + R"(.tar"]}])";
  // The entry names must equal those in the manifest, which is how a reader finds the config and
  // the layer.
  WriteTar(
      path,
      {{diff_id + ".tar", layer}, {config_hex + ".json", config}, {"manifest.json", manifest}});
  return "sha256:" + config_hex;
}

std::string PushToRegistry(const std::string& archive, const std::string& ref) {
  auto r = RunProcess({"skopeo", "copy", "--dest-tls-verify=false", "--dest-creds",
                       std::string(kRegistryUser) + ":" + kRegistryPassword,
                       "docker-archive:" + archive, "docker://" + ref});
  // r.error is set when skopeo could not be started, and r.err holds what it printed when it ran
  // and failed.
  if (r.exit_status != 0) return "skopeo copy failed: " + r.error + r.err;
  return {};
}

}  // namespace zarn::testing
