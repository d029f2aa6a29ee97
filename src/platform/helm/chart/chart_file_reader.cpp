/*
 * Fetches one named file from a chart, be it a folder or an archive, and separately picks a few
 * text fields out of Chart.yaml without building a chart. A stat of the chart path selects the
 * reader, and both readers strip a byte-order mark and report an absent file in the same words.
 * The parser takes plain text, so it works the same for either source.
 */
#include "platform/helm/chart/chart_file_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/file.h"
#include "platform/golang/strconv_float.h"
#include "platform/golang/strings.h"
#include "platform/helm/chart/metadata.h"
#include "platform/value/value.h"
#include "platform/yaml/decode.h"

namespace zarn::helm {
namespace {

Result<std::string> ReadFromArchive(const std::string& path, std::string_view name) {
  // The whole archive is read first, so a bad entry elsewhere fails the call even when the wanted
  // file is fine.
  ZARN_ASSIGN_OR_RETURN(std::vector<BufferedFile> files, ReadArchiveFile(path));
  // A repeated name: the last entry wins, as when the chart is built.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (it->name == name) return std::move(it->data);
  }
  return std::unexpected(Errorf("{} file is missing", name));
}

Result<std::string> ReadFromDirectory(const std::string& dir, std::string_view name) {
  std::string path = dir + "/" + std::string(name);
  struct stat st;
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(Errorf("{} file is missing", name));
    return std::unexpected(base::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        Errorf("cannot load irregular file {} as it has file mode type bits set", path));
  }
  auto data = base::ReadFile(path, kMaxChartFileSize);
  if (!data) {
    // Only the size error is reworded, to match the archive reader's text; others pass through.
    if (!data.error().Is(base::ErrFileTooLarge())) return std::unexpected(data.error());
    return std::unexpected(
        Errorf("decompressed chart file \"{}\" is larger than the maximum file size {}", name,
               kMaxChartFileSize));
  }
  StripBOM(&*data);
  return std::move(*data);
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
      // Formatted with the shortest digits that identify a 32-bit float, so an unquoted version
      // 1.10 becomes "1.1".
      return std::optional<std::string>(golang::FormatFloat(v.AsFloat(), 'g', -1, 32));
    default:
      return std::unexpected(Errorf("cannot read Chart.yaml field \"{}\": not a text", key));
  }
}

}  // namespace

Result<std::string> ReadChartFile(const std::string& chart_path, std::string_view name) {
  struct stat st;
  if (stat(chart_path.c_str(), &st) != 0) {
    // The C library's words, which callers match.
    return std::unexpected(Errorf("stat {}: {}", chart_path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return ReadFromDirectory(chart_path, name);
  return ReadFromArchive(chart_path, name);
}

Result<ChartYAMLFields> ParseChartYAMLFields(std::string_view text) {
  ZARN_ASSIGN_OR_RETURN(value::Value doc, yaml::UnmarshalV2(text));
  ChartYAMLFields fields;
  if (doc.IsNil()) return fields;
  if (doc.kind() != value::Kind::kAnyMap) {
    return std::unexpected(PlainError("Chart.yaml is not a mapping"));
  }
  struct Target {
    std::string_view key;
    std::string* out;
    bool exact = false;  // an exactly spelled key was seen: it wins over other spellings
  };
  Target targets[] = {{"apiVersion", &fields.api_version},
                      {"name", &fields.name},
                      {"version", &fields.version},
                      {"description", &fields.description}};
  for (const auto& [key, v] : doc.AsAnyMap()->items) {
    std::string key_text = yaml::FormatScalar(key);
    for (Target& t : targets) {
      if (!golang::EqualFoldASCII(key_text, t.key)) continue;
      bool exact = key_text == t.key;
      // Skipped before conversion, so a list under an ignored spelling causes no error. With
      // "name: b" then "Name: a" the result is "b"; between two inexact spellings the later wins.
      if (t.exact && !exact) continue;
      ZARN_ASSIGN_OR_RETURN(std::optional<std::string> s, FieldText(t.key, v));
      // Null keeps the earlier text yet still marks the key as seen: "Name: a" then "name: null"
      // gives "a", and a later "NAME" is ignored.
      if (s) *t.out = std::move(*s);
      t.exact = t.exact || exact;
    }
  }
  // Runs once the winning spelling is settled; the two version fields are returned as converted.
  fields.name = SanitizeString(fields.name);
  fields.description = SanitizeString(fields.description);
  return fields;
}

}  // namespace zarn::helm
