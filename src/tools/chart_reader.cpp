/*
 * Gets one file out of a Helm chart, packed or unpacked, and reads the identifying fields of a
 * Chart.yaml. ReadChartFile decides by the path's file type: a directory is read with plain file
 * calls, anything else as a gzip-compressed tar through libarchive, where entry names are checked
 * even if they are not the wanted one. Both ways enforce the per-file size limit and drop a
 * leading byte order mark. ParseChartYAMLFields is a separate step on the text: FieldText turns
 * YAML values into strings, and SanitizeString cleans the name and description at the end.
 */
#include "tools/chart_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "platform/golang/path.h"
#include "platform/golang/strconv_float.h"
#include "platform/golang/strings.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"
#include "platform/value/value.h"
#include "platform/yaml/decode.h"

namespace zarn::tools {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

void StripBOM(std::string* data) {
  if (std::string_view(*data).substr(0, kBOM.size()) == kBOM) data->erase(0, kBOM.size());
}

struct ArchiveCloser {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The message belongs to the archive handle, so it is formatted into the Error while the handle
// still exists. libarchive may have no message, hence the null test.
Error ArchiveError(struct archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Errorf("{}: {}", what, text != nullptr ? text : "unknown archive error");
}

// The entry's path inside the chart: the first component dropped, the rest checked as Helm's
// loader checks it.
Result<std::string> ChartPathOfEntry(std::string_view entry_name) {
  // One backslash anywhere makes it the only separator. In "mychart/templates/a.yaml" the
  // delimiter is "/" and the rest is "templates/a.yaml".
  char delimiter = entry_name.find('\\') != std::string_view::npos ? '\\' : '/';
  size_t first = entry_name.find(delimiter);
  std::string rest =
      first == std::string_view::npos ? std::string() : std::string(entry_name.substr(first + 1));
  for (char& c : rest) {
    if (c == delimiter) c = '/';
  }
  if (!rest.empty() && rest[0] == '/') {
    return std::unexpected(PlainError("chart illegally contains absolute paths"));
  }
  std::string clean = golang::PathClean(rest);
  // A name with no delimiter leaves an empty rest, which Go's path cleaning turns into ".", so a
  // file lying beside the chart's folder is refused here.
  if (clean == ".") {
    return std::unexpected(
        Errorf("chart illegally contains content outside the base directory: \"{}\"", entry_name));
  }
  // Cleaning has folded the inner ".." parts, so one that climbs out now stands at the front:
  // "a/../../b" has become "../b". Being a prefix test, it also refuses a name such as "..data".
  if (clean.starts_with("..")) {
    return std::unexpected(PlainError("chart illegally references parent directory"));
  }
  // Matches a Windows drive path such as "c:/x". The cast is needed because isalpha is undefined
  // for negative char values.
  if (clean.size() >= 3 && std::isalpha(static_cast<unsigned char>(clean[0])) && clean[1] == ':' &&
      clean[2] == '/') {
    return std::unexpected(PlainError("chart contains illegally named files"));
  }
  return clean;
}

// Reads the current entry's data, failing past `limit` bytes.
Result<std::string> ReadEntryData(struct archive* a, std::string_view name, size_t limit) {
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return std::unexpected(ArchiveError(a, "failed to read the chart archive"));
    if (n == 0) break;
    // The test runs before the append, so `data` does not grow past `limit`, whatever size the
    // entry's header declares.
    if (data.size() + static_cast<size_t>(n) > limit) {
      return std::unexpected(Errorf(
          "decompressed chart file \"{}\" is larger than the maximum file size {}", name, limit));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadFromArchive(const std::string& path, std::string_view name) {
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
    char magic[3] = {};
    in.read(magic, sizeof magic);
    // A gzip stream starts with these bytes, the third being the deflate method. Testing them
    // first gives a clear message for a file of another kind, before libarchive opens it.
    if (in.gcount() != 3 || magic[0] != '\x1f' || magic[1] != '\x8b' || magic[2] != '\x08') {
      return std::unexpected(Errorf("file '{}' does not appear to be a gzipped archive", path));
    }
  }
  std::unique_ptr<struct archive, ArchiveCloser> a(archive_read_new());
  if (!a) return std::unexpected(PlainError("failed to set up the archive reader"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a.get(), "failed to read the chart archive"));
  }
  std::optional<std::string> found;
  size_t total = 0;
  bool any_file = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning still comes with a usable entry, so it does not end the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return std::unexpected(ArchiveError(a.get(), "failed to read the chart archive"));
    }
    // Directories carry no file; libarchive consumes PAX headers itself.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    const char* raw_name = archive_entry_pathname(entry);
    std::string entry_name = raw_name != nullptr ? raw_name : "";
    int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (size < 0) size = 0;
    // `total` stays at or below the limit, so the subtraction cannot wrap; the sum `total + size`
    // might overflow on a huge declared size.
    if (static_cast<uint64_t>(size) > kMaxChartArchiveSize - total) {
      return std::unexpected(Errorf("decompressed chart is larger than the maximum file size {}",
                                    kMaxChartArchiveSize));
    }
    total += static_cast<size_t>(size);
    if (static_cast<uint64_t>(size) > kMaxChartFileSize) {
      return std::unexpected(
          Errorf("decompressed chart file \"{}\" is larger than the maximum file size {}",
                 entry_name, kMaxChartFileSize));
    }
    ZARN_ASSIGN_OR_RETURN(std::string chart_path, ChartPathOfEntry(entry_name));
    any_file = true;
    // The walk goes on after a match, so later entries are checked too, and of several entries
    // with the wanted path the last one counts.
    if (chart_path != name) continue;
    // Links carry no data of their own.
    if (archive_entry_filetype(entry) != AE_IFREG) {
      // Found but empty: the caller gets an empty text, not the "file is missing" error.
      found = std::string();
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(std::string data, ReadEntryData(a.get(), entry_name, kMaxChartFileSize));
    StripBOM(&data);
    found = std::move(data);
  }
  // Directories are skipped before `any_file` is set, so an archive holding nothing else fails
  // here and not with the missing-file message.
  if (!any_file) return std::unexpected(PlainError("no files in chart archive"));
  if (!found) return std::unexpected(Errorf("{} file is missing", name));
  return std::move(*found);
}

Result<std::string> ReadFromDirectory(const std::string& dir, std::string_view name) {
  std::string path = dir + "/" + std::string(name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(Errorf("{} file is missing", name));
    return std::unexpected(Errorf("stat {}: {}", path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        Errorf("cannot load irregular file {} as it has file mode type bits set", path));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxChartFileSize) {
    return std::unexpected(
        Errorf("decompressed chart file \"{}\" is larger than the maximum file size {}", name,
               kMaxChartFileSize));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string data;
  // One byte more than allowed is requested: if the file grew after stat, the read returns more
  // than the limit and the size test below catches it. Reaching the end early is the normal case
  // and sets failbit, so only bad() counts as an error.
  data.resize(kMaxChartFileSize + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return std::unexpected(Errorf("read {}: {}", path, std::strerror(errno)));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxChartFileSize) {
    return std::unexpected(
        Errorf("decompressed chart file \"{}\" is larger than the maximum file size {}", name,
               kMaxChartFileSize));
  }
  StripBOM(&data);
  return data;
}

// Helm's loader turns every white-space rune of the chart's name and description into a blank and
// drops runes that are not printable.
std::string SanitizeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, width] = golang::DecodeRune(s);
    s.remove_prefix(width);
    // White space is tested first, because a tab or newline is not printable and would otherwise
    // be dropped: a tab between "a" and "b" becomes a blank, while a bell character vanishes.
    if (golang::IsSpace(r)) {
      out.push_back(' ');
    } else if (golang::IsPrint(r)) {
      golang::AppendRune(out, r);
    }
  }
  return out;
}

// The text Helm's loader stores for a Chart.yaml value aimed at a string field; nullopt for null.
Result<std::optional<std::string>> FieldText(std::string_view key, const value::Value& v) {
  switch (v.kind()) {
    case value::Kind::kNil:
      return std::optional<std::string>();
    case value::Kind::kString:
      return std::optional<std::string>(v.AsString());
    case value::Kind::kBool:
      return std::optional<std::string>(v.AsBool() ? "true" : "false");
    case value::Kind::kInt:
    case value::Kind::kInt64:
      return std::optional<std::string>(std::to_string(v.AsInt()));
    case value::Kind::kUint64:
      return std::optional<std::string>(std::to_string(v.AsUint64()));
    case value::Kind::kFloat64:
      // An unquoted number reaches a text field this way: `version: 1.10` is the float 1.1, and
      // the shortest digits that identify it as a 32-bit float give "1.1". The trailing zero is
      // lost.
      return std::optional<std::string>(golang::FormatFloat(v.AsFloat(), 'g', -1, 32));
    default:
      return std::unexpected(Errorf("cannot read Chart.yaml field \"{}\": not a text", key));
  }
}

}  // namespace

Result<std::string> ReadChartFile(const std::string& chart_path, std::string_view name) {
  struct stat st;
  if (stat(chart_path.c_str(), &st) != 0) {
    return std::unexpected(Errorf("stat {}: {}", chart_path, std::strerror(errno)));
  }
  // stat follows symbolic links, so a link to a directory is read as a directory.
  if (S_ISDIR(st.st_mode)) return ReadFromDirectory(chart_path, name);
  return ReadFromArchive(chart_path, name);
}

Result<ChartYAMLFields> ParseChartYAMLFields(std::string_view text) {
  ZARN_ASSIGN_OR_RETURN(value::Value doc, yaml::UnmarshalV2(text));
  ChartYAMLFields fields;
  // An empty or null document is no error; the fields keep their defaults, and the caller has to
  // cope with that.
  if (doc.IsNil()) return fields;
  if (doc.kind() != value::Kind::kAnyMap) {
    return std::unexpected(PlainError("Chart.yaml is not a mapping"));
  }
  struct Target {
    std::string_view key;
    std::string* out;
    bool exact = false;  // an exactly spelled key was seen: it wins over other spellings
  };
  // The targets point into `fields`, so the loop writes straight into the result.
  Target targets[] = {{"apiVersion", &fields.api_version},
                      {"name", &fields.name},
                      {"version", &fields.version},
                      {"description", &fields.description}};
  for (const auto& [key, v] : doc.AsAnyMap()->items) {
    std::string key_text = yaml::FormatScalar(key);
    for (Target& t : targets) {
      // With the keys `Name: a`, `name: b`, `NAME: c` met in that order, the first sets "a", the
      // exact spelling replaces it, and the third is skipped, which leaves "b". Without an exact
      // key the last spelling met wins.
      if (!golang::EqualFoldASCII(key_text, t.key)) continue;
      bool exact = key_text == t.key;
      if (t.exact && !exact) continue;
      ZARN_ASSIGN_OR_RETURN(std::optional<std::string> s, FieldText(t.key, v));
      // A null value leaves an earlier text in place, yet an exactly spelled key with null still
      // shuts out other spellings that follow.
      if (s) *t.out = std::move(*s);
      t.exact = t.exact || exact;
    }
  }
  fields.name = SanitizeString(fields.name);
  fields.description = SanitizeString(fields.description);
  return fields;
}

}  // namespace zarn::tools
