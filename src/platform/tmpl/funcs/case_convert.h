#pragma once

// Word-based case conversions as Sprig's snakecase, kebabcase, camelcase, swapcase, untitle,
// initials and nospace compute them (the behaviour of huandu/xstrings and Masterminds/goutils,
// quirks included: initials and nospace look at single bytes, not runes).

#include <string>
#include <string_view>

namespace zarn::tmpl::funcs {

std::string ToSnakeCase(std::string_view s);
std::string ToKebabCase(std::string_view s);
// Sprig's camelcase: upper camel case as xstrings 1.5 computes it (ToPascalCase).
std::string ToPascalCase(std::string_view s);
std::string SwapCase(std::string_view s);
std::string Uncapitalize(std::string_view s);
std::string Initials(std::string_view s);
std::string DeleteWhiteSpace(std::string_view s);
// goutils.WrapCustom(s, width, newline, wrap_long_words); newline "" means "\n".
std::string WrapCustom(std::string_view s, long long width, std::string_view newline,
                       bool wrap_long_words);
// goutils.AbbreviateFull; false for its argument errors.
bool AbbreviateFull(std::string_view s, long long offset, long long max_width, std::string* out);

}  // namespace zarn::tmpl::funcs
