/*
 * Walks all code points from 0 to 0x10FFFF, squeezes each predicate's and case mapping's answers
 * into runs of text, and compares the runs with a golden file of Go's answers. The golden lines
 * are grouped by section headers, and each header picks the function to run. A second test feeds
 * in values above the last code point, which belong to no class and map to themselves.
 */
#include "platform/golang/unicode.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "support/golden.h"

namespace zarn::golang {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// The runs of code points in a class, as the reference program lists them ("LO HI" in hex).
std::vector<std::string> ClassRuns(bool (*is)(char32_t)) {
  std::vector<std::string> out;
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    if (!is(r)) continue;
    // The inner loop leaves r on the last member of the run, so the outer increment skips only a
    // code point already known to be outside. Stopping at kMaxRune keeps the predicate from being
    // asked about 0x110000.
    char32_t lo = r;
    while (r < kMaxRune && is(r + 1)) ++r;
    out.push_back(fmt::format("{:X} {:X}", static_cast<uint32_t>(lo), static_cast<uint32_t>(r)));
  }
  return out;
}

// The runs over which a mapping adds the same non-zero delta ("LO HI DELTA").
std::vector<std::string> MapRuns(char32_t (*to)(char32_t)) {
  std::vector<std::string> out;
  // The subtraction is done in signed 64 bits because char32_t is unsigned and many mappings go
  // down: 'a' (0x61) to 'A' (0x41) must give -32.
  auto delta = [&](char32_t r) { return static_cast<int64_t>(to(r)) - static_cast<int64_t>(r); };
  for (char32_t r = 0; r <= kMaxRune; ++r) {
    int64_t d = delta(r);
    char32_t lo = r;
    while (r < kMaxRune && delta(r + 1) == d) ++r;
    if (d != 0) {
      out.push_back(
          fmt::format("{:X} {:X} {}", static_cast<uint32_t>(lo), static_cast<uint32_t>(r), d));
    }
  }
  return out;
}

// Every class and case mapping over all code points against Go's answers, compared per section
// so that a failure names the class and the first run that differs.
TEST(UnicodeTest, ClassesAndMappingsMatchGoOverAllRunes) {
  std::vector<std::string> golden = zarn::testing::ReadGoldenLines("golang/unicode_classes.txt");
  // Guards against an empty or cut golden file, which would leave little to compare.
  ASSERT_GT(golden.size(), 1000u);
  std::map<std::string, std::vector<std::string>> want;
  std::string section;
  for (const std::string& line : golden) {
    if (line.starts_with("#")) continue;
    if (line.starts_with("class ") || line.starts_with("map ")) {
      section = line;
      // Creates the entry even when no runs follow, so an empty section is still counted and
      // compared.
      want[section];
      continue;
    }
    want[section].push_back(line);
  }
  const std::map<std::string, bool (*)(char32_t)> classes = {
      {"class letter", IsLetter},  {"class digit", IsDigit}, {"class number", IsNumber},
      {"class upper", IsUpper},    {"class lower", IsLower}, {"class title", IsTitle},
      {"class punct", IsPunct},    {"class space", IsSpace}, {"class print", IsPrint},
      {"class graphic", IsGraphic}};
  const std::map<std::string, char32_t (*)(char32_t)> maps = {
      {"map toupper", ToUpper}, {"map tolower", ToLower}, {"map totitle", ToTitle}};
  // Equal counts, together with the unknown-section failure below, mean that each of the 13
  // functions is compared.
  ASSERT_EQ(want.size(), classes.size() + maps.size());
  for (const auto& [name, runs] : want) {
    SCOPED_TRACE(name);
    std::vector<std::string> got;
    if (auto c = classes.find(name); c != classes.end()) {
      got = ClassRuns(c->second);
    } else if (auto m = maps.find(name); m != maps.end()) {
      got = MapRuns(m->second);
    } else {
      ADD_FAILURE() << "unknown section";
      continue;
    }
    size_t i = 0;
    while (i < got.size() && i < runs.size() && got[i] == runs[i]) ++i;
    // Reached with i at the first difference, or at the end of the shorter list, whose side then
    // prints as (none).
    if (i < got.size() || i < runs.size()) {
      ADD_FAILURE() << "run " << i << ": got \"" << (i < got.size() ? got[i] : "(none)")
                    << "\", Go has \"" << (i < runs.size() ? runs[i] : "(none)") << "\"";
    }
  }
}

TEST(UnicodeTest, RunesBeyondTheLastBelongToNoClass) {
  for (char32_t r : {char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(IsLetter(r) || IsDigit(r) || IsNumber(r) || IsUpper(r) || IsLower(r) ||
                 IsTitle(r) || IsPunct(r) || IsSpace(r) || IsPrint(r) || IsGraphic(r));
    EXPECT_EQ(ToUpper(r), r);
    EXPECT_EQ(ToLower(r), r);
    EXPECT_EQ(ToTitle(r), r);
  }
}

}  // namespace
}  // namespace zarn::golang
