#pragma once

// The .helmignore rules of a chart folder: which paths the folder loader leaves out.
//
// One pattern per line, blank lines and lines starting with '#' skipped, surrounding white space
// trimmed. A pattern is a Go filepath.Match glob; "**" is refused. A trailing '/' makes it match
// folders only. A pattern with a '/' in it (a leading one is dropped) matches the whole relative
// path, any other the base name. "!pat" ignores every path that does NOT match pat (and every
// file, when pat ends in '/'), at the point where it stands in the list.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::helm {

inline constexpr std::string_view kHelmIgnore = ".helmignore";

class IgnoreRules {
 public:
  // Parses the text of a .helmignore file (a leading byte-order mark is dropped). Errors:
  // "double-star (**) syntax is not supported", "syntax error in pattern".
  [[nodiscard]] static Result<IgnoreRules> Parse(std::string_view text);

  // Adds the rule every folder load uses: dotfiles directly under templates/.
  void AddDefaults();

  // Whether the path (relative to the chart root, '/'-separated) is left out.
  bool Ignore(std::string_view path, bool is_dir) const;

 private:
  struct Pattern {
    std::string glob;
    bool negate = false;
    bool must_dir = false;
    bool whole_path = false;
  };
  [[nodiscard]] Result<void> AddRule(std::string_view rule);

  std::vector<Pattern> patterns_;
};

}  // namespace zarn::helm
