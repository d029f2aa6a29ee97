// Sprig's regular expression functions. The plain forms of the find, replace and split
// functions fail on a bad expression with regexp.MustCompile's message; regexMatch answers
// false instead; the must forms return the compile error.

#include <string>
#include <vector>

#include "platform/tmpl/funcs/go_regexp.h"
#include "platform/tmpl/funcs/sprig_internal.h"

namespace zarn::tmpl::funcs {
namespace {

using Re = std::shared_ptr<const GoRegexp>;

// Compiles, with the error of MustCompile (must == false) or of Compile.
Result<Re> Compile(const std::string& expr, bool must) {
  auto re = GoRegexp::Compile(expr);
  if (re) return *re;
  if (must) return std::unexpected(re.error());
  return std::unexpected(PlainError(GoRegexp::MustCompileMessage(expr, re.error())));
}

}  // namespace

void AddRegexFuncs(FuncMap& m) {
  m["regexMatch"] = MakeFunc([](std::string expr, std::string s) {
    auto re = GoRegexp::Compile(expr);
    return re && (*re)->MatchString(s);
  });
  m["mustRegexMatch"] = MakeFunc([](std::string expr, std::string s) -> Result<bool> {
    ZARN_ASSIGN_OR_RETURN(Re re, Compile(expr, true));
    return re->MatchString(s);
  });
  for (bool must : {false, true}) {
    std::string p = must ? "mustR" : "r";
    m[p + "egexFindAll"] =
        MakeFunc([must](std::string expr, std::string s,
                        Int n) -> Result<std::optional<std::vector<std::string>>> {
          ZARN_ASSIGN_OR_RETURN(Re re, Compile(expr, must));
          // Go answers nil for no match.
          std::vector<std::string> found = re->FindAllString(s, n.v);
          if (found.empty()) return std::nullopt;
          return found;
        });
    m[p + "egexFind"] = MakeFunc([must](std::string expr, std::string s) -> Result<std::string> {
      ZARN_ASSIGN_OR_RETURN(Re re, Compile(expr, must));
      return re->FindString(s);
    });
    m[p + "egexReplaceAll"] = MakeFunc([must](CallContext& ctx, std::string expr, std::string s,
                                              std::string repl) -> Result<std::string> {
      ZARN_ASSIGN_OR_RETURN(Re re, Compile(expr, must));
      std::string out = re->ReplaceAllString(s, repl);
      if (out.size() > s.size()) ZARN_TRY(ChargeSize(ctx, out.size() - s.size()));
      return out;
    });
    m[p + "egexReplaceAllLiteral"] =
        MakeFunc([must](CallContext& ctx, std::string expr, std::string s,
                        std::string repl) -> Result<std::string> {
          ZARN_ASSIGN_OR_RETURN(Re re, Compile(expr, must));
          std::string out = re->ReplaceAllLiteralString(s, repl);
          if (out.size() > s.size()) ZARN_TRY(ChargeSize(ctx, out.size() - s.size()));
          return out;
        });
    m[p + "egexSplit"] = MakeFunc([must](std::string expr, std::string s,
                                         Int n) -> Result<std::optional<std::vector<std::string>>> {
      ZARN_ASSIGN_OR_RETURN(Re re, Compile(expr, must));
      // Go answers nil for a count of 0.
      if (n.v == 0) return std::nullopt;
      return re->Split(s, n.v);
    });
  }
  m["regexQuoteMeta"] = MakeFunc([](std::string s) { return QuoteMeta(s); });
}

}  // namespace zarn::tmpl::funcs
