/*
 * Looks header fields up by scanning a plain list, matching names by ASCII case folding and
 * leaving each stored name in the case it was added with. Repeated names stay separate fields.
 */
#include "platform/http/headers.h"
#include "platform/golang/strings.h"

#include <algorithm>

namespace zarn::http {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (golang::EqualFoldASCII(key, name)) return value;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (golang::EqualFoldASCII(key, name)) out.push_back(value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return golang::EqualFoldASCII(f.first, name); });
}

// Deleting first leaves one field for `name`, placed last: setting A in A, B, a gives B, A.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return golang::EqualFoldASCII(f.first, name); });
}

}  // namespace zarn::http
