// Benchmark of the YAML reader on a Helm repository index.
//
//   yaml_index_bench run [REFERENCE]    generate the inputs in a temporary folder, measure every
//                                       case in a child process of its own, side by side with the
//                                       Go reference program (default build/bin/zarn-reference)
//   yaml_index_bench generate PATH [N]  write an index.yaml with N chart versions (15000)
//   yaml_index_bench scalar PATH MB     write a document holding one scalar of MB megabytes
//   yaml_index_bench parse node|v2|sigs PATH
//                                       read PATH, parse it, print time, throughput, peak RSS
//
// The parse lines use the format of the reference program's yaml-bench command:
//   seconds=0.123 mb_per_s=160.0 peak_rss_kib=45678

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/yaml/yaml.h"

namespace {

namespace fs = std::filesystem;

// Offset 6 skips "VmHWM:"; atol then passes over the blanks and stops at the unit. The result is
// -1 if the field is absent.
long PeakRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A repository index with realistic entries: 1000 charts with 15 versions each by default,
// descriptions of varying length, a quarter of them carrying a deployment metadata block.
void Generate(const std::string& path, int versions) {
  // The fixed seed makes the output repeatable for a given version count. Each draw advances the
  // shared generator, so adding, removing or reordering a pick call changes everything written
  // after it.
  std::mt19937_64 rng(20240110);
  // Yields 0 to n - 1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  static const char* kWords[] = {"scalable", "database", "proxy",   "metrics", "cache",
                                 "operator", "gateway",  "storage", "queue",   "search",
                                 "ingress",  "secure",   "backup",  "stream",  "identity"};
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += kWords[pick(15)];
    }
    return s;
  };
  auto hex = [&](int n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += kHex[pick(16)];
    return s;
  };
  std::ofstream out(path, std::ios::binary);
  out << "apiVersion: v1\nentries:\n";
  const int per_chart = 15;
  // Rounds up so that a partial chart gets its own entry: 31 versions give (31 + 14) / 15 = 3
  // charts, the last holding one version. The written counter in both loop conditions does the
  // cutting off.
  int charts = (versions + per_chart - 1) / per_chart;
  int written = 0;
  for (int c = 0; c < charts && written < versions; ++c) {
    // The word pairs repeat after 225 charts, so the index at the end is what keeps the mapping
    // keys unique. Chart 16 becomes database-database-16.
    std::string name =
        std::string(kWords[c % 15]) + "-" + kWords[(c / 15) % 15] + "-" + std::to_string(c);
    out << "  " << name << ":\n";
    // Counts down so that the highest version comes first: v = 14 gives 3.4.x and v = 0 gives
    // 1.0.x. Each v has its own major and minor pair, so the random patch number can't make two
    // versions of a chart collide.
    for (int v = per_chart - 1; v >= 0 && written < versions; --v, ++written) {
      std::string version =
          std::to_string(1 + v / 5) + "." + std::to_string(v % 5) + "." + std::to_string(pick(10));
      if (pick(10) == 0) version += "-rc." + std::to_string(pick(5));
      out << "  - annotations:\n"
          << "      category: " << (pick(2) ? "Database" : "Infrastructure") << "\n"
          << "      licenses: Apache-2.0\n";
      if (pick(2) == 0) {
        out << "      artifacthub.io/changes: |\n"
            << "        - kind: changed\n          description: " << words(6 + pick(6)) << "\n"
            << "        - kind: fixed\n          description: " << words(4 + pick(6)) << "\n";
      }
      // The offsets keep the date fields at two digits without padding: months 01 to 09, days and
      // hours 10 to 19, minutes and seconds 10 to 59.
      out << "    apiVersion: v2\n"
          << "    appVersion: " << pick(20) << "." << pick(30) << "." << pick(10) << "\n"
          << "    created: \"2024-0" << 1 + pick(9) << "-1" << pick(10) << "T1" << pick(10) << ":"
          << 10 + pick(50) << ":" << 10 + pick(50) << "." << hex(9).substr(0, 9) << "Z\"\n";
      if (pick(3) == 0) {
        out << "    dependencies:\n"
            << "    - condition: " << kWords[pick(15)] << ".enabled\n"
            << "      name: " << kWords[pick(15)] << "\n"
            << "      repository: oci://registry.example.com/charts\n"
            << "      version: " << pick(20) << ".x.x\n"
            << "    - name: common\n"
            << "      repository: https://charts.example.com/common\n"
            << "      tags:\n      - library\n"
            << "      version: 2.x.x\n";
      }
      // The metadata sits in a literal block scalar, so to the index parser it is one multi-line
      // string and not nested mappings. In the version range the lower bound is 0 to 2 and the
      // upper 3 to 5, so the range is never empty.
      if (pick(4) == 0) {
        out << "    description: |\n"
            << "      zarn.example.com/metadata:\n"
            << "        apiVersion: v1\n"
            << "        displayName: " << words(3) << "\n"
            << "        nameType: " << (pick(2) ? "NAME" : "NAME_MAJOR") << "\n"
            << "        requires:\n"
            << "        - name: " << kWords[pick(15)] << "\n"
            << "          version: \">=" << pick(3) << ".0 <" << 3 + pick(3) << "\"\n"
            << "        provides:\n"
            << "        - name: " << name << "\n"
            << "          version: " << version << "\n"
            << "        deployOptions:\n"
            << "          order: " << pick(100) << "\n"
            << "          wait: " << (pick(2) ? "yes" : "false") << "\n";
      } else {
        out << "    description: "
            << "A Helm chart for " << words(20 + pick(40)) << ".\n";
      }
      out << "    digest: " << hex(64) << "\n"
          << "    home: https://" << name << ".example.com\n"
          << "    icon: https://" << name << ".example.com/img/" << hex(8) << ".svg\n"
          << "    keywords:\n";
      // The keyword count, 2 to 5, is drawn once in the initializer; drawing it in the condition
      // would pick a new limit on every pass.
      for (int k = 0, n = 2 + pick(4); k < n; ++k) out << "    - " << kWords[pick(15)] << "\n";
      // The quotes are required: a plain value starting with > would be read as a folded block
      // scalar.
      out << "    kubeVersion: '>=1.2" << pick(8) << ".0-0'\n"
          << "    maintainers:\n"
          << "    - email: maintainer" << pick(50) << "@example.com\n"
          << "      name: Maintainer " << pick(50) << "\n"
          << "      url: https://github.com/maintainer" << pick(50) << "\n"
          << "    name: " << name << "\n"
          << "    sources:\n"
          << "    - https://github.com/example/" << name << "\n"
          << "    type: application\n"
          << "    urls:\n"
          << "    - charts/" << name << "-" << version << ".tgz\n"
          << "    version: " << version << "\n";
    }
  }
  out << "generated: \"2024-01-10T12:00:00.000000000Z\"\nserverInfo: {}\n";
}

// Writes a single-line plain scalar. The size counts units of 2^20 bytes and is rounded up to
// whole repeats of the 39-byte phrase, so 1 gives 26887 repeats. The closing word keeps the value
// from ending in a space.
void GenerateScalar(const std::string& path, int mb) {
  std::ofstream out(path, std::ios::binary);
  out << "big: ";
  std::string word = "lorem ipsum dolor sit amet consectetur ";
  size_t n = static_cast<size_t>(mb) << 20;
  for (size_t written = 0; written < n; written += word.size()) out << word;
  out << "end\n";
}

// Reads the file before the clock starts, so the time covers parsing alone. Returns 0 on success,
// 1 when the text does not parse and 2 for an unknown mode; RunChild accepts only 0.
int Parse(const std::string& mode, const std::string& path) {
  std::string text = ReadFile(path);
  auto start = std::chrono::steady_clock::now();
  bool ok = false;
  std::string error;
  // The results stay alive until the time is taken: Go's figure does not include freeing them.
  std::optional<zarn::Result<zarn::yaml::Document>> doc;
  std::optional<zarn::Result<zarn::value::Value>> value;
  if (mode == "node") {
    doc = zarn::yaml::Parse(text);
    ok = doc->has_value();
    if (!ok) error = doc->error().Text();
  } else if (mode == "v2" || mode == "sigs") {
    value = mode == "v2" ? zarn::yaml::UnmarshalV2(text) : zarn::yaml::Unmarshal(text);
    ok = value->has_value();
    if (!ok) error = value->error().Text();
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!ok) {
    std::fprintf(stderr, "parse failed: %s\n", error.c_str());
    return 1;
  }
  // RunChild scans this exact line, so its format string has to change together with this one.
  // Throughput uses megabytes of 10^6 bytes, while Run prints file sizes in units of 2^20. The
  // peak includes the file text, which is still held here.
  std::printf("seconds=%.3f mb_per_s=%.1f peak_rss_kib=%ld\n", seconds,
              static_cast<double>(text.size()) / 1e6 / seconds, PeakRSSKiB());
  return 0;
}

// The numbers mean something only when ok is set; a default-constructed value stands for a failed
// run.
struct Figures {
  bool ok = false;
  double seconds = 0, mb_per_s = 0;
  long rss_kib = 0;
};

// Runs a command, reading its figure line from the standard output.
Figures RunChild(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe, while standard error stays shared, so its
    // messages still reach the terminal. Both original descriptors are closed once the copy
    // exists.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which stay alive until execv replaces the process
    // image. execv needs the closing null and does not search PATH, so the first element has to be
    // a path.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the stdio flush, which would otherwise write out
    // a second copy of any output the parent had buffered before the fork.
    _exit(127);
  }
  // The parent has to drop its write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe could not exit. The
  // call also reaps the child and supplies the status tested below.
  waitpid(pid, &status, 0);
  Figures f;
  // A run counts only if the child exited normally with 0 and all three figures were scanned.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::sscanf(out.c_str(), "seconds=%lf mb_per_s=%lf peak_rss_kib=%ld", &f.seconds, &f.mb_per_s,
                  &f.rss_kib) == 3) {
    f.ok = true;
  }
  return f;
}

// Best of three runs: the machine is shared.
Figures Best(const std::vector<std::string>& argv) {
  Figures best;
  for (int i = 0; i < 3; ++i) {
    Figures f = RunChild(argv);
    // Failed runs are passed over, so the result is not ok only if all three failed. The fastest
    // run supplies every figure, so the memory shown is that run's and not the lowest of the
    // three.
    if (f.ok && (!best.ok || f.seconds < best.seconds)) best = f;
  }
  return best;
}

// The ratio compares like units: 102400 KiB is 100.0 MiB, which for a 25 MiB file prints as 4.0x.
void Row(const char* name, const Figures& f, double file_mib) {
  if (!f.ok) {
    std::printf("  %-28s failed\n", name);
    return;
  }
  std::printf("  %-28s %8.3f s %8.1f MB/s %9.1f MiB peak RSS (%.1fx the file)\n", name, f.seconds,
              f.mb_per_s, f.rss_kib / 1024.0, f.rss_kib / 1024.0 / file_mib);
}

int Run(const std::string& self, const std::string& reference) {
  // The process id in the folder name keeps simultaneous runs apart.
  fs::path dir = fs::temp_directory_path() / ("yaml_index_bench." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string index = (dir / "index.yaml").string();
  std::string scalar = (dir / "scalar.yaml").string();
  Generate(index, 15000);
  GenerateScalar(scalar, 20);
  bool have_go = access(reference.c_str(), X_OK) == 0;
  // Class template argument deduction turns both labels into const char*, so the two pairs share
  // one type despite literals of different lengths.
  for (const auto& [label, path] : {std::pair{"index.yaml, 15000 chart versions", index},
                                    std::pair{"one 20 MB scalar", scalar}}) {
    double mib = fs::file_size(path) / 1048576.0;
    std::printf("%s: %.1f MiB\n", label, mib);
    // The program starts itself again for each parse. execv gives the child a fresh address space,
    // so its high-water mark owes nothing to this process or to earlier cases.
    Figures node = Best({self, "parse", "node", path});
    Figures v2 = Best({self, "parse", "v2", path});
    Figures sigs = Best({self, "parse", "sigs", path});
    Row("C++ node tree", node, mib);
    Row("C++ yaml.v2 values", v2, mib);
    Row("C++ sigs.k8s.io values", sigs, mib);
    if (!have_go) {
      std::printf("  (no Go peer: %s not found; run tests/reference/build.sh)\n",
                  reference.c_str());
      // Without the peer there is nothing to compare, so the ratios below are skipped and the next
      // file is measured.
      continue;
    }
    Figures go_v2 = Best({reference, "yaml-bench", "v2", path});
    Figures go_sigs = Best({reference, "yaml-bench", "sigs", path});
    Row("Go yaml.v2 Unmarshal", go_v2, mib);
    Row("Go sigs.k8s.io Unmarshal", go_sigs, mib);
    // Both sides must have succeeded, because failed figures are zero and would end up in the
    // divisions. Go at 0.300 s against C++ at 0.100 s prints 3.0x; a memory ratio below 1 means
    // C++ used less.
    if (v2.ok && go_v2.ok) {
      std::printf("  yaml.v2 flavour: C++ is %.1fx as fast as Go, with %.2fx its peak RSS\n",
                  go_v2.seconds / v2.seconds, static_cast<double>(v2.rss_kib) / go_v2.rss_kib);
    }
    if (sigs.ok && go_sigs.ok) {
      std::printf("  sigs.k8s.io flavour: C++ is %.1fx as fast as Go, with %.2fx its peak RSS\n",
                  go_sigs.seconds / sigs.seconds,
                  static_cast<double>(sigs.rss_kib) / go_sigs.rss_kib);
    }
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && argc >= 3) {
    Generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 15000);
    return 0;
  }
  if (cmd == "scalar" && argc == 4) {
    GenerateScalar(argv[2], std::atoi(argv[3]));
    return 0;
  }
  if (cmd == "parse" && argc == 4) return Parse(argv[2], argv[3]);
  if (cmd == "run") {
    // Resolving the link gives an absolute path that execv can use however the program was
    // started. The default reference path is relative, so it is found only from the directory that
    // holds build.
    std::string self = fs::canonical("/proc/self/exe").string();
    std::string reference = argc > 2 ? argv[2] : "build/bin/zarn-reference";
    return Run(self, reference);
  }
  std::fprintf(stderr,
               "usage: yaml_index_bench run [REFERENCE] | generate PATH [N] | scalar PATH MB | "
               "parse node|v2|sigs PATH\n");
  return 2;
}
