#pragma once

// Where the client's connection settings come from: kubeconfig files (KUBECONFIG, a list merged
// first-file-wins, else ~/.kube/config, or one explicit file) or, when those give no usable
// context, the pod's service account (in-cluster), in the order client-go's deferred loader uses.
//
// Everything a request needs is read at load time: certificate and key files are loaded into
// memory (an unreadable file fails the load, naming the file), CA files too. Only a token file is
// kept as a path, because service-account tokens rotate: the transport re-reads it at most once a
// minute.
//
// Errors (plain, the texts kubectl prints):
//   - `context "x" does not exist`
//   - `invalid configuration: cluster "c" was not found for context "x"` (and the other
//     validation failures: missing user, no server, CA with insecure, token with basic auth,
//     certificate without key, a namespace that is not a DNS label);
//   - `user "u" uses an exec credential plugin, which this client does not run` (also for
//     auth-provider);
//   - `error loading config file "<path>": <reason>` for an unreadable or undecodable file;
//   - `invalid configuration: no configuration has been provided, ...` when nothing applies.
// No error text carries a token, password, key or certificate.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarn::kube {

// What a client needs to talk to one API server as one user.
struct RestConfig {
  std::string host;  // scheme://host[:port][/prefix], without a trailing slash
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string ca_pem;  // empty: the system trust store
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string bearer_token;
  std::string bearer_token_file;  // re-read by the transport; wins over bearer_token when set
  std::string username;
  std::string password;
  std::string proxy_url;

  std::string namespace_name = "default";  // the effective namespace
  std::string context;                     // the context used; empty in-cluster
  std::string user;                        // the kubeconfig user name, for messages
  bool in_cluster = false;
};

// One kubeconfig after loading: lists turned into maps keyed by name. Relative file paths are
// already resolved against the directory of the file that named them.
struct KubeCluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;
  std::string certificate_authority_data;  // decoded PEM
  std::string proxy_url;
};
struct KubeUser {
  std::string client_certificate;
  std::string client_certificate_data;  // decoded PEM
  std::string client_key;
  std::string client_key_data;  // decoded PEM
  std::string token;
  std::string token_file;
  std::string username;
  std::string password;
  bool has_exec = false;
  bool has_auth_provider = false;
};
struct KubeContext {
  std::string cluster;
  std::string user;
  std::string namespace_name;
};
struct KubeConfig {
  std::string current_context;
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeUser> users;
  std::map<std::string, KubeContext> contexts;
};

// Decodes one kubeconfig document (YAML or JSON). `dir` resolves relative paths.
[[nodiscard]] Result<KubeConfig> ParseKubeConfig(std::string_view text, const std::string& dir);

// Loads and merges files in order: the first file to set a map key or current-context wins, and
// an entry is taken whole. Missing files are skipped; unreadable or undecodable ones fail.
[[nodiscard]] Result<KubeConfig> LoadKubeConfigFiles(const std::vector<std::string>& paths);

using GetEnvFunc = std::function<const char*(const char*)>;

struct LoadOptions {
  GetEnvFunc getenv;               // defaults to the process environment
  std::string explicit_path;       // only this file, which must exist
  std::string context;             // overrides HELM_KUBECONTEXT and current-context
  std::string namespace_override;  // overrides the context's namespace
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
};

// The kubeconfig files the options select, in merge order.
std::vector<std::string> KubeConfigPaths(const LoadOptions& options);

// Builds the configuration of a kubeconfig and a context name (empty: current-context).
[[nodiscard]] Result<RestConfig> ConfigFromKubeConfig(const KubeConfig& config,
                                                      const std::string& context,
                                                      const std::string& namespace_override);

// True when KUBERNETES_SERVICE_HOST and _PORT are set and the token file is a regular file.
bool InClusterPossible(const LoadOptions& options);
// The service account's configuration: https://host:port, its token file, CA and namespace.
[[nodiscard]] Result<RestConfig> InClusterConfig(const LoadOptions& options);

// client-go's deferred loading: kubeconfig files with the context from the options,
// HELM_KUBECONTEXT or current-context; when no context is selected at all, in-cluster if
// possible.
[[nodiscard]] Result<RestConfig> LoadRestConfig(const LoadOptions& options = {});

}  // namespace zarn::kube
