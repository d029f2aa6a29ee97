#include "platform/kube/kubeconfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/golang/base64.h"
#include "platform/golang/strings.h"
#include "platform/json/unmarshal.h"
#include "platform/value/value.h"
#include "platform/yaml/yaml.h"

namespace zarn::kube {

namespace {

namespace fs = std::filesystem;
using value::Kind;
using value::Value;

// Field readers with encoding/json's type errors, so that a file kubectl refuses is refused here
// with the same words (an unquoted `y` is a bool in YAML 1.1).
class Fields {
 public:
  Fields(const Value& v, std::string struct_name, std::string path)
      : struct_(std::move(struct_name)), path_(std::move(path)) {
    if (v.kind() == Kind::kMap) map_ = v.AsMap().get();
  }

  const Value* Find(const std::string& key) const {
    if (map_ == nullptr) return nullptr;
    auto it = map_->items.find(key);
    if (it == map_->items.end() || it->second.IsNil()) return nullptr;
    return &it->second;
  }

  Result<std::string> Str(const std::string& key) const {
    const Value* v = Find(key);
    if (v == nullptr) return std::string();
    if (v->kind() != Kind::kString) return std::unexpected(TypeError(*v, key, "string"));
    return v->AsString();
  }

  Result<bool> Bool(const std::string& key) const {
    const Value* v = Find(key);
    if (v == nullptr) return false;
    if (v->kind() != Kind::kBool) return std::unexpected(TypeError(*v, key, "bool"));
    return v->AsBool();
  }

  // A []byte field: base64 text in the file.
  Result<std::string> Bytes(const std::string& key) const {
    ZARN_ASSIGN_OR_RETURN(std::string text, Str(key));
    if (text.empty()) return text;
    auto decoded = golang::Base64Decode(text);
    if (!decoded) {
      return std::unexpected(
          Errorf("json: cannot decode {} of {}: {}", key, path_, decoded.error().Text()));
    }
    return *decoded;
  }

  Result<std::vector<Value>> List(const std::string& key) const {
    const Value* v = Find(key);
    if (v == nullptr) return std::vector<Value>{};
    if (v->kind() != Kind::kList) return std::unexpected(TypeError(*v, key, "[]v1.Named"));
    return v->AsList()->items;
  }

  Error TypeError(const Value& v, const std::string& key, const char* go_type) const {
    std::string field = path_.empty() ? key : path_ + "." + key;
    return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                  json::TypeName(v), struct_, field, go_type);
  }

 private:
  const value::MapData* map_ = nullptr;
  std::string struct_;
  std::string path_;
};

std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || fs::path(path).is_absolute() || dir.empty()) return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

Result<KubeCluster> ReadCluster(const Fields& f, const std::string& dir) {
  KubeCluster c;
  ZARN_ASSIGN_OR_RETURN(c.server, f.Str("server"));
  ZARN_ASSIGN_OR_RETURN(c.tls_server_name, f.Str("tls-server-name"));
  ZARN_ASSIGN_OR_RETURN(c.insecure_skip_tls_verify, f.Bool("insecure-skip-tls-verify"));
  ZARN_ASSIGN_OR_RETURN(std::string ca, f.Str("certificate-authority"));
  c.certificate_authority = Resolve(ca, dir);
  ZARN_ASSIGN_OR_RETURN(c.certificate_authority_data, f.Bytes("certificate-authority-data"));
  ZARN_ASSIGN_OR_RETURN(c.proxy_url, f.Str("proxy-url"));
  return c;
}

Result<KubeUser> ReadUser(const Fields& f, const std::string& dir) {
  KubeUser u;
  ZARN_ASSIGN_OR_RETURN(std::string cert, f.Str("client-certificate"));
  u.client_certificate = Resolve(cert, dir);
  ZARN_ASSIGN_OR_RETURN(u.client_certificate_data, f.Bytes("client-certificate-data"));
  ZARN_ASSIGN_OR_RETURN(std::string key, f.Str("client-key"));
  u.client_key = Resolve(key, dir);
  ZARN_ASSIGN_OR_RETURN(u.client_key_data, f.Bytes("client-key-data"));
  ZARN_ASSIGN_OR_RETURN(u.token, f.Str("token"));
  ZARN_ASSIGN_OR_RETURN(std::string token_file, f.Str("tokenFile"));
  u.token_file = Resolve(token_file, dir);
  ZARN_ASSIGN_OR_RETURN(u.username, f.Str("username"));
  ZARN_ASSIGN_OR_RETURN(u.password, f.Str("password"));
  u.has_exec = f.Find("exec") != nullptr;
  u.has_auth_provider = f.Find("auth-provider") != nullptr;
  return u;
}

Result<KubeContext> ReadContext(const Fields& f, const std::string& /*dir*/) {
  KubeContext c;
  ZARN_ASSIGN_OR_RETURN(c.cluster, f.Str("cluster"));
  ZARN_ASSIGN_OR_RETURN(c.user, f.Str("user"));
  ZARN_ASSIGN_OR_RETURN(c.namespace_name, f.Str("namespace"));
  return c;
}

// The entries {name: ..., <body>: {...}} of the named list `list` into `out`, read in order up to
// the first error; a repeated name keeps the first.
template <class T>
Result<void> ReadNamed(const Fields& top, const std::string& list, const char* named_struct,
                       const std::string& body, const char* body_struct, const std::string& dir,
                       Result<T> (*read)(const Fields&, const std::string&),
                       std::map<std::string, T>& out) {
  ZARN_ASSIGN_OR_RETURN(auto items, top.List(list));
  for (const Value& item : items) {
    Fields named(item, named_struct, list);
    ZARN_ASSIGN_OR_RETURN(std::string name, named.Str("name"));
    const Value* found = named.Find(body);
    ZARN_ASSIGN_OR_RETURN(
        T entry, read(Fields(found ? *found : Value(), body_struct, list + "." + body), dir));
    out.emplace(name, std::move(entry));
  }
  return {};
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::unexpected(Errorf("read {}: {}", path, std::strerror(errno)));
  return s.str();
}

bool IsDNSLabel(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && i != 0 && i + 1 != s.size())) return false;
  }
  return true;
}

Error Invalid(const std::vector<std::string>& errs) {
  if (errs.size() == 1) return Errorf("invalid configuration: {}", errs[0]);
  std::string joined;
  for (const auto& e : errs) joined += (joined.empty() ? "" : ", ") + e;
  return Errorf("invalid configuration: [{}]", joined);
}

std::string Env(const LoadOptions& o, const char* name) {
  const char* v = o.getenv ? o.getenv(name) : std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Result<KubeConfig> ParseKubeConfig(std::string_view text, const std::string& dir) {
  ZARN_ASSIGN_OR_RETURN(Value doc, yaml::Unmarshal(text, {.target = yaml::JSONTarget::kMap}));
  KubeConfig out;
  Fields top(doc, "Config", "");
  ZARN_ASSIGN_OR_RETURN(out.current_context, top.Str("current-context"));

  ZARN_TRY(ReadNamed(top, "clusters", "NamedCluster", "cluster", "Cluster", dir, ReadCluster,
                     out.clusters));
  ZARN_TRY(ReadNamed(top, "users", "NamedAuthInfo", "user", "AuthInfo", dir, ReadUser, out.users));
  ZARN_TRY(ReadNamed(top, "contexts", "NamedContext", "context", "Context", dir, ReadContext,
                     out.contexts));
  return out;
}

Result<KubeConfig> LoadKubeConfigFiles(const std::vector<std::string>& paths) {
  KubeConfig merged;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto text = ReadWhole(path);
    if (!text) {
      return std::unexpected(
          Errorf("error loading config file \"{}\": {}", path, text.error().Text()));
    }
    std::string dir = fs::absolute(path, ec).parent_path().string();
    auto one = ParseKubeConfig(*text, dir);
    if (!one) {
      return std::unexpected(
          Errorf("error loading config file \"{}\": {}", path, one.error().Text()));
    }
    if (merged.current_context.empty()) merged.current_context = one->current_context;
    merged.clusters.merge(one->clusters);
    merged.users.merge(one->users);
    merged.contexts.merge(one->contexts);
  }
  return merged;
}

std::vector<std::string> KubeConfigPaths(const LoadOptions& options) {
  if (!options.explicit_path.empty()) return {options.explicit_path};
  std::string list = Env(options, "KUBECONFIG");
  if (!list.empty()) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (std::string& p : golang::SplitN(list, ":", -1)) {
      if (!p.empty() && seen.insert(p).second) out.push_back(std::move(p));
    }
    return out;
  }
  std::string home = Env(options, "HOME");
  if (home.empty()) return {};
  return {(fs::path(home) / ".kube" / "config").string()};
}

Result<RestConfig> ConfigFromKubeConfig(const KubeConfig& config, const std::string& context,
                                        const std::string& namespace_override) {
  std::string ctx_name = context.empty() ? config.current_context : context;
  auto ctx_it = config.contexts.find(ctx_name);
  if (ctx_it == config.contexts.end()) {
    if (ctx_name.empty()) {
      return std::unexpected(
          PlainError("invalid configuration: no configuration has been provided, try setting "
                     "KUBERNETES_MASTER environment variable"));
    }
    return std::unexpected(Errorf("context \"{}\" does not exist", ctx_name));
  }
  const KubeContext& ctx = ctx_it->second;
  std::vector<std::string> errs;
  auto cl_it = config.clusters.find(ctx.cluster);
  auto us_it = config.users.find(ctx.user);
  if (cl_it == config.clusters.end()) {
    errs.push_back(
        fmt::format("cluster \"{}\" was not found for context \"{}\"", ctx.cluster, ctx_name));
  }
  if (us_it == config.users.end() && !ctx.user.empty()) {
    errs.push_back(fmt::format("user \"{}\" was not found for context \"{}\"", ctx.user, ctx_name));
  }
  std::string ns = namespace_override.empty() ? ctx.namespace_name : namespace_override;
  if (!ns.empty() && !IsDNSLabel(ns)) {
    errs.push_back(fmt::format(
        "namespace \"{}\" for context \"{}\" does not conform to the kubernetes DNS_LABEL rules",
        ns, ctx_name));
  }
  if (!errs.empty()) return std::unexpected(Invalid(errs));

  const KubeCluster& cl = cl_it->second;
  static const KubeUser kNoUser;
  const KubeUser& us = us_it == config.users.end() ? kNoUser : us_it->second;

  if (cl.server.empty()) {
    errs.push_back(fmt::format("no server found for cluster \"{}\"", ctx.cluster));
  }
  bool has_ca = !cl.certificate_authority.empty() || !cl.certificate_authority_data.empty();
  if (!cl.certificate_authority.empty() && !cl.certificate_authority_data.empty()) {
    errs.push_back(fmt::format(
        "certificate-authority-data and certificate-authority are both specified for {}. "
        "certificate-authority-data will override.",
        ctx.cluster));
  }
  if (has_ca && cl.insecure_skip_tls_verify) {
    errs.push_back("specifying a root certificates file with the insecure flag is not allowed");
  }
  std::vector<std::string> methods;
  if (!us.token.empty() || !us.token_file.empty()) methods.push_back("token");
  if (!us.username.empty() || !us.password.empty()) methods.push_back("basicAuth");
  if (methods.size() > 1) {
    errs.push_back(fmt::format(
        "more than one authentication method found for {}; found [{} {}], only one is allowed",
        ctx.user, methods[0], methods[1]));
  }
  bool has_cert = !us.client_certificate.empty() || !us.client_certificate_data.empty();
  bool has_key = !us.client_key.empty() || !us.client_key_data.empty();
  if (has_cert && !has_key) {
    errs.push_back(
        fmt::format("client-key-data or client-key must be specified for {} to use the clientCert "
                    "authentication method.",
                    ctx.user));
  }
  if (has_key && !has_cert) {
    errs.push_back(fmt::format(
        "client-cert-data or client-cert must be specified for {} to use the clientCert "
        "authentication method.",
        ctx.user));
  }
  if (!errs.empty()) return std::unexpected(Invalid(errs));
  if (us.has_exec || us.has_auth_provider) {
    return std::unexpected(
        Errorf("user \"{}\" uses {}, which this client does not run", ctx.user,
               us.has_exec ? "an exec credential plugin" : "an auth-provider plugin"));
  }

  RestConfig rc;
  rc.context = ctx_name;
  rc.user = ctx.user;
  rc.namespace_name = ns.empty() ? "default" : ns;
  rc.tls_server_name = cl.tls_server_name;
  rc.insecure_skip_tls_verify = cl.insecure_skip_tls_verify;
  rc.proxy_url = cl.proxy_url;
  rc.host = cl.server;
  bool tls_material = has_ca || cl.insecure_skip_tls_verify || has_cert;
  if (rc.host.find("://") == std::string::npos) {
    rc.host = (tls_material ? "https://" : "http://") + rc.host;
  }
  while (rc.host.size() > 1 && rc.host.back() == '/') rc.host.pop_back();

  auto load = [](const std::string& data, const std::string& file, const char* what,
                 std::string* out) -> Result<void> {
    if (!data.empty()) {
      *out = data;
      return {};
    }
    if (file.empty()) return {};
    auto text = ReadWhole(file);
    if (!text) {
      return std::unexpected(Errorf("unable to read {} file: {}", what, text.error().Text()));
    }
    *out = std::move(*text);
    return {};
  };
  ZARN_TRY(load(cl.certificate_authority_data, cl.certificate_authority, "certificate-authority",
                &rc.ca_pem));
  // Credentials travel only over TLS, as client-go sends them.
  if (rc.host.starts_with("https://")) {
    ZARN_TRY(load(us.client_certificate_data, us.client_certificate, "client-certificate",
                  &rc.client_cert_pem));
    ZARN_TRY(load(us.client_key_data, us.client_key, "client-key", &rc.client_key_pem));
    rc.bearer_token = us.token;
    rc.bearer_token_file = us.token_file;
    if (!rc.bearer_token_file.empty()) {
      auto token = ReadWhole(rc.bearer_token_file);
      if (!token) {
        return std::unexpected(Errorf("unable to read tokenFile: {}", token.error().Text()));
      }
    }
    rc.username = us.username;
    rc.password = us.password;
  }
  return rc;
}

bool InClusterPossible(const LoadOptions& options) {
  struct stat st {};
  std::string token = options.service_account_dir + "/token";
  return !Env(options, "KUBERNETES_SERVICE_HOST").empty() &&
         !Env(options, "KUBERNETES_SERVICE_PORT").empty() && stat(token.c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

Result<RestConfig> InClusterConfig(const LoadOptions& options) {
  std::string host = Env(options, "KUBERNETES_SERVICE_HOST");
  std::string port = Env(options, "KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return std::unexpected(
        PlainError("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                   "KUBERNETES_SERVICE_PORT must be defined"));
  }
  RestConfig rc;
  rc.in_cluster = true;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  rc.host = "https://" + host + ":" + port;
  rc.bearer_token_file = options.service_account_dir + "/token";
  auto token = ReadWhole(rc.bearer_token_file);
  if (!token) return std::unexpected(token.error());
  auto ca = ReadWhole(options.service_account_dir + "/ca.crt");
  if (!ca) return std::unexpected(ca.error());
  rc.ca_pem = std::move(*ca);
  rc.namespace_name = Env(options, "POD_NAMESPACE");
  if (rc.namespace_name.empty()) {
    auto ns = ReadWhole(options.service_account_dir + "/namespace");
    if (ns) rc.namespace_name = golang::TrimSpace(*ns);
  }
  if (rc.namespace_name.empty()) rc.namespace_name = "default";
  return rc;
}

Result<RestConfig> LoadRestConfig(const LoadOptions& options) {
  std::vector<std::string> paths = KubeConfigPaths(options);
  if (!options.explicit_path.empty()) {
    std::error_code ec;
    if (!fs::exists(options.explicit_path, ec)) {
      return std::unexpected(Errorf("stat {}: no such file or directory", options.explicit_path));
    }
  }
  ZARN_ASSIGN_OR_RETURN(KubeConfig config, LoadKubeConfigFiles(paths));
  std::string context = options.context;
  if (context.empty()) context = Env(options, "HELM_KUBECONTEXT");
  if (context.empty() && config.current_context.empty() && InClusterPossible(options)) {
    auto rc = InClusterConfig(options);
    if (rc && !options.namespace_override.empty()) rc->namespace_name = options.namespace_override;
    return rc;
  }
  return ConfigFromKubeConfig(config, context, options.namespace_override);
}

}  // namespace zarn::kube
