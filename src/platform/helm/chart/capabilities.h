#pragma once

// .Capabilities: what templates learn about the cluster and the Helm that renders them.
//
// Without a cluster (helm template, client-side dry runs) Helm uses its defaults: the released
// 3.16.1 binary reports Kubernetes v1.31.0 (major and minor as link-time strings), the group
// versions of the Kubernetes client library's built-in scheme plus apiextensions v1beta1 and v1
// (no kinds), and its own build information. --kube-version replaces the Kubernetes version and
// --api-versions appends entries.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::helm {

struct KubeVersion {
  std::string version;  // "v1.31.0"
  std::string major;    // "1"
  std::string minor;    // "31"
};

// Helm's build information (.Capabilities.HelmVersion).
struct HelmBuildInfo {
  std::string version;
  std::string git_commit;
  std::string git_tree_state;
  std::string go_version;
};

struct Capabilities {
  KubeVersion kube_version;
  std::vector<std::string> api_versions;  // in order; Has() matches whole entries
  HelmBuildInfo helm_version;

  bool HasAPIVersion(std::string_view api_version) const;
};

// The client-only defaults of the Helm 3.16.1 release binary (55 API versions).
Capabilities DefaultCapabilities();
// The released Helm's build information.
HelmBuildInfo DefaultHelmVersion();
// The default group versions, in the scheme's registration order.
const std::vector<std::string>& DefaultAPIVersions();

// Helm's ParseKubeVersion: a lenient semantic version ("1.29", "v1.29.4-eks") as
// {"v" + normalised version, major, minor}. Errors are the version parser's
// ("Invalid Semantic Version").
[[nodiscard]] Result<KubeVersion> ParseKubeVersion(std::string_view text);

// The capabilities with the overrides of `helm template`/`install`: a --kube-version text (empty:
// keep) and --api-versions entries appended. A bad version fails with
// "invalid kube version 'TEXT': <parser error>".
[[nodiscard]] Result<Capabilities> WithOverrides(Capabilities caps, std::string_view kube_version,
                                                 const std::vector<std::string>& api_versions);

// The template object .Capabilities: Go's *chartutil.Capabilities with KubeVersion (fields
// Version, Major, Minor; methods String and GitVersion; prints as its version), APIVersions
// (a list of strings of the named type chartutil.VersionSet, with method Has) and HelmVersion
// (fields Version, GitCommit, GitTreeState, GoVersion), with the JSON forms toYaml and toJson
// write.
value::Value CapabilitiesObject(const Capabilities& caps);

}  // namespace zarn::helm
