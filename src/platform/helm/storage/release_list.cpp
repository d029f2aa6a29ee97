/*
 * Builds the rows of `helm list` from stored records. ListReleases loads records, drops those
 * whose ListStateOf bit is outside the mask, sorts by name and cuts out the requested page. The
 * mask is applied after the reduction to latest revisions, so an older deployed revision cannot
 * stand in for a newer one whose state is filtered out.
 */
#include "platform/helm/storage/release_list.h"

#include <algorithm>
#include <map>

namespace zarn::helm {

unsigned ListStateOf(std::string_view status) {
  static const std::map<std::string_view, unsigned> kStates = {
      {kStatusDeployed, kListDeployed},
      {kStatusUninstalled, kListUninstalled},
      {kStatusUninstalling, kListUninstalling},
      {kStatusPendingInstall, kListPendingInstall},
      {kStatusPendingUpgrade, kListPendingUpgrade},
      {kStatusPendingRollback, kListPendingRollback},
      {kStatusSuperseded, kListSuperseded},
      {kStatusFailed, kListFailed},
  };
  auto it = kStates.find(status);
  return it == kStates.end() ? kListUnknown : it->second;
}

Result<std::vector<Release>> ListReleases(Storage& storage, const ReleaseListOptions& options) {
  std::vector<Release> results;
  if (options.state_mask == kListSuperseded) {
    // Helm keeps every revision when only superseded ones are asked for.
    ZARN_ASSIGN_OR_RETURN(results, storage.ListReleases());
  } else {
    ZARN_ASSIGN_OR_RETURN(results, storage.driver().ListLatest());
  }
  std::erase_if(results, [&](const Release& r) {
    return (options.state_mask & ListStateOf(r.Status())) == 0;
  });
  std::stable_sort(results.begin(), results.end(), [&](const Release& a, const Release& b) {
    // Swapping the operands instead of reversing the result keeps equal names in the order they
    // were loaded, in both directions.
    return options.reverse ? b.name < a.name : a.name < b.name;
  });
  size_t offset = static_cast<size_t>(std::max(options.offset, 0));
  if (offset >= results.size()) return std::vector<Release>{};
  size_t count = results.size() - offset;
  // With 5 results, offset 3 leaves 2, so limit 10 gives 2 and limit 1 gives 1.
  if (options.limit > 0 && static_cast<size_t>(options.limit) < count) count = options.limit;
  return std::vector<Release>(std::make_move_iterator(results.begin() + offset),
                              std::make_move_iterator(results.begin() + offset + count));
}

}  // namespace zarn::helm
