#pragma once

// A chart repository's index.yaml, loaded the way Helm 3.16 loads it, into a compact read-only
// form.
//
// The text is decoded while libyaml reads it: no node tree of the whole document is built, so a
// large index costs little more than the entries kept. Every text of the index (names, versions,
// descriptions, URLs) lives once in the index's own arena; repeated texts (the description of a
// chart shared by its versions, maintainers, home pages) are stored once, and so are repeated
// tables (a chart's keywords, maintainers, annotations and dependencies, usually the same in
// every version).
//
// Loading rules:
//   - an empty text fails with "empty index.yaml file";
//   - a text that is valid JSON is read as JSON (unknown keys ignored, a repeated key keeps the
//     last value), anything else as YAML with strict decoding: an unknown key fails
//     ("error unmarshaling JSON: while decoding JSON: json: unknown field \"x\""), so does a key
//     repeated in one mapping ("error converting YAML to JSON: yaml: unmarshal errors:\n  line 3:
//     key \"x\" already set in map"); keys match case-insensitively, as Go's JSON decoding does;
//   - numbers and bools in text fields become texts as sigs.k8s.io/yaml writes them
//     ("version: 1.0" is "1");
//   - each version entry is sanitised and validated like Chart.yaml metadata (its apiVersion
//     defaults to "v1"; a repeated dependency name or alias is tolerated); an invalid or null
//     entry is dropped with a log line "skipping loading invalid entry for chart \"x\" \"1.0\" from
//     <source>: validation: ...";
//   - the versions of each chart are sorted highest first (semver precedence; versions that do not
//     parse go last);
//   - a missing top-level apiVersion fails with "no API version specified", after the rest was
//     read.
// YAML anchors and aliases are refused ("repository index: aliases are not supported").

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace zarn::helm {

using StringPair = std::pair<std::string_view, std::string_view>;

struct IndexMaintainer {
  std::string_view name;
  std::string_view email;
  std::string_view url;
};

struct IndexDependency {
  std::string_view name;
  std::string_view version;  // a semver constraint
  std::string_view repository;
  std::string_view condition;
  std::string_view alias;
  std::span<const std::string_view> tags;
  bool enabled = false;
};

// One version of a chart. Every view points into the IndexFile that holds it and lives as long as
// that IndexFile.
struct ChartVersion {
  std::string_view name;
  std::string_view version;
  std::string_view api_version;
  std::string_view app_version;
  std::string_view description;
  std::string_view home;
  std::string_view icon;
  std::string_view kube_version;
  std::string_view type;
  std::string_view condition;
  std::string_view tags;
  std::string_view digest;   // lowercase hex SHA-256 of the archive, as the index says
  std::string_view created;  // RFC 3339 text as the index has it, "" when absent
  std::span<const std::string_view> keywords;
  std::span<const std::string_view> sources;
  std::span<const std::string_view> urls;  // Helm uses the first one only
  std::span<const IndexMaintainer> maintainers;
  std::span<const IndexDependency> dependencies;
  std::span<const StringPair> annotations;
  bool deprecated = false;
  bool removed = false;
};

// The versions of one chart, highest first.
struct ChartEntry {
  std::string_view name;
  std::span<const ChartVersion> versions;
};

// A loaded index. Movable, not copyable; immutable after loading, so const access from several
// threads is safe.
class IndexFile {
 public:
  IndexFile();
  ~IndexFile();
  IndexFile(IndexFile&&) noexcept;
  IndexFile& operator=(IndexFile&&) noexcept;

  std::string_view api_version() const;
  std::string_view generated() const;  // RFC 3339 text, "" when absent
  std::span<const std::string_view> public_keys() const;
  std::span<const StringPair> annotations() const;

  // Every chart, by name in byte order.
  std::span<const ChartEntry> entries() const;
  // The chart of that name, or nullptr.
  const ChartEntry* Find(std::string_view name) const;

  // Helm's IndexFile.Get: with an empty version the newest version that is not a pre-release;
  // otherwise the version whose text is exactly `version`, else the newest one that satisfies
  // `version` read as a constraint. Errors: "no chart name found", "no chart version found" for a
  // chart without versions, the constraint's parse error, and
  // "no chart version found for <name>-<version>".
  [[nodiscard]] Result<const ChartVersion*> Get(std::string_view name,
                                                std::string_view version) const;

  // Bytes held by the compact form (arena blocks and tables), for benchmarks.
  size_t MemoryUsage() const;

  struct Impl;  // implementation detail

 private:
  friend Result<IndexFile> LoadIndex(std::string_view, std::string_view);
  std::unique_ptr<Impl> impl_;
};

// Loads an index from its text. `source` names where it came from in the log lines of dropped
// entries (Helm uses the repository URL or the file path).
[[nodiscard]] Result<IndexFile> LoadIndex(std::string_view data, std::string_view source);

// Reads (base::ReadFile, up to 256 MiB) and loads a file; load errors are prefixed
// "error loading <path>: ".
[[nodiscard]] Result<IndexFile> LoadIndexFile(const std::string& path);

// Helm's ResolveReferenceURL: `ref` unchanged when it is an absolute URL, else resolved against
// `base` taken as a folder (its path gets exactly one trailing "/"), and the result takes the
// base's query string ("https://h/charts?x=1" and "a-1.0.tgz" give
// "https://h/charts/a-1.0.tgz?x=1"). Fails with "failed to parse <url> as URL: ..." for a text that
// is no URL.
[[nodiscard]] Result<std::string> ResolveReferenceURL(std::string_view base, std::string_view ref);

}  // namespace zarn::helm
