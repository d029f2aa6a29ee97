/*
 * Maps release names and revisions to driver keys and label queries, and adds the rules that span
 * several revisions. Deployed and Last fetch a release's records, sort them and take the highest
 * revision. Create may first prune the history, which itself goes through History, Deployed and
 * Delete.
 */
#include "platform/helm/storage/storage.h"

#include <algorithm>

#include "platform/golang/quote.h"

namespace zarn::helm {
namespace {

// Ascending order is what the callers rely on: back() is the newest revision, and pruning walks
// from the oldest.
void SortByRevision(std::vector<Release>& rels) {
  std::stable_sort(rels.begin(), rels.end(),
                   [](const Release& a, const Release& b) { return a.version < b.version; });
}

}  // namespace

Error Storage::NoDeployedReleases(const std::string& name) {
  return PlainError(golang::Quote(name) + " has no deployed releases", ErrNoDeployedReleases());
}

Result<Release> Storage::Get(const std::string& name, int64_t version) {
  return driver_->Get(MakeReleaseKey(name, version));
}

// Pruning leaves one place for the new record: max_history 10 keeps 9, then adds one. A first
// install has no history, so not found is ignored; other pruning errors stop the create.
Result<void> Storage::Create(const Release& rel) {
  if (max_history > 0) {
    auto pruned = RemoveLeastRecent(rel.name, max_history - 1);
    if (!pruned && !pruned.error().Is(ErrReleaseNotFound())) return pruned;
  }
  return driver_->Create(MakeReleaseKey(rel.name, rel.version), rel);
}

Result<void> Storage::Update(const Release& rel) {
  return driver_->Update(MakeReleaseKey(rel.name, rel.version), rel);
}

Result<Release> Storage::Delete(const std::string& name, int64_t version) {
  return driver_->Delete(MakeReleaseKey(name, version));
}

Result<std::vector<Release>> Storage::ListReleases() { return driver_->List(nullptr); }

Result<std::vector<Release>> Storage::ListDeployed() {
  return driver_->ListWithStatus(kStatusDeployed);
}

Result<std::vector<Release>> Storage::ListUninstalled() {
  return driver_->ListWithStatus(kStatusUninstalled);
}

Result<std::vector<Release>> Storage::History(const std::string& name) {
  return driver_->Query({{"name", name}, {"owner", "helm"}});
}

Result<std::vector<Release>> Storage::DeployedAll(const std::string& name) {
  auto ls = driver_->Query({{"name", name}, {"owner", "helm"}, {"status", kStatusDeployed}});
  if (ls) return ls;
  // Helm reads any "not found" here as no deployed release.
  if (ls.error().Text().find("not found") != std::string::npos) {
    return std::unexpected(NoDeployedReleases(name));
  }
  return ls;
}

Result<Release> Storage::Deployed(const std::string& name) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Release> ls, DeployedAll(name));
  // Query can succeed with no records, because matching ones that do not decode are skipped.
  if (ls.empty()) return std::unexpected(NoDeployedReleases(name));
  SortByRevision(ls);
  return std::move(ls.back());
}

Result<Release> Storage::Last(const std::string& name) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Release> h, History(name));
  if (h.empty()) return std::unexpected(Errorf("no revision for release {}", golang::Quote(name)));
  SortByRevision(h);
  return std::move(h.back());
}

Result<void> Storage::RemoveLeastRecent(const std::string& name, int max) {
  if (max < 0) return {};
  ZARN_ASSIGN_OR_RETURN(std::vector<Release> h, History(name));
  if (static_cast<int>(h.size()) <= max) return {};
  SortByRevision(h);
  std::optional<int64_t> last_deployed;
  // Having no deployed revision just means nothing is protected; another error stops the pruning
  // before anything is deleted.
  if (auto d = Deployed(name)) {
    last_deployed = d->version;
  } else if (!d.error().Is(ErrNoDeployedReleases())) {
    return std::unexpected(d.error());
  }
  std::vector<int64_t> to_delete;
  for (const Release& r : h) {
    // Stops once the records left would number max. With revisions 1 to 5, 2 deployed and max 3,
    // it picks 1, passes over 2, picks 3 and stops, keeping 2, 4 and 5.
    if (static_cast<int>(h.size() - to_delete.size()) == max) break;
    if (!last_deployed || r.version != *last_deployed) to_delete.push_back(r.version);
  }
  std::vector<Error> errs;
  for (int64_t v : to_delete) {
    // A failed deletion does not stop the others.
    if (auto d = Delete(name, v); !d) errs.push_back(d.error());
  }
  if (errs.empty()) return {};
  // A lone error is returned unchanged, so Create can still recognise ErrReleaseNotFound in it.
  if (errs.size() == 1) return std::unexpected(errs[0]);
  return std::unexpected(
      Errorf("encountered {} deletion errors. First is: {}", errs.size(), errs[0].Text()));
}

}  // namespace zarn::helm
