// Renders the chart written by gen_chart.py N times the way Helm's engine renders a chart (a
// fresh template set per render: parse every file, execute every file whose name does not
// start with "_", with Helm's function map) and prints the rate with the size and a checksum of
// one render's output, in the format of the Go reference's helm-bench command. run.sh runs both.
//
//   helm_chart_bench CHART_DIR N

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tmpl/funcs/helm.h"
#include "platform/tmpl/template.h"
#include "platform/yaml/yaml.h"

namespace {

using zarn::value::Value;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

Value Map(std::initializer_list<std::pair<const char*, Value>> items) {
  Value m = Value::NewMap();
  for (const auto& [k, v] : items) m.AsMap()->items[k] = v;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: helm_chart_bench CHART_DIR N\n";
    return 2;
  }
  std::string dir = argv[1];
  int n = std::atoi(argv[2]);
  if (n < 1) {
    std::cerr << "bad count\n";
    return 2;
  }
  zarn::yaml::UnmarshalOptions o;
  o.target = zarn::yaml::JSONTarget::kMap;
  auto vals = zarn::yaml::Unmarshal(ReadFile(dir + "/values.yaml"), o);
  if (!vals) {
    std::cerr << vals.error().Text() << "\n";
    return 1;
  }
  struct File {
    std::string name, text;
  };
  std::vector<File> files;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/templates")) {
    files.push_back({"bench/templates/" + e.path().filename().string(), ReadFile(e.path())});
  }
  // Helm parses in descending path order; the files execute in ascending order.
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.name > b.name; });
  Value top = Map({{"Values", *vals},
                   {"Release", Map({{"Name", Value("release-name")},
                                    {"Namespace", Value("default")},
                                    {"IsInstall", Value(true)},
                                    {"IsUpgrade", Value(false)},
                                    {"Revision", Value::Int(1)},
                                    {"Service", Value("Helm")}})},
                   {"Chart", Map({{"Name", Value("bench")}, {"Version", Value("0.1.0")}})}});
  const zarn::tmpl::FuncMap funcs = zarn::tmpl::HelmFuncs();
  std::string out;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < n; ++r) {
    out.clear();
    zarn::tmpl::Template t = zarn::tmpl::New("gotpl");
    if (!t.Option("missingkey=zero") || !t.Funcs(funcs)) return 1;
    for (const auto& f : files) {
      if (auto p = t.NewAssociated(f.name).Parse(f.text); !p) {
        std::cerr << zarn::tmpl::HelmParseError(f.name, p.error()).Text() << "\n";
        return 1;
      }
    }
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      if (it->name.substr(it->name.rfind('/') + 1).starts_with("_")) continue;
      top.AsMap()->items["Template"] =
          Map({{"Name", Value(it->name)}, {"BasePath", Value("bench/templates")}});
      std::string buf;
      if (auto e = t.ExecuteTemplate(buf, it->name, top); !e) {
        std::cerr << zarn::tmpl::HelmExecError(it->name, e.error()).Text() << "\n";
        return 1;
      }
      out += zarn::tmpl::StripNoValue(buf);
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d renders in %.3fs: %.2f renders/s, %zu bytes, sha256 %s\n", n, secs, n / secs,
              out.size(), Sha256Hex(out).c_str());
  return 0;
}
