/*
 * Turns a chart folder, an archive or a list of files already read into a Chart with its
 * sub-charts attached. Load picks the source; the folder and archive paths only gather
 * BufferedFile entries, and LoadFiles sorts, decodes and validates them. A folder is gathered by
 * DirWalker, which applies the ignore rules while it descends. LoadFiles calls itself for a
 * sub-chart stored as a folder and LoadArchive for a packed one, so nested charts pass through the
 * same checks.
 */
#include "platform/helm/chart/chart_loader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "base/file.h"
#include "platform/golang/path.h"
#include "platform/helm/chart/chart_archive.h"
#include "platform/helm/chart/ignore_rules.h"
#include "platform/helm/chart/metadata.h"
#include "platform/yaml/yaml.h"

namespace zarn::helm {
namespace {

Error CannotLoad(const Error& cause, std::string_view file) {
  return PlainWrap(cause, "cannot load " + std::string(file));
}

// The folder walk: every file below the root, links followed, ignored paths left out.
class DirWalker {
 public:
  DirWalker(std::string top, IgnoreRules rules) : top_(std::move(top)), rules_(std::move(rules)) {}

  // Hands the collected files out by move, so one walker serves one walk.
  Result<std::vector<BufferedFile>> Walk() {
    struct stat st;
    // The trailing slash makes a linked root resolve to its folder.
    if (stat((top_ + "/").c_str(), &st) != 0) {
      return std::unexpected(base::PathError("lstat", top_, errno));
    }
    ZARN_TRY(Children(top_, ""));
    return std::move(files_);
  }

 private:
  // Lists one folder and visits its entries. `dir` is the path used for opening, `rel` the same
  // place seen from the chart root, empty for the root itself. The recursion runs through Visit.
  Result<void> Children(const std::string& dir, const std::string& rel) {
    std::error_code ec;
    std::string real = std::filesystem::canonical(dir, ec).string();
    if (ec) return std::unexpected(Errorf("open {}: {}", dir, base::ErrnoText(ec)));
    // A link back to a folder above would never end.
    if (!open_dirs_.insert(real).second) {
      return std::unexpected(Errorf("symbolic link cycle at {}", dir));
    }
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(base::PathError("open", dir, errno));
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(d);
    // readdir promises no order; sorting by bytes gives the same file list for the same folder.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      ZARN_TRY(Visit(dir + "/" + name, rel.empty() ? name : rel + "/" + name));
    }
    // Only folders on the current descent stay in the set, so two sibling links to one folder load
    // it twice and are not reported as a cycle.
    open_dirs_.erase(real);
    return {};
  }

  // lstat comes first so that a link is seen as a link; `st` is then refilled from the target, and
  // the type checks judge what the link points to. File names and ignore rules keep using the
  // link's own path.
  Result<void> Visit(const std::string& path, const std::string& rel) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      return std::unexpected(base::PathError("lstat", path, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      std::string resolved = std::filesystem::canonical(path, ec).string();
      if (ec) {
        return std::unexpected(
            Errorf("error evaluating symlink {}: {}", path, base::ErrnoText(ec)));
      }
      if (lstat(resolved.c_str(), &st) != 0) {
        return std::unexpected(base::PathError("lstat", resolved, errno));
      }
    }
    if (S_ISDIR(st.st_mode)) {
      if (rules_.Ignore(rel, true)) return {};
      return Children(path, rel);
    }
    // Tested before the type check, so an ignored socket or pipe does not fail the load.
    if (rules_.Ignore(rel, false)) return {};
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          Errorf("cannot load irregular file {} as it has file mode type bits set", path));
    }
    auto data = base::ReadFile(path, kMaxDecompressedFileSize);
    if (!data) {
      if (data.error().Is(base::ErrFileTooLarge())) {
        return std::unexpected(Errorf("chart file \"{}\" is larger than the maximum file size {}",
                                      golang::PathBase(rel), kMaxDecompressedFileSize));
      }
      return std::unexpected(PlainWrap(data.error(), "error reading " + rel));
    }
    StripBOM(&*data);
    files_.push_back({rel, std::move(*data)});
    return {};
  }

  std::string top_;
  IgnoreRules rules_;
  std::set<std::string> open_dirs_;
  std::vector<BufferedFile> files_;
};

}  // namespace

// Works in two passes: the first decodes Chart.yaml, the second moves contents out of `files` into
// the chart. Sub-chart files are only grouped there, and are loaded after the chart's own metadata
// has passed validation.
Result<std::shared_ptr<Chart>> LoadFiles(std::vector<BufferedFile> files,
                                         const LoadOptions& options) {
  auto c = std::make_shared<Chart>();
  bool has_metadata = false;
  MetadataNulls nulls;
  std::map<std::string, std::vector<BufferedFile>> subcharts;

  // Chart.yaml first, wherever it stands, so that the apiVersion is known for the rest.
  for (const BufferedFile& f : files) {
    // Has to be a copy made in this pass, since the next one moves the data away.
    if (options.keep_raw) c->raw.push_back({f.name, f.data});
    if (f.name != "Chart.yaml") continue;
    has_metadata = true;
    if (auto r = DecodeMetadata(f.data, &c->metadata, &nulls); !r) {
      return std::unexpected(CannotLoad(r.error(), "Chart.yaml"));
    }
    if (c->metadata.api_version.empty()) c->metadata.api_version = kAPIVersionV1;
  }
  for (BufferedFile& f : files) {
    const std::string& name = f.name;
    if (name == "Chart.yaml") continue;
    if (name == "Chart.lock" || name == "requirements.lock") {
      auto lock = DecodeLock(f.data);
      if (!lock) return std::unexpected(CannotLoad(lock.error(), name));
      // With both lock files present, the one later in the list replaces the other; a folder walk
      // puts requirements.lock last.
      c->lock = std::move(*lock);
      if (name == "requirements.lock") {
        has_metadata = true;
        if (c->metadata.api_version == kAPIVersionV1) c->files.push_back(std::move(f));
      }
    } else if (name == "values.yaml") {
      auto values = yaml::Unmarshal(f.data, {.target = yaml::JSONTarget::kMap});
      if (!values) return std::unexpected(CannotLoad(values.error(), name));
      c->values = std::move(*values);
    } else if (name == "values.schema.json") {
      c->schema = std::move(f.data);
    } else if (name == "requirements.yaml") {
      // Dependencies moved into Chart.yaml with apiVersion v2, but the old file still counts.
      has_metadata = true;
      // Decodes into the metadata that Chart.yaml has already filled, with the same record of
      // nulls, so validation judges both files together.
      if (auto r = DecodeMetadata(f.data, &c->metadata, &nulls); !r) {
        return std::unexpected(CannotLoad(r.error(), name));
      }
      if (c->metadata.api_version == kAPIVersionV1) c->files.push_back(std::move(f));
    } else if (name.starts_with("templates/")) {
      c->templates.push_back({f.name, std::move(f.data)});
    } else if (name.starts_with("charts/")) {
      if (golang::PathExt(name) == ".prov") {
        c->files.push_back(std::move(f));
        continue;
      }
      // "charts/db/templates/a.yaml" becomes "db/templates/a.yaml" in group "db";
      // "charts/db-1.0.tgz" has no further slash, so its name and its group are both "db-1.0.tgz".
      std::string rest = name.substr(std::string_view("charts/").size());
      std::string group = rest.substr(0, rest.find('/'));
      subcharts[group].push_back({std::move(rest), std::move(f.data)});
    } else {
      c->files.push_back(std::move(f));
    }
  }

  if (!has_metadata) return std::unexpected(PlainError("Chart.yaml file is missing"));
  ZARN_TRY(ValidateMetadata(&c->metadata, nulls));

  for (auto& [group, group_files] : subcharts) {
    if (group.starts_with('_') || group.starts_with('.')) continue;
    Result<std::shared_ptr<Chart>> sub;
    if (golang::PathExt(group) == ".tgz") {
      const BufferedFile& archive = group_files.front();
      // A folder called "db.tgz" gets here too: its first file may be "db.tgz/Chart.yaml", which
      // differs from the group and is refused.
      if (archive.name != group) {
        return std::unexpected(Errorf("error unpacking tar in {}: expected {}, got {}", c->Name(),
                                      group, archive.name));
      }
      sub = LoadArchive(archive.data, options);
    } else {
      // Files right under charts/ that are not archives belong to no chart.
      std::vector<BufferedFile> inner;
      for (BufferedFile& f : group_files) {
        size_t slash = f.name.find('/');
        if (slash == std::string::npos) continue;
        // Makes the name relative to the sub-chart's root: "db/Chart.yaml" becomes "Chart.yaml".
        inner.push_back({f.name.substr(slash + 1), std::move(f.data)});
      }
      sub = LoadFiles(std::move(inner), options);
    }
    // Each level of nesting wraps the error again, so the text names the charts on the way down to
    // the one that failed.
    if (!sub) {
      return std::unexpected(
          PlainWrap(sub.error(), fmt::format("error unpacking {} in {}", group, c->Name())));
    }
    c->AddDependency(std::move(*sub));
  }
  return c;
}

Result<std::shared_ptr<Chart>> LoadArchive(std::string_view bytes, const LoadOptions& options) {
  ZARN_ASSIGN_OR_RETURN(std::vector<BufferedFile> files, ReadArchiveFiles(bytes));
  return LoadFiles(std::move(files), options);
}

Result<std::shared_ptr<Chart>> LoadDir(const std::string& path, const LoadOptions& options) {
  std::error_code ec;
  std::string top = golang::PathClean(std::filesystem::absolute(path, ec).string());
  if (ec) return std::unexpected(Errorf("{}: {}", path, base::ErrnoText(ec)));

  IgnoreRules rules;
  std::string ignore_file = top + "/" + std::string(kHelmIgnore);
  struct stat st;
  // A failing stat, whatever the reason, counts as having no ignore file, and the defaults apply
  // alone.
  if (stat(ignore_file.c_str(), &st) == 0) {
    ZARN_ASSIGN_OR_RETURN(std::string text, base::ReadFile(ignore_file, kMaxDecompressedFileSize));
    ZARN_ASSIGN_OR_RETURN(rules, IgnoreRules::Parse(text));
  }
  // Comes after the parse, whose result replaces `rules` as a whole and would discard defaults
  // added earlier.
  rules.AddDefaults();
  ZARN_ASSIGN_OR_RETURN(std::vector<BufferedFile> files, DirWalker(top, std::move(rules)).Walk());
  return LoadFiles(std::move(files), options);
}

Result<std::shared_ptr<Chart>> Load(const std::string& path, const LoadOptions& options) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return std::unexpected(base::PathError("stat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) return LoadDir(path, options);
  ZARN_ASSIGN_OR_RETURN(std::vector<BufferedFile> files, ReadArchiveFile(path));
  return LoadFiles(std::move(files), options);
}

}  // namespace zarn::helm
