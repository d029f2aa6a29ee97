#pragma once

// .Files: a chart's non-template files as templates see them (Go's engine.files, a map from path
// to bytes) with Get, GetBytes, Glob, Lines, AsConfig and AsSecrets.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/helm/chart/chart.h"
#include "platform/json/marshal.h"
#include "platform/tmpl/func.h"

namespace zarn::helm {

class Files : public tmpl::TypedObject, public json::Marshaler {
 public:
  // The contents are viewed, not copied: the chart's files must outlive this object (a render).
  explicit Files(std::map<std::string, std::string_view> files) : files_(std::move(files)) {}
  // The files of a chart; a later file of the same name replaces an earlier one.
  static value::Value Make(const std::vector<File>& files);

  const std::map<std::string, std::string_view>& files() const { return files_; }

  std::string TypeName() const override { return "engine.files"; }
  bool Field(const std::string&, value::Value*) const override { return false; }
  std::string Format() const override;
  std::optional<tmpl::Signature> MethodSignature(std::string_view name) const override;
  Result<value::Value> CallMethod(const std::string& name,
                                  const std::vector<value::Value>& args) override;
  Result<std::string> MarshalJSON(bool escape_html) const override;
  // As Go's map[string][]byte under range, len, index, if and empty.
  const std::string* MapElemType() const override;
  size_t MapLen() const override { return files_.size(); }
  std::vector<std::string> MapKeys() const override;
  std::optional<value::Value> MapIndex(const std::string& key) const override;

 private:
  std::map<std::string, std::string_view> files_;
};

// The glob matching of .Files.Glob (gobwas/glob with separator '/'): '*' any run without '/',
// '**' any run, '?' one character but '/', '[abc]', '[a-z]', '[!...]', '{a,b}' alternatives,
// '\' quotes. nullopt for a malformed pattern (Glob then matches every file).
std::optional<bool> FilesGlobMatch(std::string_view pattern, std::string_view name);

}  // namespace zarn::helm
