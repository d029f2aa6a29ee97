#pragma once

// Chart.yaml, requirements.yaml and the lock files as Helm reads them, and the validation every
// loaded chart passes.
//
// Reading follows sigs.k8s.io/yaml into Helm's structs: YAML becomes JSON (keys as text), then the
// JSON is decoded field by field. Keys match their field without regard to ASCII case; when several
// spellings of one key are present, the one that sorts last byte-wise wins (the JSON object is
// written in sorted key order and decoded in that order). Numbers and booleans aimed at text fields
// become their text (floats as 32-bit floats in shortest form, so "version: 1.0" reads "1");
// a null leaves the field unchanged; unknown keys are ignored. Anything else of the wrong shape
// fails as Go's decoder does, e.g. "error unmarshaling JSON: while decoding JSON: json: cannot
// unmarshal array into Go struct field Metadata.name of type string".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/helm/chart/chart.h"

namespace zarn::helm {

// The null entries of a metadata document, which the model cannot hold but validation refuses.
struct MetadataNulls {
  bool maintainer = false;
  // How many dependencies came before the first null one, when there is one.
  std::optional<size_t> dependency;
};

// Decodes Chart.yaml (or requirements.yaml) text onto `md`: fields whose key is present are
// replaced, the others kept. Errors: the YAML reader's, and Go's decoding errors as above.
[[nodiscard]] Result<void> DecodeMetadata(std::string_view text, Metadata* md,
                                          MetadataNulls* nulls);

// Decodes Chart.lock or requirements.lock; nullopt for an empty document.
[[nodiscard]] Result<std::optional<Lock>> DecodeLock(std::string_view text);

// The same decoders over a document already read (JSON decoded into dynamic values, as a stored
// release holds its chart's metadata and lock).
[[nodiscard]] Result<void> DecodeMetadataValue(const value::Value& doc, Metadata* md,
                                               MetadataNulls* nulls);
[[nodiscard]] Result<std::optional<Lock>> DecodeLockValue(const value::Value& doc);

// Cleans the text fields (white space to blanks, unprintable runes dropped) and checks the metadata
// as Helm does on every load, in its order. Errors, each prefixed "validation: ":
//   "chart.metadata.apiVersion is required", "chart.metadata.name is required",
//   "chart.metadata.name \"<name>\" is invalid" (a name with a '/'),
//   "chart.metadata.version is required", "chart.metadata.version \"<v>\" is invalid" (not a
//   semantic version even by the lenient parser), "chart.metadata.type must be application or
//   library", "maintainers must not contain empty or null nodes",
//   "dependencies must not contain empty or null nodes",
//   "dependency \"<name>\" has disallowed characters in the alias",
//   "more than one dependency with name or alias \"<name>\"".
[[nodiscard]] Result<void> ValidateMetadata(Metadata* md, const MetadataNulls& nulls = {});

// Every white-space rune to a blank, runes that are not printable dropped.
std::string SanitizeString(std::string_view s);

}  // namespace zarn::helm
