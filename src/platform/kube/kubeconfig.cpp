/*
 * Builds a RestConfig, the settings for talking to one API server, from kubeconfig files or from a
 * pod's service account. LoadRestConfig drives it: KubeConfigPaths picks the files,
 * LoadKubeConfigFiles parses and merges them, and ConfigFromKubeConfig follows the chosen context
 * to its cluster and user, validates both and reads the files they name. If no context is selected
 * and the pod's environment and token are present, InClusterConfig supplies the settings instead.
 * Parsing runs on tables of json::Field that write through pointers into the structs, and relative
 * paths are resolved right after each decode.
 */
#include "platform/kube/kubeconfig.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/file.h"
#include "platform/golang/base64.h"
#include "platform/golang/strings.h"
#include "platform/json/decode_struct.h"
#include "platform/value/value.h"
#include "platform/yaml/yaml.h"

namespace zarn::kube {

namespace {

namespace fs = std::filesystem;
using value::Kind;
using value::Value;

// kubeconfig files are decoded as kubectl decodes them: encoding/json's rules and type errors with
// exact keys, so that a file kubectl refuses is refused here with the same words (an unquoted `y`
// is a bool in YAML 1.1).
const json::DecodeOptions kKubeConfigKeys{.keys = json::KeyMatch::kExact};

// A []byte field: base64 text in the file.
json::Field Bytes(std::string key, std::string* out) {
  // key and out are captured by value because the returned Field runs after this function's
  // parameters are gone. What out points to must live until the decode ends.
  return json::Custom(key, [key, out](const Value& v, const json::At& at) -> Result<void> {
    std::string text;
    ZARN_TRY(json::String(key, &text).decode(v, at));
    if (text.empty()) return {};
    auto decoded = golang::Base64Decode(text);
    if (!decoded) {
      // Named by the key and the path of the struct that holds it.
      std::string_view owner = std::string_view(at.place.path);
      // Cuts the key and the one separator before it off the path. The min keeps the count within
      // the view, as removing more than its size is undefined behaviour.
      owner.remove_suffix(std::min(owner.size(), key.size() + 1));
      return std::unexpected(
          Errorf("json: cannot decode {} of {}: {}", key, owner, decoded.error().Text()));
    }
    *out = std::move(*decoded);
    return {};
  });
}

// A field that is only looked at for being there (and not null).
json::Field Present(std::string key, bool* out) {
  // Records only whether a value exists: "exec: null" counts as absent. The content goes
  // unchecked, since ConfigFromKubeConfig refuses users with either plugin.
  return json::Custom(std::move(key), [out](const Value& v, const json::At&) -> Result<void> {
    *out = !v.IsNil();
    return {};
  });
}

// With dir "/home/u/.kube", "certs/../ca.pem" becomes "/home/u/.kube/ca.pem". An empty path has to
// stay empty, because later code takes that as "not set"; joined with dir it would name the
// directory.
std::string Resolve(const std::string& path, const std::string& dir) {
  if (path.empty() || fs::path(path).is_absolute() || dir.empty()) return path;
  return (fs::path(dir) / path).lexically_normal().string();
}

// Entries and bodies that are not mappings read as empty ones.
const Value& MappingOrNull(const Value& v) {
  static const Value kNull;
  return v.kind() == Kind::kMap ? v : kNull;
}

Result<KubeCluster> ReadCluster(const Value& v, const json::At& at, const std::string& dir) {
  KubeCluster c;
  std::string ca;
  ZARN_TRY(json::DecodeStruct(
      MappingOrNull(v),
      {"v1.Cluster",
       {json::String("server", &c.server), json::String("tls-server-name", &c.tls_server_name),
        json::Bool("insecure-skip-tls-verify", &c.insecure_skip_tls_verify),
        json::String("certificate-authority", &ca),
        Bytes("certificate-authority-data", &c.certificate_authority_data),
        json::String("proxy-url", &c.proxy_url)}},
      at));
  c.certificate_authority = Resolve(ca, dir);
  return c;
}

Result<KubeUser> ReadUser(const Value& v, const json::At& at, const std::string& dir) {
  KubeUser u;
  std::string cert, key, token_file;
  ZARN_TRY(json::DecodeStruct(
      MappingOrNull(v),
      {"v1.AuthInfo",
       {json::String("client-certificate", &cert),
        Bytes("client-certificate-data", &u.client_certificate_data),
        json::String("client-key", &key), Bytes("client-key-data", &u.client_key_data),
        json::String("token", &u.token), json::String("tokenFile", &token_file),
        json::String("username", &u.username), json::String("password", &u.password),
        Present("exec", &u.has_exec), Present("auth-provider", &u.has_auth_provider)}},
      at));
  u.client_certificate = Resolve(cert, dir);
  u.client_key = Resolve(key, dir);
  u.token_file = Resolve(token_file, dir);
  return u;
}

// dir is unused; it is there because NamedList takes a function pointer of one signature for all
// three readers.
Result<KubeContext> ReadContext(const Value& v, const json::At& at, const std::string& /*dir*/) {
  KubeContext c;
  ZARN_TRY(json::DecodeStruct(MappingOrNull(v),
                              {"v1.Context",
                               {json::String("cluster", &c.cluster), json::String("user", &c.user),
                                json::String("namespace", &c.namespace_name)}},
                              at));
  return c;
}

// The list `list` of entries {name: ..., <body>: {...}} into `out`, read in order up to the first
// error; a repeated name keeps the first.
template <class T>
json::Field NamedList(std::string list, std::string named_type, std::string body,
                      const std::string& dir,
                      Result<T> (*read)(const Value&, const json::At&, const std::string&),
                      std::map<std::string, T>* out) {
  // Captures by copy, as the closure runs after NamedList has returned. out is copied as a
  // pointer, so its map must still exist when DecodeStruct calls this.
  return json::Custom(list, [=](const Value& v, const json::At& at) -> Result<void> {
    if (v.IsNil()) return {};
    if (v.kind() != Kind::kList) return std::unexpected(at.TypeError(v, "[]v1.Named"));
    for (const Value& item : v.AsList()->items) {
      std::string name;
      // Created afresh for each item, so an item without a body is stored with default values and
      // not with those of the item before.
      T entry{};
      auto read_body = [&](const Value& b, const json::At& body_at) -> Result<void> {
        ZARN_ASSIGN_OR_RETURN(entry, read(b, body_at, dir));
        return {};
      };
      ZARN_TRY(json::DecodeStruct(
          MappingOrNull(item),
          {named_type, {json::String("name", &name), json::Custom(body, read_body)}}, at));
      out->emplace(name, std::move(entry));
    }
    return {};
  });
}

// kubeconfig files and the certificates, keys and tokens they name: a few MiB at most.
Result<std::string> ReadWhole(const std::string& path) {
  return base::ReadFile(path, 4 * base::kMiB);
}

// Lower-case letters, digits and inner dashes, 1 to 63 characters: "team-a" passes, while "Team",
// "-a" and "a-" fail.
bool IsDNSLabel(const std::string& s) {
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && i != 0 && i + 1 != s.size())) return false;
  }
  return true;
}

// One error is printed bare, several in brackets: {"a", "b"} gives "invalid configuration: [a,
// b]". Callers check that errs is not empty first.
Error Invalid(const std::vector<std::string>& errs) {
  if (errs.size() == 1) return Errorf("invalid configuration: {}", errs[0]);
  std::string joined;
  for (const auto& e : errs) joined += (joined.empty() ? "" : ", ") + e;
  return Errorf("invalid configuration: [{}]", joined);
}

// An unset variable and one set to the empty string look the same to callers. The null check is
// needed because building a std::string from a null pointer is undefined.
std::string Env(const LoadOptions& o, const char* name) {
  const char* v = o.getenv ? o.getenv(name) : std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Result<KubeConfig> ParseKubeConfig(std::string_view text, const std::string& dir) {
  ZARN_ASSIGN_OR_RETURN(Value doc, yaml::Unmarshal(text, {.target = yaml::JSONTarget::kMap}));
  KubeConfig out;
  ZARN_TRY(json::DecodeStruct(
      doc,
      {"v1.Config",
       {json::String("current-context", &out.current_context),
        NamedList<KubeCluster>("clusters", "v1.NamedCluster", "cluster", dir, ReadCluster,
                               &out.clusters),
        NamedList<KubeUser>("users", "v1.NamedAuthInfo", "user", dir, ReadUser, &out.users),
        NamedList<KubeContext>("contexts", "v1.NamedContext", "context", dir, ReadContext,
                               &out.contexts)}},
      json::At{.options = kKubeConfigKeys}));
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
    // Made absolute so that paths from a relative KUBECONFIG entry survive a change of working
    // directory: "conf/dev.yaml" loaded from /work gives the dir "/work/conf".
    std::string dir = fs::absolute(path, ec).parent_path().string();
    auto one = ParseKubeConfig(*text, dir);
    if (!one) {
      return std::unexpected(
          Errorf("error loading config file \"{}\": {}", path, one.error().Text()));
    }
    if (merged.current_context.empty()) merged.current_context = one->current_context;
    // std::map::merge moves over only the entries whose key merged lacks and leaves the rest in
    // one, so file order decides and the fields of equally named entries are never mixed.
    merged.clusters.merge(one->clusters);
    merged.users.merge(one->users);
    merged.contexts.merge(one->contexts);
  }
  return merged;
}

std::vector<std::string> KubeConfigPaths(const LoadOptions& options) {
  if (!options.explicit_path.empty()) return {options.explicit_path};
  std::string list = Env(options, "KUBECONFIG");
  // A non-empty KUBECONFIG ends the search even if it names nothing: ":" gives an empty list and
  // HOME is not consulted. "a:b::a" gives {a, b}, since empty parts and repeats are dropped.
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

// Works in two rounds. The first resolves names and collects the lookup errors; it must return
// before cl_it is dereferenced. The second validates the cluster and user it found, again
// collecting errors so that they are reported together. Files are read last, so a configuration
// that fails validation opens none of them.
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
  // A context may leave its user out, but a user it does name must exist.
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
  // Static so that the reference us stays valid; its empty fields read as no credentials.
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
  // token and tokenFile count as one method, so having both is accepted. The list can hold at most
  // two entries, which is why the message needs only indexes 0 and 1.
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

  // Inline data wins over a file path, and the file is then not opened. With neither, *out stays
  // empty and the load succeeds.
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
      // Read only to fail early on an unreadable file; the content is dropped and just the path is
      // handed on.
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
  // stat follows symbolic links, so a token path that links to a regular file passes.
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
    // The namespace falls back from POD_NAMESPACE to this file and then to "default", so an
    // unreadable file is no error here, unlike the token and the CA.
    auto ns = ReadWhole(options.service_account_dir + "/namespace");
    if (ns) rc.namespace_name = golang::TrimSpace(*ns);
  }
  if (rc.namespace_name.empty()) rc.namespace_name = "default";
  return rc;
}

Result<RestConfig> LoadRestConfig(const LoadOptions& options) {
  std::vector<std::string> paths = KubeConfigPaths(options);
  // LoadKubeConfigFiles skips missing files silently, so a missing explicit path must be caught
  // here.
  if (!options.explicit_path.empty()) {
    std::error_code ec;
    if (!fs::exists(options.explicit_path, ec)) {
      return std::unexpected(Errorf("stat {}: no such file or directory", options.explicit_path));
    }
  }
  ZARN_ASSIGN_OR_RETURN(KubeConfig config, LoadKubeConfigFiles(paths));
  std::string context = options.context;
  if (context.empty()) context = Env(options, "HELM_KUBECONTEXT");
  // A chosen context, even one that does not exist, goes on to ConfigFromKubeConfig and gets its
  // error there instead of silently using the pod's identity. Files that define clusters but no
  // current-context do not prevent the in-cluster configuration.
  if (context.empty() && config.current_context.empty() && InClusterPossible(options)) {
    auto rc = InClusterConfig(options);
    // InClusterConfig does not look at namespace_override, so it is applied here;
    // ConfigFromKubeConfig handles it itself.
    if (rc && !options.namespace_override.empty()) rc->namespace_name = options.namespace_override;
    return rc;
  }
  return ConfigFromKubeConfig(config, context, options.namespace_override);
}

}  // namespace zarn::kube
