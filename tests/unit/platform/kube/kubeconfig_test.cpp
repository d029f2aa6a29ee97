/*
 * Loads connection settings from kubeconfig files or from a pod's service account and compares
 * them with a one-line dump or an error text. Each case writes its files into a temporary
 * directory and supplies its own environment through LoadOptions, so the machine's real settings
 * play no part. The first test covers merging, path resolution, credentials and validation. The
 * others cover running inside a cluster, and the rule that a kubeconfig with a current context
 * goes first.
 */
#include "platform/kube/kubeconfig.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace zarn::kube {
namespace {

using testing::TempDir;
using testing::WriteFile;

// base64 of "CA-PEM", "CERT-PEM" and "KEY-PEM".
constexpr const char* kCAData = "Q0EtUEVN";
constexpr const char* kCertData = "Q0VSVC1QRU0=";
constexpr const char* kKeyData = "S0VZLVBFTQ==";

// Optional settings are printed when set, so an exact match also proves that nothing extra was
// loaded, such as a token or the insecure flag. For the token file just the last path part is
// printed, because the temporary directory differs from run to run.
std::string Dump(const RestConfig& c) {
  std::string out = "host=" + c.host + " ns=" + c.namespace_name + " ctx=" + c.context;
  if (!c.user.empty()) out += " user=" + c.user;
  if (!c.bearer_token.empty()) out += " token=" + c.bearer_token;
  if (!c.bearer_token_file.empty()) {
    out += " token-file=" + c.bearer_token_file.substr(c.bearer_token_file.rfind('/') + 1);
  }
  if (!c.username.empty()) out += " basic=" + c.username + ":" + c.password;
  if (!c.ca_pem.empty()) out += " ca=" + c.ca_pem;
  if (!c.client_cert_pem.empty()) out += " cert=" + c.client_cert_pem + "/" + c.client_key_pem;
  if (c.insecure_skip_tls_verify) out += " insecure";
  if (!c.proxy_url.empty()) out += " proxy=" + c.proxy_url;
  if (c.in_cluster) out += " in-cluster";
  return out;
}

struct Case {
  std::string name;
  std::map<std::string, std::string> files;  // relative to the temp dir
  std::vector<std::string> kubeconfig;       // KUBECONFIG entries; empty: HOME/.kube/config
  std::map<std::string, std::string> env;
  std::string want;  // the dump, or "error: <substring>"
};

// The contexts differ in one respect each: dev sets a namespace, nons does not, and http leads to
// a cluster without TLS. All three use the same token user.
const char* kOne = R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: local
  cluster:
    server: https://127.0.0.1:6443
    certificate-authority-data: Q0EtUEVN
- name: plain
  cluster:
    server: http://127.0.0.1:8080
contexts:
- name: dev
  context: {cluster: local, user: admin, namespace: team-a}
- name: nons
  context: {cluster: local, user: admin}
- name: http
  context: {cluster: plain, user: admin}
users:
- name: admin
  user:
    token: abc123
)";

// Shares the cluster name local with kOne but gives it another server and the insecure flag, so a
// merge that mixed the two entries would show in the dump. The cluster second has a server without
// a scheme and certificate paths relative to this file.
const char* kTwo = R"(apiVersion: v1
kind: Config
current-context: other
clusters:
- name: local
  cluster:
    server: https://10.0.0.1:6443
    insecure-skip-tls-verify: true
- name: second
  cluster:
    server: 10.0.0.2:6443
    certificate-authority: certs/ca.pem
contexts:
- name: other
  context: {cluster: second, user: certs}
users:
- name: certs
  user:
    client-certificate: certs/cert.pem
    client-key: certs/key.pem
)";

// Builds a file with one cluster c, one user u and one current context x. The cluster and user
// texts are pasted in as YAML lines, so they must be indented by four spaces and end in a newline.
// The context is a flow mapping on one line.
std::string Config(const std::string& cluster, const std::string& user,
                   const std::string& context = "{cluster: c, user: u}") {
  return "current-context: x\nclusters:\n- name: c\n  cluster:\n" + cluster +
         "contexts:\n- name: x\n  context: " + context + "\nusers:\n- name: u\n  user:\n" + user;
}

TEST(KubeConfigTest, LoadsAndMergesLikeClientGo) {
  std::vector<Case> cases = {
      {"single file, current context with namespace",
       {{"one", kOne}},
       {"one"},
       {},
       "host=https://127.0.0.1:6443 ns=team-a ctx=dev user=admin token=abc123 ca=CA-PEM"},
      {"first file wins current-context and a shared cluster name, taken whole",
       {{"one", kOne}, {"two", kTwo}},
       {"one", "two"},
       {},
       "host=https://127.0.0.1:6443 ns=team-a ctx=dev user=admin token=abc123 ca=CA-PEM"},
      {"later files add entries; relative paths resolve against their own file",
       {{"one", kOne},
        {"sub/two", kTwo},
        {"sub/certs/ca.pem", "CA2"},
        {"sub/certs/cert.pem", "C2"},
        {"sub/certs/key.pem", "K2"}},
       {"one", "sub/two"},
       {{"HELM_KUBECONTEXT", "other"}},
       "host=https://10.0.0.2:6443 ns=default ctx=other user=certs ca=CA2 cert=C2/K2"},
      {"missing files are skipped, duplicates count once",
       {{"one", kOne}},
       {"gone", "one", "", "one"},
       {{"HELM_KUBECONTEXT", "nons"}},
       "host=https://127.0.0.1:6443 ns=default ctx=nons user=admin token=abc123 ca=CA-PEM"},
      {"no credentials over plain http",
       {{"one", kOne}},
       {"one"},
       {{"HELM_KUBECONTEXT", "http"}},
       "host=http://127.0.0.1:8080 ns=default ctx=http user=admin"},
      {"home config when KUBECONFIG is unset",
       {{"home/.kube/config", kOne}},
       {},
       {},
       "host=https://127.0.0.1:6443 ns=team-a ctx=dev user=admin token=abc123 ca=CA-PEM"},
      {"data fields are base64, token file kept as a path",
       {{"c", Config(std::string("    server: https://h:1\n    certificate-authority-data: ") +
                         kCAData + "\n",
                     std::string("    client-certificate-data: ") + kCertData +
                         "\n    client-key-data: " + kKeyData + "\n    tokenFile: tok\n")},
        {"tok", "t0k\n"}},
       {"c"},
       {},
       "host=https://h:1 ns=default ctx=x user=u token-file=tok ca=CA-PEM cert=CERT-PEM/KEY-PEM"},
      {"basic auth and a proxy",
       {{"c", Config("    server: https://h:1\n    insecure-skip-tls-verify: true\n"
                     "    proxy-url: http://proxy:3128\n",
                     "    username: ann\n    password: pw\n")}},
       {"c"},
       {},
       "host=https://h:1 ns=default ctx=x user=u basic=ann:pw insecure proxy=http://proxy:3128"},
      {"missing context",
       {{"one", kOne}},
       {"one"},
       {{"HELM_KUBECONTEXT", "nope"}},
       "error: context \"nope\" does not exist"},
      {"nothing configured",
       {},
       {"gone"},
       {},
       "error: invalid configuration: no configuration has been provided"},
      {"context names a missing cluster and user",
       {{"c", Config("    server: https://h:1\n", "    token: t\n", "{cluster: c2, user: u2}")}},
       {"c"},
       {},
       "error: invalid configuration: [cluster \"c2\" was not found for context \"x\", user "
       "\"u2\" was not found for context \"x\"]"},
      {"cluster without server",
       {{"c", Config("    insecure-skip-tls-verify: true\n", "    token: t\n")}},
       {"c"},
       {},
       "error: invalid configuration: no server found for cluster \"c\""},
      {"CA file and data both set",
       {{"c", Config(std::string("    server: https://h:1\n    certificate-authority: ca\n"
                                 "    certificate-authority-data: ") +
                         kCAData + "\n",
                     "    token: t\n")}},
       {"c"},
       {},
       "error: invalid configuration: certificate-authority-data and certificate-authority are "
       "both specified for c. certificate-authority-data will override."},
      {"CA with insecure",
       {{"c", Config(std::string("    server: https://h:1\n    insecure-skip-tls-verify: true\n"
                                 "    certificate-authority-data: ") +
                         kCAData + "\n",
                     "    token: t\n")}},
       {"c"},
       {},
       "error: invalid configuration: specifying a root certificates file with the insecure flag "
       "is not allowed"},
      {"token with basic auth",
       {{"c", Config("    server: https://h:1\n", "    token: t\n    username: a\n")}},
       {"c"},
       {},
       "error: invalid configuration: more than one authentication method found for u; found "
       "[token basicAuth], only one is allowed"},
      {"certificate without key",
       {{"c", Config("    server: https://h:1\n", "    client-certificate: cert.pem\n")}},
       {"c"},
       {},
       "error: invalid configuration: client-key-data or client-key must be specified for u to "
       "use the clientCert authentication method."},
      {"namespace that is not a DNS label",
       {{"c", Config("    server: https://h:1\n", "    token: t\n",
                     "{cluster: c, user: u, namespace: Team_A}")}},
       {"c"},
       {},
       "error: invalid configuration: namespace \"Team_A\" for context \"x\" does not conform to "
       "the kubernetes DNS_LABEL rules"},
      {"unreadable certificate file names the file, not its content",
       {{"c", Config("    server: https://h:1\n",
                     "    client-certificate: nocert.pem\n    client-key: nokey.pem\n")}},
       {"c"},
       {},
       "error: unable to read client-certificate file: open "},
      {"exec plugin refused by name",
       {{"c", Config("    server: https://h:1\n",
                     "    exec: {apiVersion: client.authentication.k8s.io/v1, command: aws}\n")}},
       {"c"},
       {},
       "error: user \"u\" uses an exec credential plugin, which this client does not run"},
      {"YAML 1.1 bool as a context name, as kubectl refuses it",
       {{"c", "contexts:\n- name: y\n  context: {cluster: c}\n"}},
       {"c"},
       {},
       "error: error loading config file \"c\": json: cannot unmarshal bool into Go struct field "
       "NamedContext.contexts.name of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, text] : c.files) WriteFile(dir / name, text);
    std::map<std::string, std::string> env = c.env;
    // Without this override the default path could not be pointed at home/.kube/config inside the
    // temporary directory.
    env["HOME"] = dir / "home";
    // An empty list leaves KUBECONFIG unset instead of setting it to an empty text, so that the
    // home config case tests the fallback.
    if (!c.kubeconfig.empty()) {
      std::string list;
      for (const auto& p : c.kubeconfig) {
        // An empty entry stays empty instead of becoming the directory itself. The list gone, one,
        // "", one thus gives two colons in a row before the last path.
        list += (list.empty() ? "" : ":") + (p.empty() ? "" : dir / p);
      }
      env["KUBECONFIG"] = list;
    }
    LoadOptions options;
    // The returned pointer refers to text owned by env, so env must stay alive and unchanged until
    // loading is done. A missing name gives nullptr, as the real getenv does.
    options.getenv = [&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    // Nothing is written to this directory here, and no case sets the KUBERNETES_SERVICE
    // variables, so the service account cannot supply a configuration.
    options.service_account_dir = dir / "sa";
    auto got = LoadRestConfig(options);
    if (c.want.starts_with("error: ")) {
      // If loading succeeds by mistake, the dump shows what was accepted.
      ASSERT_FALSE(got) << Dump(*got);
      std::string text = got.error().Text();
      // Paths in messages are the temp dir's; compare from the file name on.
      size_t at = text.find(dir.path() + "/");
      // Removing the directory and its slash turns the path of file c into just "c", which the
      // expected text can name.
      if (at != std::string::npos) text.erase(at, dir.path().size() + 1);
      // The prefix "error: " is 7 characters long and only marks the kind of case, so it is cut
      // off before the search.
      EXPECT_NE(text.find(c.want.substr(7)), std::string::npos) << text;
      // The token from kOne must not leak into an error message.
      EXPECT_EQ(text.find("abc123"), std::string::npos);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(Dump(*got), c.want);
    }
  }
}

TEST(KubeConfigTest, InClusterWhenNoContextIsSelected) {
  struct InCase {
    std::string name;
    std::map<std::string, std::string> env;
    bool with_token;
    std::string namespace_file;
    std::string want;
  };
  std::vector<InCase> cases = {
      {"service account with its namespace file",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       " kube-apps\n",
       "host=https://10.0.0.1:443 ns=kube-apps ctx= token-file=token ca=SA-CA in-cluster"},
      {"POD_NAMESPACE first, IPv6 host bracketed",
       {{"KUBERNETES_SERVICE_HOST", "fd00::1"},
        {"KUBERNETES_SERVICE_PORT", "6443"},
        {"POD_NAMESPACE", "mine"}},
       true,
       "other",
       "host=https://[fd00::1]:6443 ns=mine ctx= token-file=token ca=SA-CA in-cluster"},
      {"no namespace anywhere",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       true,
       "",
       "host=https://10.0.0.1:443 ns=default ctx= token-file=token ca=SA-CA in-cluster"},
      {"port missing: not in a cluster",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
       true,
       "",
       "error: no configuration has been provided"},
      {"token file missing: not in a cluster",
       {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}},
       false,
       "",
       "error: no configuration has been provided"},
  };
  for (const InCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.with_token) WriteFile(dir / "sa/token", "tok");
    WriteFile(dir / "sa/ca.crt", "SA-CA");
    // An empty text means that no namespace file exists, not that an empty one does.
    if (!c.namespace_file.empty()) WriteFile(dir / "sa/namespace", c.namespace_file);
    LoadOptions options;
    // Neither KUBECONFIG nor HOME is in these environments, so no kubeconfig file can supply a
    // context.
    options.getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    options.service_account_dir = dir / "sa";
    auto got = LoadRestConfig(options);
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.want.substr(7)), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(Dump(*got), c.want);
    }
  }
}

// Everything for running in a cluster is present, as in the successful cases above, so the
// kubeconfig is chosen by precedence and not because the other source is missing.
TEST(KubeConfigTest, KubeconfigWithContextWinsOverInCluster) {
  TempDir dir;
  WriteFile(dir / "sa/token", "tok");
  WriteFile(dir / "sa/ca.crt", "SA-CA");
  WriteFile(dir / "one", kOne);
  std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"},
                                            {"KUBERNETES_SERVICE_PORT", "443"},
                                            {"KUBECONFIG", dir / "one"}};
  LoadOptions options;
  options.getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  options.service_account_dir = dir / "sa";
  auto got = LoadRestConfig(options);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->host, "https://127.0.0.1:6443");
  EXPECT_FALSE(got->in_cluster);
}

}  // namespace
}  // namespace zarn::kube
