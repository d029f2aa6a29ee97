/*
 * Lists the charts, values and images of an offline package in two ways: from a folder already
 * unpacked, or straight from the package file without extracting it or checking its signatures. In
 * the second way a tar reader for the inner archive draws its bytes from the current entry of the
 * outer reader, so both advance together in one pass. Both ways share the helpers that record
 * charts and pair values with their orders. The pairing runs last, once all names are known.
 */
#include "deployment/package/package_listing.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/cstr.h"
#include "deployment/package/archive_read.h"
#include "platform/helm/chart/chart_archive.h"
#include "platform/helm/chart/chart_loader.h"

namespace zarn::deployment {
namespace {

// The read size of the outer archive and of the inner ones read out of it.
constexpr size_t kChunk = size_t{1} << 20;

// Text of nothing but white space gives "", and " 10\n" gives "10".
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The chart in `file`: its name and version, or why it did not load.
void AddChart(OfflinePackageListing& l, std::string file,
              const Result<std::shared_ptr<helm::Chart>>& chart) {
  OfflinePackageListing::Chart c{.file = std::move(file)};
  if (chart) {
    c.name = (*chart)->Name();
    c.version = (*chart)->metadata.version;
  } else {
    // A chart that does not load stays in the listing with its error text, so one bad chart does
    // not hide the others.
    c.problem = chart.error().Text();
  }
  l.charts.push_back(std::move(c));
}

void AddValues(OfflinePackageListing& l, const std::map<std::string, std::string>& values,
               const std::map<std::string, std::string>& orders) {
  // Names go in first with an empty order, then the orders are matched to them. With values {a}
  // and orders {a: "5\n", b: "1"}, a gets "5" and b becomes a stray order.
  for (const auto& [name, text] : values) l.values[name] = "";
  for (const auto& [name, order] : orders) {
    if (l.values.contains(name)) {
      l.values[name] = Trim(order);
    } else {
      l.stray_orders.push_back(name);
    }
  }
}

// Lists an inner archive read straight out of the outer one.
Result<void> ListInner(struct archive* outer, const std::string& name, OfflinePackageListing& l,
                       std::map<std::string, std::string>& values,
                       std::map<std::string, std::string>& orders) {
  // Declared before the inner reader, so it outlives it: libarchive keeps the pointer to this
  // object and reads from the buffer between callbacks.
  struct Source {
    struct archive* outer;
    std::vector<char> buf = std::vector<char>(kChunk);
  } src{outer};
  ArchiveReadPtr a(archive_read_new());
  archive_read_support_format_tar(a.get());
  auto read = [](struct archive* inner, void* d, const void** out) -> la_ssize_t {
    auto* s = static_cast<Source*>(d);
    *out = s->buf.data();
    // Returns 0 at the end of the outer entry, which the inner reader takes as the end of its own
    // input.
    la_ssize_t n = archive_read_data(s->outer, s->buf.data(), s->buf.size());
    // The inner reader reports the outer archive's failure as its own.
    if (n < 0) archive_set_error(inner, EIO, "%s", std::string(ArchiveErrorText(s->outer)).c_str());
    return n;
  };
  if (archive_read_open(a.get(), &src, nullptr, read, nullptr) != ARCHIVE_OK) {
    return std::unexpected(Errorf("read {}: {}", name, ArchiveErrorText(a.get())));
  }
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    // Tars made from "." carry a "./" prefix, so "./charts/a.tgz" has to be treated like
    // "charts/a.tgz".
    std::string path(base::CStrOr(archive_entry_pathname(e), ""));
    while (path.starts_with("./")) path.erase(0, 2);
    bool file = archive_entry_filetype(e) == AE_IFREG;
    auto slash = path.find('/');
    std::string dir = path.substr(0, slash);
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    // Directory entries may end in a slash: "images/web/" gives dir "images" and rest "web", which
    // counts as top level. "charts/" itself leaves nothing and is skipped.
    if (rest.ends_with('/')) rest.pop_back();
    if (rest.empty()) continue;
    bool top = rest.find('/') == std::string::npos;
    if (dir == "charts" && top && file) {
      auto bytes = ReadArchiveEntry(a.get(), size_t{256} << 20, path);
      // Failing to read the bytes ends the whole listing, unlike a chart that was read but does
      // not load.
      if (!bytes) return std::unexpected(bytes.error());
      AddChart(l, rest, helm::LoadArchive(*bytes));
    } else if ((dir == "values" || dir == "values-order") && top && file) {
      // The maps are shared by both inner archives, so a repeated name keeps the text read last.
      ZARN_ASSIGN_OR_RETURN(std::string text, ReadArchiveEntry(a.get(), size_t{64} << 20, path));
      (dir == "values" ? values : orders)[rest] = text;
    } else if (dir == "images") {
      std::string image = rest.substr(0, rest.find('/'));
      if (top && !file) {
        // try_emplace leaves an existing entry alone, so a directory entry that comes after the
        // image's metadata does not wipe its tag.
        l.images.try_emplace(image);
      } else if (rest == image + "/" + kOfflineImageMetadataFile && file) {
        l.images.try_emplace(image);
        ZARN_ASSIGN_OR_RETURN(std::string text, ReadArchiveEntry(a.get(), size_t{1} << 20, path));
        // With exceptions turned off, bad JSON yields a discarded value that is not an object, so
        // the image stays listed without a new tag.
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object() && j.contains("tag") && j["tag"].is_string()) {
          l.images[image] = j["tag"].get<std::string>();
        }
      } else if (!top) {
        // A deeper path such as "images/web/index.json" proves the image's directory even when the
        // tar has no entry for it. A regular file directly under "images" is not taken as an
        // image.
        l.images.try_emplace(image);
      }
    }
  }
  // The loop stops on anything but ARCHIVE_OK, warnings included; only a proper end of the archive
  // counts as success.
  if (r != ARCHIVE_EOF) {
    return std::unexpected(Errorf("read {}: {}", name, ArchiveErrorText(a.get())));
  }
  return {};
}

}  // namespace

Result<OfflinePackageListing> ListOfflinePackageUnpacked(const std::string& root,
                                                         const offlinePackageContent& content) {
  OfflinePackageListing l;
  for (const auto& e : content.charts) {
    // Charts are packaged files, so directories are skipped here, while for images below it is the
    // directories that count.
    if (e.is_dir) continue;
    AddChart(l, e.name, helm::Load(root + "/charts/" + e.name));
  }
  ZARN_ASSIGN_OR_RETURN(auto values, offlinePackageFilesToMap(root + "/values", content.values));
  ZARN_ASSIGN_OR_RETURN(auto orders,
                        offlinePackageFilesToMap(root + "/values-order", content.values_order));
  AddValues(l, values, orders);
  for (const auto& e : content.images) {
    if (e.is_dir) {
      l.images[e.name] = GetOfflineImageMetadataTag(root + "/images/" + e.name);
    }
  }
  return l;
}

// Certificate and signature entries are noted by size and otherwise not read, so the result says
// nothing about who made the package.
Result<UnverifiedOfflinePackage> ListOfflinePackageUnverified(const std::string& path) {
  ArchiveReadPtr a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), kChunk) != ARCHIVE_OK) {
    return std::unexpected(Errorf("open {}: {}", path, ArchiveErrorText(a.get())));
  }
  UnverifiedOfflinePackage out;
  std::map<std::string, std::string> values, orders;
  struct archive_entry* e;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string name(base::CStrOr(archive_entry_pathname(e), ""));
    // Sizes are recorded for each outer entry under its exact name; a repeated name keeps the last
    // size.
    out.entry_sizes[name] = archive_entry_size(e);
    if (name == kOfflinePackageMetadataFile) {
      ZARN_ASSIGN_OR_RETURN(std::string text,
                            ReadArchiveEntry(a.get(), kOfflinePackageMaxSmallEntry, name));
      auto j = nlohmann::json::parse(text, nullptr, false);
      // Metadata that is not an object, or has no string "packageVersion", is reported in the
      // version text rather than failing the listing.
      out.version = j.is_object() && j.contains("packageVersion") && j["packageVersion"].is_string()
                        ? j["packageVersion"].get<std::string>()
                        : "(unreadable)";
    } else if (name == "images.tar" || name == "charts.tar") {
      // Reads the entry's data through the outer reader; the next archive_read_next_header skips
      // whatever the inner reader left unread.
      ZARN_TRY(ListInner(a.get(), name, out.listing, values, orders));
    }
  }
  if (r != ARCHIVE_EOF) {
    return std::unexpected(Errorf("read {}: {}", path, ArchiveErrorText(a.get())));
  }
  // Must wait until both inner archives are read: an order can come before its values file in the
  // stream and would otherwise be called stray.
  AddValues(out.listing, values, orders);
  return out;
}

}  // namespace zarn::deployment
