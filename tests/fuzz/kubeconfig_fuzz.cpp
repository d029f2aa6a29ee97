// Fuzzes the kubeconfig decoder and the configuration built from it. The input's first three
// lines are the context to use, the namespace override and a KUBECONFIG value (given to the file
// list through the options' getenv hook, so the process environment is never read); the rest is
// the kubeconfig text. Files the config names are kept inside an empty private folder, where they
// do not exist. Checks: a refusal says why and shows no credential; a configuration has a
// scheme, no trailing slash, a DNS-label namespace, and credentials only over https; the file
// list has no empty or repeated paths.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/kubeconfig.h"

namespace {

namespace fs = std::filesystem;
using zarn::kube::KubeConfig;

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string_view Line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

// An empty private folder, removed at exit.
struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "kubeconfig-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A named file outside `dir` (absolute, or relative with "..") becomes one inside it.
void Confine(std::string& file, const std::string& dir) {
  if (!file.empty() && !file.starts_with(dir + "/")) file = dir + "/outside";
  if (file.find("/..") != std::string::npos) file = dir + "/outside";
}

bool IsDNSLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The same config with every credential replaced by a marker text: the outcome must be the same,
// and a refusal must not quote a marker more often than the first refusal quoted the marker text
// (a name may hold it).
void RequireNoSecrets(KubeConfig cfg, const std::string& context, const std::string& ns,
                      const zarn::Result<zarn::kube::RestConfig>& first) {
  constexpr std::string_view kMarker = "<secret>";
  for (auto& [name, u] : cfg.users) {
    for (std::string* secret :
         {&u.token, &u.password, &u.client_key_data, &u.client_certificate_data}) {
      if (!secret->empty()) *secret = kMarker;
    }
  }
  auto rc = zarn::kube::ConfigFromKubeConfig(cfg, context, ns);
  Require(rc.has_value() == first.has_value());
  if (!rc) Require(Count(rc.error().Text(), kMarker) <= Count(first.error().Text(), kMarker));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  const std::string& dir = folder.path;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string context(Line(in));
  std::string ns(Line(in));
  std::string kubeconfig_env(Line(in));

  zarn::kube::LoadOptions options;
  options.getenv = [&](const char* name) -> const char* {
    if (std::string_view(name) == "KUBECONFIG") return kubeconfig_env.c_str();
    if (std::string_view(name) == "HOME") return dir.c_str();
    return nullptr;
  };
  options.service_account_dir = dir;
  std::set<std::string> seen;
  for (const std::string& p : zarn::kube::KubeConfigPaths(options)) {
    Require(!p.empty() && seen.insert(p).second);
  }
  Require(!zarn::kube::InClusterPossible(options));

  auto cfg = zarn::kube::ParseKubeConfig(in, dir);
  if (!cfg) {
    Require(!cfg.error().Text().empty());
    return 0;
  }
  for (auto& [name, c] : cfg->clusters) {
    Confine(c.certificate_authority, dir);
  }
  for (auto& [name, u] : cfg->users) {
    Confine(u.client_certificate, dir);
    Confine(u.client_key, dir);
    Confine(u.token_file, dir);
  }

  auto rc = zarn::kube::ConfigFromKubeConfig(*cfg, context, ns);
  RequireNoSecrets(*cfg, context, ns, rc);
  if (!rc) {
    Require(!rc.error().Text().empty());
    return 0;
  }
  Require(rc->host.find("://") != std::string::npos);
  Require(rc->host.size() == 1 || rc->host.back() != '/');
  Require(IsDNSLabel(rc->namespace_name));
  Require(rc->context == (context.empty() ? cfg->current_context : context));
  if (!rc->host.starts_with("https://")) {
    Require(rc->bearer_token.empty() && rc->bearer_token_file.empty() && rc->username.empty() &&
            rc->password.empty() && rc->client_cert_pem.empty() && rc->client_key_pem.empty());
  }
  return 0;
}
