/*
 * Stores the staging area in files under a root folder and loads it back after a restart.
 * NewStagingPersist picks between a class that does nothing and one that works on disk, behind the
 * same interface. The disk class keeps only its paths, so each call works from what is on disk at
 * that moment. The JSON files are read through ReadIfPresent, where a missing file counts as no
 * content, and written through base::WriteFileAtomic. Packages are instead streamed by SavePackage
 * into a hidden temporary, a kind of name that LoadPackages skips.
 */
#include "deployment/staging/staging_persist.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "platform/json/decode_struct.h"
#include "platform/json/marshal.h"
#include "platform/json/unmarshal.h"
#include "platform/json/writer.h"

namespace zarn::deployment {

namespace {

namespace fs = std::filesystem;

// The persisted JSON files are small; one far larger is not ours.
constexpr size_t kMaxStateFileBytes = 64 * base::kMiB;
constexpr int kStateFileMode = 0644;

// A missing file reads as nothing; any other failure is the reader's error.
Result<std::optional<std::string>> ReadIfPresent(const std::string& path) {
  auto text = base::ReadFile(path, kMaxStateFileBytes);
  if (text) return std::optional<std::string>(std::move(*text));
  std::error_code ec;
  // Absence is looked into only after the read has failed, so there is no gap between a check and
  // the open. The result is empty only when the path surely does not exist: a file that is there
  // but cannot be opened, or a lookup that itself fails and sets ec, stays an error.
  if (text.error().Is(base::ErrFileOpen()) && !fs::exists(path, ec) && !ec) {
    return std::optional<std::string>();
  }
  return std::unexpected(text.error());
}

// Keeps the path out of the message and attaches it as internal detail, so the message text is the
// same for every store.
Error WithPath(Error cause, std::string message, const std::string& path) {
  return WithInternal(Wrap(std::move(cause), std::move(message)), path);
}

// Used without a root folder. Its loads give what the disk class gives when its files are missing,
// and its saves succeed, so callers need no separate case for a service that persists nothing.
class StagingPersistNoop : public StagingPersist {
 public:
  Result<void> Delete() override { return {}; }
  Result<std::vector<std::optional<PersistedChartDeployment>>> LoadCharts() override {
    return std::vector<std::optional<PersistedChartDeployment>>{};
  }
  Result<HelmStagingDeployOptions> LoadDeployOptions() override {
    return HelmStagingDeployOptions{};
  }
  Result<bool> LoadDeployStarted() override { return false; }
  Result<void> LoadPackages(const AddPackage&) override { return {}; }
  Result<void> SaveCharts(std::span<const std::shared_ptr<SourcedChartDeployment>>) override {
    return {};
  }
  Result<void> SaveDeployOptions(const HelmStagingDeployOptions&) override { return {}; }
  Result<void> SaveDeployStarted(bool) override { return {}; }
  Result<void> SavePackages(std::span<const http::FileHeader* const>) override { return {}; }
};

class StagingPersistImpl : public StagingPersist {
 public:
  explicit StagingPersistImpl(std::string root)
      : rootDir(std::move(root)),
        chartsFile(rootDir + "/charts.json"),
        packagesDir(rootDir + "/offline-packages"),
        deployOptionsFile(rootDir + "/deploy-options.json"),
        statusFile(rootDir + "/status.json") {}

  Result<void> Delete() override {
    std::error_code ec;
    fs::directory_iterator it(rootDir, ec);
    // A missing root is an error here, whereas the loads treat it as nothing stored.
    if (ec) {
      return std::unexpected(WithPath(base::PathError("open", rootDir, ec.value()),
                                      "failed to read persistent dir", rootDir));
    }
    // The entries are listed before the first removal, because it is unspecified whether a
    // directory iterator still sees entries that change while it runs.
    std::vector<fs::path> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& p : entries) {
      std::error_code ignored;
      fs::remove_all(p, ignored);
    }
    // Syncing the folder makes the removals themselves last through a crash.
    base::SyncDir(rootDir);
    return {};
  }

  Result<std::vector<std::optional<PersistedChartDeployment>>> LoadCharts() override {
    auto text = ReadIfPresent(chartsFile);
    if (!text)
      return std::unexpected(WithPath(text.error(), "failed to read charts file", chartsFile));
    std::vector<std::optional<PersistedChartDeployment>> out;
    if (!*text) return out;
    auto fail = [&](Error err) {
      return std::unexpected(WithPath(std::move(err), "failed to load charts file", chartsFile));
    };
    json::Decoded doc = json::Unmarshal(**text);
    if (doc.error) return fail(doc.error);
    // A document that is just null counts as an empty list, as it would for a Go slice.
    if (doc.value.IsNil()) return out;
    if (doc.value.kind() != value::Kind::kList) {
      return fail(json::UnmarshalTypeError(json::TypeName(doc.value), "",
                                           "[]deployment.PersistedChartDeployment"));
    }
    for (const value::Value& item : doc.value.AsList()->items) {
      if (item.IsNil()) {
        // A null element keeps its place, so a list of a chart, null and a chart loads as three
        // entries with the middle one empty.
        out.emplace_back();
        continue;
      }
      PersistedChartDeployment c;
      // The ID is decoded into 64 bits and checked before it is narrowed, so 2147483648, one above
      // the int32 maximum, is refused and does not wrap to a negative slot.
      int64_t id = 0;
      json::StructType type{"deployment.PersistedChartDeployment",
                            {json::String("Name", &c.name), json::String("Version", &c.version),
                             json::String("RepoURL", &c.repo_url), json::Int("ID", &id, "int32")}};
      if (auto decoded = json::DecodeStruct(item, type); !decoded) return fail(decoded.error());
      if (id < INT32_MIN || id > INT32_MAX) {
        return fail(json::UnmarshalTypeError("number " + std::to_string(id),
                                             "PersistedChartDeployment.ID", "int32"));
      }
      c.id = static_cast<int32_t>(id);
      out.emplace_back(std::move(c));
    }
    return out;
  }

  Result<HelmStagingDeployOptions> LoadDeployOptions() override {
    auto text = ReadIfPresent(deployOptionsFile);
    if (!text) {
      return std::unexpected(
          WithPath(text.error(), "failed to read options file", deployOptionsFile));
    }
    HelmStagingDeployOptions o;
    if (!*text) return o;
    if (auto decoded = json::DecodeJSON(**text, DeployOptionsType(o)); !decoded) {
      return std::unexpected(
          WithPath(decoded.error(), "failed to unmarshal options", deployOptionsFile));
    }
    return o;
  }

  Result<bool> LoadDeployStarted() override {
    auto text = ReadIfPresent(statusFile);
    if (!text)
      return std::unexpected(WithPath(text.error(), "failed to read status file", statusFile));
    bool started = false;
    if (!*text) return started;
    json::StructType type{"deployment.stagingPersistStatus",
                          {json::Bool("DeployStarted", &started)}};
    if (auto decoded = json::DecodeJSON(**text, type); !decoded) {
      return std::unexpected(WithPath(decoded.error(), "failed to unmarshal status", statusFile));
    }
    return started;
  }

  Result<void> LoadPackages(const AddPackage& add) override {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone counts as present
    // and ends in the error below, not in an empty load.
    if (!fs::exists(fs::symlink_status(packagesDir, ec))) return {};
    fs::directory_iterator it(packagesDir, ec);
    std::vector<std::string> names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Hidden names are the temporaries of a save that did not finish.
      if (!name.starts_with(".")) names.push_back(name);
    }
    // ec is shared by the opening and each step of the iterator, so this catches a failure of
    // either before any package is added.
    if (ec) {
      return std::unexpected(WithPath(base::PathError("open", packagesDir, ec.value()),
                                      "failed to read packages dir", packagesDir));
    }
    // Directory order is unspecified; sorting makes each load add the packages in the same order.
    // The order is by text, not by number: "package10" comes before "package9".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string path = packagesDir + "/" + name;
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        return std::unexpected(
            WithPath(base::PathError("open", path, errno), "failed to open package", path));
      }
      if (auto added = add(path, in); !added) {
        return std::unexpected(WithPath(added.error(), "failed to add package", path));
      }
    }
    return {};
  }

  Result<void> SaveCharts(std::span<const std::shared_ptr<SourcedChartDeployment>> slots) override {
    json::Writer w;
    w.BeginArray();
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      const HelmChartDeployment& d = slots[i]->Deployment();
      w.BeginObject();
      w.Key("Name");
      w.String(d.chart_name);
      w.Key("Version");
      w.String(d.chart_version);
      w.Key("RepoURL");
      w.String(slots[i]->RepoURL());
      w.Key("ID");
      // The ID is the index in slots, not in the written array. With slots 0 and 2 filled and 1
      // empty, the file holds two entries with IDs 0 and 2, so the gap can still be told.
      w.Int(static_cast<int64_t>(i));
      w.EndObject();
    }
    w.EndArray();
    if (auto written =
            base::WriteFileAtomic(chartsFile, json::Indent(w.str(), " "), kStateFileMode);
        !written) {
      return std::unexpected(
          WithPath(written.error(), "failed to persist charts to file", chartsFile));
    }
    return {};
  }

  Result<void> SaveDeployOptions(const HelmStagingDeployOptions& o) override {
    json::Writer w;
    WriteJSON(w, o);
    return base::WriteFileAtomic(deployOptionsFile, w.str(), kStateFileMode);
  }

  Result<void> SaveDeployStarted(bool started) override {
    // Only the error matters here; the flag read is dropped. A missing file reads as false, so the
    // first save goes through.
    ZARN_TRY(LoadDeployStarted());
    std::string text = started ? R"({"DeployStarted":true})" : R"({"DeployStarted":false})";
    if (auto written = base::WriteFileAtomic(statusFile, text, kStateFileMode); !written) {
      return std::unexpected(WithPath(written.error(), "failed to write status", statusFile));
    }
    return {};
  }

  Result<void> SavePackages(std::span<const http::FileHeader* const> files) override {
    for (const http::FileHeader* file : files) {
      auto in = file->Open();
      if (!in) {
        return std::unexpected(
            WithInternal(Wrap(in.error(), "failed to open package file"), file->filename()));
      }
      std::error_code ec;
      // A failure is not reported here; it shows when SavePackage cannot create its temporary in
      // the folder. As this runs per upload, an empty list creates no folder.
      fs::create_directories(packagesDir, ec);
      ZARN_TRY(SavePackage(**in));
    }
    return {};
  }

 private:
  // Copies one package to a hidden temporary, flushes it, then gives it its own name.
  Result<void> SavePackage(std::istream& in) {
    // The leading dot is what LoadPackages skips. Mode 0600 also becomes the mode of the stored
    // package, since a hard link is a second name for the same file.
    auto tmp = base::CreateUnique(packagesDir, ".package", 0600);
    if (!tmp) return std::unexpected(Wrap(tmp.error(), "failed to create destination file"));
    // Removes the temporary but does not close its descriptor, so the failure paths of the copy
    // close it before they call this.
    auto fail = [&](Error err, std::string message) {
      unlink(tmp->path.c_str());
      return std::unexpected(Wrap(std::move(err), std::move(message)));
    };
    std::vector<char> buf(size_t{1} << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually comes up short and sets the fail state, yet gcount still tells how
      // many bytes arrived. A 2.5 MiB upload gives two full reads and one of half a MiB, which is
      // written before the loop ends.
      size_t n = static_cast<size_t>(in.gcount());
      // write may take fewer bytes than asked, so the rest is offered again from done until the
      // whole buffer is out.
      for (size_t done = 0; done < n;) {
        ssize_t w = write(tmp->fd, buf.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          // errno is saved before close can overwrite it. A write that returns 0 sets no errno, so
          // EIO is reported for it.
          int err = w < 0 ? errno : EIO;
          close(tmp->fd);
          return fail(base::PathError("write", tmp->path, err), "failed to copy content");
        }
        done += static_cast<size_t>(w);
      }
    }
    // Reaching the end of the input sets the fail bit as well, so only bad() tells a real read
    // error from a normal end.
    if (in.bad()) {
      close(tmp->fd);
      return fail(PlainError("read error of the uploaded package"), "failed to copy content");
    }
    // The content must be on disk before the link below gives it a final name; otherwise a crash
    // could leave a package name with incomplete content.
    if (auto synced = base::SyncAndClose(tmp->fd, tmp->path); !synced) {
      return fail(synced.error(), "failed to copy content");
    }
    // The final name is taken exclusively (a hard link fails when the name exists), so a crash
    // leaves the complete package under its name, or only the hidden temporary.
    for (int attempt = 0;; ++attempt) {
      std::string name = packagesDir + "/package" + base::RandomDigits();
      if (link(tmp->path.c_str(), name.c_str()) == 0) break;
      // A name already taken leads to another random one, up to 10001 tries in all; any other
      // error ends the save at once.
      if (errno != EEXIST || attempt == 10000) {
        return fail(base::PathError("link", name, errno), "failed to create destination file");
      }
    }
    // Only the hidden name goes; the content lives on under the linked one. The folder is synced
    // after both changes, so one sync covers the new name and the removal.
    unlink(tmp->path.c_str());
    base::SyncDir(packagesDir);
    return {};
  }

  // This must stay the first member: members are initialised in the order of declaration, and the
  // constructor builds the other paths from it.
  std::string rootDir;
  std::string chartsFile;
  std::string packagesDir;
  std::string deployOptionsFile;
  std::string statusFile;
};

}  // namespace

std::unique_ptr<StagingPersist> NewStagingPersist(const std::string& root) {
  if (root.empty()) return std::make_unique<StagingPersistNoop>();
  return std::make_unique<StagingPersistImpl>(root);
}

}  // namespace zarn::deployment
