// Fuzzes the offline package reader with the input as the package's tar stream (header checksums
// fixed up, see fuzz_tar.h). The trusted root is the self-signed certificate below, so a package
// that carries it as cert.pem and cert-bundle.crt passes the certificate check; no input can
// carry a valid signature, so nothing is ever extracted. Whatever the outcome: a refusal says why
// with status 400 or none, the inner archives' temporary files are gone, the unpack folder stays
// empty, and no temporary file grows past 4 MiB (the process's file size limit).

#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "deployment/package/offline_package.h"
#include "fuzz_tar.h"

namespace {

namespace fs = std::filesystem;

// A self-signed RSA certificate (CA:TRUE, valid 2000 to 2199) that the harness trusts;
// tests/fuzz/seeds/make_seeds.sh puts it into the seed packages.
constexpr char kRootPem[] = R"(-----BEGIN CERTIFICATE-----
MIICyDCCAbCgAwIBAgIBATANBgkqhkiG9w0BAQsFADAcMRowGAYDVQQDDBFmdXp6
IHBhY2thZ2Ugcm9vdDAgFw0wMDAxMDEwMDAwMDBaGA8yMTk5MTIzMTAwMDAwMFow
HDEaMBgGA1UEAwwRZnV6eiBwYWNrYWdlIHJvb3QwggEiMA0GCSqGSIb3DQEBAQUA
A4IBDwAwggEKAoIBAQDL1dPO9sznjn0Vz/kXkux8xHQszVKXqboB+Lq1pWozvl61
IhTHk6H6uxyxCxoSw7teGfXOlpG3gL5uK+hUkejZnYhzlL5OvmKQmzo4jQtoXIBD
1khYubm9uR1erQD+zBbRWPjePUVrjIo/k8IvnxuFw6J0mseusvbjYiHcwhMMFcDD
qRWODwxFP0ODtxmfjJ/MKv7o/bE/0MRn456pkkwur0Kpp7Elq2TINaN6FWIT0Feq
BPNBSrGYX0nNRLsjix2960yuIxnYiN5z71D2RC9ysF0Z36ng0fp+gEtFskec9R+1
yPW5/TqRpLMOVVCfnogyswGSP2p79XfPTWHKJxzFAgMBAAGjEzARMA8GA1UdEwEB
/wQFMAMBAf8wDQYJKoZIhvcNAQELBQADggEBAF3SWiNU3XRDrFy8/Zgc9picOiBA
zzJgs52v62484+aKLPHxgJzcIgf3fAOs+cjWYYVfNbKcUX/RvIXk2jOgMYUSTuaL
Brn0yjMFBzDTAn0GZO/RykncQts+jZKvyK8PtOkyOraTnl++5+ZjQ6DQxNS6COEU
dOMEvhlDEuCwNdr95RXX+VRfhJGHlptojX/Gp/P2vyr6AVZ4JVW5Wt1qu5T1WJDs
9/+W+P7SGa150rj5PAPe0P0LNFPFlmCjeoH0CwTVS4Dm3YaHzr9zcRnQTGdydGlt
v+oHLqh3evEiLHuMAGuAG4mlAWkV5AxmUY464cEMv7DRnEEIddDmn1w7St8=
-----END CERTIFICATE-----
)";

constexpr rlim_t kMaxTempFile = 4 << 20;

void Require(bool ok) {
  if (!ok) std::abort();
}

bool IsEmptyDir(const std::string& dir) {
  return fs::is_directory(dir) && fs::directory_iterator(dir) == fs::directory_iterator();
}

// A private folder with the roots file, the temporary directory and the unpack folder; removed
// at exit.
struct Workspace {
  std::string root, tmp, unpack;
  Workspace() {
    std::string tmpl = (fs::temp_directory_path() / "offline-package-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    tmp = root + "/tmp";
    unpack = root + "/unpack";
    fs::create_directories(tmp);
    fs::create_directories(unpack);
    std::ofstream(root + "/roots.pem") << kRootPem;
    setenv("ZARN_DEPLOYMENT_ROOT_CERT", (root + "/roots.pem").c_str(), 1);
    setenv("TMPDIR", tmp.c_str(), 1);
    // Inputs are a few KiB: a temporary file that grows past this limit means the reader
    // expanded an entry far beyond the bytes it was given. The write then fails (EFBIG) instead
    // of filling the disk, and the harness reports it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kMaxTempFile;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::abort();
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  std::string tar(reinterpret_cast<const char*>(data), size);
  zarn::fuzz::FixTarChecksums(tar);
  std::istringstream in(tar);
  auto content = zarn::deployment::unpackOfflinePackage(in, ws.unpack);
  if (content) {
    Require(content->images.empty() && content->charts.empty() && content->values.empty() &&
            content->values_order.empty());
  } else {
    Require(!content.error().Text().empty());
    Require(content.error().Text().find(std::strerror(EFBIG)) == std::string::npos);
    int status = zarn::GetHTTPStatus(content.error());
    Require(status == 0 || status == 400);
  }
  Require(IsEmptyDir(ws.tmp));
  Require(IsEmptyDir(ws.unpack));
  return 0;
}
