#pragma once

// Container runtimes on loopback for integration tests, each in private folders under a test's
// TempDir and stopped by its process id when the object goes:
//   - Containerd: containerd with its own root, state and socket (CRI off); ctr reaches it with
//     CONTAINERD_ADDRESS=socket();
//   - Dockerd: dockerd on that containerd (vfs storage, no iptables, no bridge, own data-root,
//     exec-root, pidfile and unix socket), trusting the given registry as insecure;
//   - Registry: the distribution registry on a free 127.0.0.1 port with htpasswd basic auth
//     (bcrypt) for kRegistryUser / kRegistryPassword.
// Start() returns "" when the component answers, else why it did not start (with its log).

#include <string>

#include "support/fixture.h"
#include "support/process.h"

namespace zarn::testing {

inline constexpr char kRegistryUser[] = "testuser";
inline constexpr char kRegistryPassword[] = "testpass";

class Containerd {
 public:
  explicit Containerd(const TempDir& dir) : dir_(dir) {}
  std::string Start();
  std::string socket() const { return dir_ / "ctd/containerd.sock"; }

 private:
  const TempDir& dir_;
  ChildProcess child_;
};

class Registry {
 public:
  explicit Registry(const TempDir& dir);
  std::string Start();
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  const TempDir& dir_;
  int port_;
  ChildProcess child_;
};

class Dockerd {
 public:
  explicit Dockerd(const TempDir& dir) : dir_(dir) {}
  std::string Start(const Containerd& containerd, const std::string& insecure_registry);
  std::string socket() const { return dir_ / "dkr/docker.sock"; }
  std::string host() const { return "unix://" + socket(); }

 private:
  const TempDir& dir_;
  ChildProcess child_;
};

// A docker-archive with one image named `tag` (empty: no RepoTags) whose single uncompressed
// layer holds /hello.txt with `content` (use unique content: daemons skip layers they already
// hold). Written to `path`; the image id ("sha256:<config digest>") is returned.
std::string WriteDockerArchive(const std::string& path, const std::string& tag,
                               const std::string& content);

// Pushes a docker-archive to the registry as `ref` (host/repo:tag) with skopeo; "" or why not.
std::string PushToRegistry(const std::string& archive, const std::string& ref);

}  // namespace zarn::testing
