#pragma once

// Helm's command-line values: the `--set name=value,a.b[0]=c` lines of --set, --set-string,
// --set-file and --set-json, and the merge of values files with them (Options.MergeValues of the
// Helm CLI).
//
// Syntax, as Helm 3.16 reads it: pairs split at ',', names at '.', list indexes in `[n]` (up to
// kMaxIndex, nested names up to kMaxNestedNameLevel levels), `{a,b}` for a list value, and '\'
// escaping the next character. --set types its values: true/false/null in any case, "0" and
// decimal integers without a leading zero as int64; everything else is a string. --set-string
// keeps strings, --set-file hands each value to a reader, --set-json decodes each value as one
// JSON document (numbers float64; an empty value is null).
//
// Error texts are Helm's, e.g. `key "name1" has no value (cannot end with ,)`,
// `index of 65537 is greater than maximum supported index of 65536`, `error parsing index:
// strconv.Atoi: parsing "x": invalid syntax`, `unable to parse key: interface conversion:
// interface {} is string, not map[string]interface {}`. As in Helm, the target map keeps what
// was set before an error.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/value/value.h"

namespace zarn::helm {

inline constexpr int kMaxIndex = 65536;
inline constexpr int kMaxNestedNameLevel = 30;

// Turns the text of one --set-file value (the path) into the value to set.
using RunesValueReader = std::function<Result<value::Value>(const std::string& text)>;

// Parses a --set line into a new map ("map[string]interface {}").
[[nodiscard]] Result<value::Value> ParseSet(std::string_view s);
// Parses a --set-string line into a new map.
[[nodiscard]] Result<value::Value> ParseSetString(std::string_view s);
// Parses a --set-file line into a new map, reading each value through `reader`.
[[nodiscard]] Result<value::Value> ParseFile(std::string_view s, const RunesValueReader& reader);

// The same, merging into `dest` (mutated in place; keys given override what is there).
[[nodiscard]] Result<void> ParseInto(std::string_view s, const value::Map& dest);
[[nodiscard]] Result<void> ParseIntoString(std::string_view s, const value::Map& dest);
[[nodiscard]] Result<void> ParseIntoFile(std::string_view s, const value::Map& dest,
                                         const RunesValueReader& reader);
// --set-json: each value is a JSON document ("a={\"b\":1},c=[1,2]"); JSON syntax errors are
// Go's decoder texts ("invalid character ']' after object key:value pair", "unexpected EOF").
[[nodiscard]] Result<void> ParseJSON(std::string_view s, const value::Map& dest);

// A --set line as YAML ("name: value"), without the trailing newline.
[[nodiscard]] Result<std::string> SetToYAML(std::string_view s);

// The values a user gives on the command line, in Helm's flag order.
struct ValuesOptions {
  std::vector<std::string> value_files;    // -f/--values
  std::vector<std::string> string_values;  // --set-string
  std::vector<std::string> values;         // --set
  std::vector<std::string> file_values;    // --set-file
  std::vector<std::string> json_values;    // --set-json
};

// Reads a values file or a --set-file path (a local path, "-" or a URL: the caller decides).
using ValuesFileReader = std::function<Result<std::string>(const std::string& path)>;

// Options.MergeValues: the values files in order, each parsed as YAML into a map and merged over
// the previous ones (nested maps merged, anything else replaced), then --set-json, --set,
// --set-string and --set-file lines applied in that order. Errors: the reader's error as is;
// "failed to parse <file>: <yaml error>"; "failed parsing --set-json data <line>" (Helm drops the
// cause there); "failed parsing --set data: <cause>", and likewise for --set-string and
// --set-file.
[[nodiscard]] Result<value::Value> MergeValues(const ValuesOptions& options,
                                               const ValuesFileReader& read_file);

}  // namespace zarn::helm
