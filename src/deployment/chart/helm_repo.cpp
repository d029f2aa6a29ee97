/*
 * Loads a repository index into a list of deployable chart versions with two label maps, and
 * fetches single chart archives. makeRepoChartDeployments drives the load: getRepoIndex downloads,
 * parses and caches the index, each usable version becomes a list entry, and the finished list
 * goes to the map builder. The maps hold pointers to list elements, so the list must not change
 * after they are built. GetRepoChart works apart from the index and needs only a deployment's URL
 * and the fetcher. Both downloads end up in settings.repository_cache.
 */
#include "deployment/chart/helm_repo.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "platform/golang/base64.h"
#include "platform/helm/chart/chart_archive.h"

namespace zarn::deployment {
namespace {

namespace fs = std::filesystem;

// A repository entry name nobody else uses: 20 random bytes in standard base64, with "/" (not
// allowed in a file name) made "-".
Result<std::string> RandomRepoName() {
  unsigned char bytes[20];
  // RAND_bytes fills the buffer only when it returns 1; on any other result the name would not be
  // random, so the load stops.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::unexpected(PlainError("cannot read the secure random source"));
  }
  std::string name =
      golang::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // 20 bytes encode to 28 characters, the last one "=" padding, which is left in place along with
  // any "+".
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

Result<void> WriteCacheFile(const std::string& dir, const std::string& name,
                            std::string_view data) {
  std::error_code ec;
  // An existing directory is not an error here, so repeated loads pass.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Errorf("mkdir {}: {}", dir, base::ErrnoText(ec)));
  std::string path = (fs::path(dir) / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes what the stream still buffers, so a write that fails late shows in the check
  // below. A file that could not be opened is caught there too, as a failed stream stays failed.
  out.close();
  if (!out) return std::unexpected(base::PathError("write", path, errno));
  return {};
}

Error NoFetcher(const std::string& url) {
  return Errorf("Get \"{}\": the repository has no client to download with", url);
}

}  // namespace

const Error& ErrIndexNotModified() {
  // One shared instance, created on first use, for callers to compare against with Is.
  static const Error kErr = PlainError("the repository index has not changed");
  return kErr;
}

Result<const helm::IndexFile*> HelmRepo::getRepoIndex() {
  if (repo_index) return &*repo_index;
  auto download_failed = [](Error cause) {
    return std::unexpected(Wrap(std::move(cause), "failed to download the repository index"));
  };
  // The name is drawn before the request, so a failing random source costs no download.
  auto name = RandomRepoName();
  if (!name) return download_failed(name.error());
  // The client's connect time-out and stall limit bound the download: the service holds its lock
  // while the index loads, so a repository that accepts the connection and then sends nothing
  // must not hold every other request for good. A slow but moving transfer of a large index is
  // still allowed to finish.
  auto url = helm::ResolveReferenceURL(chart_path_options.repo_url, "index.yaml");
  if (!url) return download_failed(url.error());
  if (!fetcher) return download_failed(NoFetcher(*url));
  auto got = fetcher->FetchIfChanged(*url, if_changed);
  if (!got) return download_failed(got.error());
  // Returned without the download_failed wrapping, because LoadHelmRepoConditional takes it as
  // "keep the previous repository" and not as a failure.
  if (got->not_modified) return std::unexpected(ErrIndexNotModified());
  index_validators = std::move(got->validators);
  const std::string* body = &got->body;
  auto index = helm::LoadIndex(*body, chart_path_options.repo_url);
  if (!index) return std::unexpected(Wrap(index.error(), "failed to load the repository index"));
  // Only an index that loaded reaches the cache, under the random name, so every load writes a
  // file of its own.
  if (auto written = WriteCacheFile(settings.repository_cache, helm::CacheIndexFile(*name), *body);
      !written) {
    return download_failed(written.error());
  }
  // Set last: if parsing or the cache write fails, repo_index stays empty and a further call
  // downloads again.
  repo_index = std::move(*index);
  return &*repo_index;
}

Result<void> HelmRepo::makeRepoChartDeployments() {
  // Fetched before anything is cleared, so a failed load leaves the list and maps as they were.
  ZARN_ASSIGN_OR_RETURN(const helm::IndexFile* index, getRepoIndex());
  chart_deployments.clear();
  for (const helm::ChartEntry& entry : index->entries()) {
    for (const helm::ChartVersion& v : entry.versions) {
      // Only the first URL of a version is used; the others are not tried.
      if (v.urls.empty()) continue;
      auto url = helm::ResolveReferenceURL(chart_path_options.repo_url, v.urls.front());
      if (!url) continue;
      auto d = NewChartDeployment(
          {.name = v.name, .version = v.version, .description = v.description}, *url);
      if (!d) continue;
      chart_deployments.push_back(std::move(*d));
    }
  }
  // The maps come after the loop because push_back may move the elements to new storage, which
  // would leave pointers taken earlier dangling.
  std::tie(requires_map, provides_map) = makeRepoChartDeploymentsMaps(chart_deployments);
  return {};
}

Result<std::string> HelmRepo::GetRepoChart(const HelmChartDeployment& d) const {
  const std::string& cache = settings.repository_cache;
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (!ec) {
    // Replaces the mode with 0755 whatever the umask made of it. A failure lands in the same ec as
    // the directory creation, so one check covers both.
    fs::permissions(cache,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  }
  if (ec) {
    return std::unexpected(Wrap(Errorf("mkdir {}: {}", cache, base::ErrnoText(ec)),
                                "failed to create the cache directory for downloading charts"));
  }
  // Uploaded charts carry an empty chart_repo_url and have nothing to download.
  if (d.chart_repo_url.empty()) {
    return std::unexpected(New("trying to download a chart with no repo URL set"));
  }
  if (!fetcher)
    return std::unexpected(Wrap(NoFetcher(d.chart_repo_url), "failed to download a chart"));
  auto saved = fetcher->DownloadChart(d.chart_repo_url, cache);
  if (!saved) return std::unexpected(Wrap(saved.error(), "failed to download a chart"));
  fs::path path = fs::absolute(*saved, ec);
  if (ec) {
    return std::unexpected(Wrap(Errorf("abs {}: {}", *saved, base::ErrnoText(ec)),
                                "failed to get the absolute path to the cached chart"));
  }
  // A chart archive holds at most what Helm lets a chart decompress to.
  auto bytes = base::ReadFile(path.string(), helm::kMaxDecompressedChartSize);
  if (!bytes) {
    return std::unexpected(Wrap(bytes.error(), bytes.error().Is(base::ErrFileOpen())
                                                   ? "failed to open the downloaded chart file"
                                                   : "failed to read the chart archive"));
  }
  return std::move(*bytes);
}

void addToChartDeploymentMap(DeploymentLabelToChartMap& map, const HelmDeploymentLabel& label,
                             const HelmChartDeployment* chart) {
  // The first label of a name creates its vector; later ones append, so several charts can share a
  // name.
  map[label.name].push_back({.deployment_label = label, .chart_deployment = chart});
}

// The list must outlive both maps and keep its elements in place, since every entry stores the
// address of one. A chart that names the same label twice gets two entries.
std::pair<DeploymentLabelToChartMap, DeploymentLabelToChartMap> makeRepoChartDeploymentsMaps(
    const std::vector<HelmChartDeployment>& list) {
  DeploymentLabelToChartMap requires_map, provides_map;
  for (const HelmChartDeployment& d : list) {
    for (const auto& label : d.requires_labels) addToChartDeploymentMap(requires_map, label, &d);
    for (const auto& label : d.provides_labels) addToChartDeploymentMap(provides_map, label, &d);
  }
  return {std::move(requires_map), std::move(provides_map)};
}

}  // namespace zarn::deployment
