// Loads a repository index over HTTP the way the service does (download, parse, compact form) and
// prints the time and memory figures in the format of the Go reference program's
// repo-index-bench command:
//
//   repo_index_bench URL USER PASSWORD
//   seconds=0.123 bytes=26806786 charts=150 versions=15300 peak_rss_kib=... retained_rss_kib=...
//
// peak_rss_kib is the process's high-water mark; retained_rss_kib the resident size once the
// downloaded text is gone and only the loaded index remains.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/log.h"
#include "platform/helm/repo/repo_client.h"
#include "platform/helm/repo/repo_index.h"

namespace {

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace

// The refresh of an index that has not changed: a full load (download and parse, what a refresh
// without validators costs) against a conditional GET answered 304, each timed `runs` times.
int Refresh(const std::string& url, const char* user, const char* password, int runs) {
  using zarn::helm::RepoClient;
  RepoClient client({.name = "bench", .url = url, .username = user, .password = password});
  zarn::helm::FetchValidators known;
  double full = 0;
  double conditional = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto got = client.FetchIfChanged(url, {});
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().Text().c_str());
      return 1;
    }
    auto index = zarn::helm::LoadIndex(got->body, url);
    if (!index) return 1;
    full += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    known = got->validators;
    start = std::chrono::steady_clock::now();
    auto again = client.FetchIfChanged(url, known);
    conditional += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!again || !again->not_modified) {
      std::fprintf(stderr, "the conditional GET was not answered 304\n");
      return 1;
    }
  }
  std::printf("full_seconds=%.6f not_modified_seconds=%.6f etag=%s\n", full / runs,
              conditional / runs, known.etag.c_str());
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "refresh") {
    return Refresh(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: repo_index_bench URL USER PASSWORD\n"
                 "       repo_index_bench refresh URL USER PASSWORD RUNS\n");
    return 2;
  }
  using zarn::helm::RepoClient;
  std::string url = argv[1];
  RepoClient client({.name = "bench", .url = url, .username = argv[2], .password = argv[3]});
  long start_rss = StatusKiB("VmRSS");
  auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  zarn::Result<zarn::helm::IndexFile> index = [&]() -> zarn::Result<zarn::helm::IndexFile> {
    ZARN_ASSIGN_OR_RETURN(std::string body, client.Fetch(url));
    bytes = body.size();
    return zarn::helm::LoadIndex(body, url);
  }();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!index) {
    std::fprintf(stderr, "%s\n", index.error().Text().c_str());
    return 1;
  }
  malloc_trim(0);
  size_t versions = 0;
  for (const auto& e : index->entries()) versions += e.versions.size();
  std::printf(
      "seconds=%.3f bytes=%zu charts=%zu versions=%zu peak_rss_kib=%ld retained_rss_kib=%ld "
      "start_rss_kib=%ld index_kib=%zu\n",
      seconds, bytes, index->entries().size(), versions, StatusKiB("VmHWM"), StatusKiB("VmRSS"),
      start_rss, index->MemoryUsage() / 1024);
  return 0;
}
