/*
 * Tells which class a rune belongs to and maps runes between cases. Class queries go to InTable
 * and case mappings to ToCase; both run a binary search over range tables and then test the single
 * range found. Most public functions answer low code points with plain comparisons first, so ASCII
 * text rarely needs a search.
 */
#include "platform/golang/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zarn::golang {
namespace {

struct RuneRange {
  uint32_t lo;
  uint32_t hi;
  uint32_t stride;
};

// A delta larger than any rune: the range alternates upper and lower case pairs.
constexpr int32_t kUpperLower = 0x10FFFF + 1;

struct CaseRange {
  uint32_t lo;
  uint32_t hi;
  int32_t delta[3];  // upper, lower, title
};

#include "platform/golang/unicode_tables.inc"

// Ranges must be sorted by lo and must not overlap, because only the one range the search lands on
// is tested.
template <size_t N>
bool InTable(const RuneRange (&table)[N], char32_t r) {
  // The last range whose lo is <= r.
  const RuneRange* end = table + N;
  const RuneRange* it = std::upper_bound(table, end, static_cast<uint32_t>(r),
                                         [](uint32_t v, const RuneRange& rr) { return v < rr.lo; });
  // r lies below the first range, and stepping back would leave the table.
  if (it == table) return false;
  --it;
  if (r > it->hi) return false;
  // With lo 0x100 and stride 2, 0x102 is a member and 0x101 is not.
  return it->stride == 1 || (r - it->lo) % it->stride == 0;
}

// The values index CaseRange::delta, and their low bit picks the half of a pair in ToCase, so they
// can't be renumbered freely.
enum CaseKind { kToUpper = 0, kToLower = 1, kToTitle = 2 };

char32_t ToCase(CaseKind kind, char32_t r) {
  if (r > 0x10FFFF) return r;
  const CaseRange* begin = kCaseRanges;
  const CaseRange* end = kCaseRanges + std::size(kCaseRanges);
  const CaseRange* it = std::upper_bound(begin, end, static_cast<uint32_t>(r),
                                         [](uint32_t v, const CaseRange& cr) { return v < cr.lo; });
  if (it == begin) return r;
  --it;
  if (r > it->hi) return r;
  int32_t delta = it->delta[kind];
  if (delta > 0x10FFFF) {
    // Pairs alternate upper (even offset) and lower (odd offset); title maps like upper.
    uint32_t off = (static_cast<uint32_t>(r) - it->lo) & ~1u;
    // For a pair range with lo 0x100, 0x101 has off 0: upper gives 0x100 and lower 0x101.
    return static_cast<char32_t>(it->lo + (off | (static_cast<uint32_t>(kind) & 1u)));
  }
  return static_cast<char32_t>(static_cast<int32_t>(r) + delta);
}

}  // namespace

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return InTable(kUpper, r);
}
bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return InTable(kLower, r);
}
bool IsTitle(char32_t r) {
  if (r < 0x100) return false;
  return InTable(kTitle, r);
}
bool IsLetter(char32_t r) { return InTable(kLetter, r); }
bool IsNumber(char32_t r) { return InTable(kNumber, r); }
bool IsDigit(char32_t r) {
  // Superscript digits such as U+00B2 are numbers but not decimal digits.
  if (r < 0x100) return r >= '0' && r <= '9';
  return InTable(kDigit, r);
}
bool IsPunct(char32_t r) { return InTable(kPunct, r); }
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InTable(kPrint, r);
}
bool IsGraphic(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return InTable(kGraphic, r);
}
bool IsSpace(char32_t r) {
  if (r < 0x100) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
    }
    return false;
  }
  return InTable(kWhiteSpace, r);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return ToCase(kToUpper, r);
}
char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return ToCase(kToLower, r);
}
char32_t ToTitle(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return ToCase(kToTitle, r);
}

}  // namespace zarn::golang
