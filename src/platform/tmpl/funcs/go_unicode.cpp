/*
 * Classifies and case-maps runes with range tables, and builds string operations with Go's
 * behaviour on top of them. Several predicates and the case functions answer low code points
 * directly and binary-search a table for the rest. The string functions walk UTF-8 text one
 * decoded rune at a time, which ends only because a decode of non-empty text consumes at least one
 * byte. Trimming and Fields return views into the caller's text, which must outlive them; the
 * mapping, SplitN and ReplaceAll functions return new strings.
 */
#include "platform/tmpl/funcs/go_unicode.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace zarn::tmpl::funcs {
namespace {

// Holds lo, lo + stride, lo + 2 * stride and so on, up to hi inclusive. The stride must not be
// zero, since InTable takes a remainder by it.
struct RuneRange {
  uint32_t lo;
  uint32_t hi;
  uint32_t stride;
};

// A delta larger than any rune: the range alternates upper and lower case pairs.
constexpr int32_t kUpperLower = 0x10FFFF + 1;

// Has one delta per CaseKind for the runes lo..hi inclusive; kUpperLower in a slot selects the
// pairing rule in ToCase instead of an addition.
struct CaseRange {
  uint32_t lo;
  uint32_t hi;
  int32_t delta[3];  // upper, lower, title
};

#include "platform/tmpl/funcs/unicode_tables.inc"

template <size_t N>
bool InTable(const RuneRange (&table)[N], char32_t r) {
  // The last range whose lo is <= r.
  const RuneRange* end = table + N;
  // upper_bound gives the first range that starts after r, so the candidate is the one before it.
  // This needs a table sorted by lo, without overlaps.
  const RuneRange* it = std::upper_bound(table, end, static_cast<uint32_t>(r),
                                         [](uint32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == table) return false;
  --it;
  if (r > it->hi) return false;
  // With lo 0x100 and stride 2, 0x104 is a member (offset 4) and 0x105 is not (offset 5).
  return it->stride == 1 || (r - it->lo) % it->stride == 0;
}

// The values index CaseRange::delta, and their lowest bit picks the half of a pair in ToCase, so
// they cannot be renumbered freely.
enum CaseKind { kToUpper = 0, kToLower = 1, kToTitle = 2 };

char32_t ToCase(CaseKind kind, char32_t r) {
  if (r > 0x10FFFF) return r;
  const CaseRange* begin = kCaseRanges;
  const CaseRange* end = kCaseRanges + std::size(kCaseRanges);
  const CaseRange* it = std::upper_bound(begin, end, static_cast<uint32_t>(r),
                                         [](uint32_t v, const CaseRange& cr) { return v < cr.lo; });
  if (it == begin) return r;
  --it;
  // A rune in a gap between ranges has no mapping and comes back unchanged, as does one below the
  // first range.
  if (r > it->hi) return r;
  int32_t delta = it->delta[kind];
  if (delta > 0x10FFFF) {
    // Pairs alternate upper (even offset) and lower (odd offset); title maps like upper.
    uint32_t off = (static_cast<uint32_t>(r) - it->lo) & ~1u;
    // In a pair range with lo 0x100, lowering 0x100 gives 0x100 + (0 | 1) = 0x101, and uppering
    // 0x101 clears the low bit to give 0x100.
    return static_cast<char32_t>(it->lo + (off | (static_cast<uint32_t>(kind) & 1u)));
  }
  // The sum is signed because a delta can be negative.
  return static_cast<char32_t>(static_cast<int32_t>(r) + delta);
}

// strings.Map: every rune mapped once, in order; invalid bytes come out as U+FFFD.
template <class F>
std::string MapRunes(std::string_view s, F&& mapping) {
  std::string out;
  // Only a first guess: a mapped rune may take more or fewer bytes than its source.
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    base::AppendRune(out, mapping(r));
    s.remove_prefix(n);
  }
  return out;
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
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
  if (r < 0x100) return r >= '0' && r <= '9';
  return InTable(kDigit, r);
}
bool IsPunct(char32_t r) { return InTable(kPunct, r); }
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

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
}

std::string FromRunes(const std::u32string& runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) base::AppendRune(out, r);
  return out;
}

std::string StringsToUpper(std::string_view s) {
  // In pure ASCII no byte belongs to a longer sequence, so a copy can be changed byte by byte;
  // other text may change length.
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return MapRunes(s, [](char32_t r) { return ToUpper(r); });
}

std::string StringsToLower(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  return MapRunes(s, [](char32_t r) { return ToLower(r); });
}

namespace {
// Tells whether a rune following r starts a word. ASCII punctuation other than '_' separates
// words, but beyond ASCII only white space does.
bool IsTitleSeparator(char32_t r) {
  if (r <= 0x7F) {
    if ((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_') {
      return false;
    }
    return true;
  }
  if (IsLetter(r) || IsDigit(r)) return false;
  return IsSpace(r);
}
}  // namespace

std::string StringsTitle(std::string_view s) {
  // The initial space makes the first rune a word start. Since an apostrophe separates too, "don't
  // go" becomes "Don'T Go".
  char32_t prev = ' ';
  return MapRunes(s, [&prev](char32_t r) {
    char32_t out = IsTitleSeparator(prev) ? ToTitle(r) : r;
    prev = r;
    return out;
  });
}

namespace {

// strings.TrimFunc: drops leading and trailing runes for which cut answers true.
template <class Pred>
std::string_view TrimFunc(std::string_view s, Pred cut) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (!cut(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [r, n] = base::DecodeLastRune(s);
    if (!cut(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return TrimFunc(s, IsSpace); }

// The cutset is a set of runes, not a prefix or suffix: trimming "xyabcx" with "yx" leaves "abc".
std::string_view TrimCutset(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  std::u32string cut = Runes(cutset);
  return TrimFunc(s, [&](char32_t r) { return cut.find(r) != std::u32string::npos; });
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means that no field is open, so a run of spaces yields no empty fields: " a  b" gives "a"
  // and "b".
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> SplitN(std::string_view s, std::string_view sep, long long n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One piece per UTF-8 sequence; the last piece takes the rest.
    size_t count = 0;
    size_t i = 0;
    while (i < s.size()) {
      // With n - 1 pieces out, this is the last: "abc" with n = 2 gives "a" and "bc". A negative n
      // sets no limit.
      if (n > 0 && static_cast<long long>(count) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      auto [r, w] = base::DecodeRune(s.substr(i));
      (void)r;
      out.emplace_back(s.substr(i, w));
      i += w;
      ++count;
    }
    return out;
  }
  size_t start = 0;
  // Stops after n - 1 cuts, leaving the remainder as the last piece: "a,b,c" with n = 2 gives "a"
  // and "b,c". An empty s gives one empty piece here, but none with an empty separator.
  while (n < 0 || static_cast<long long>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s) {
  std::string out;
  if (old_s.empty()) {
    // An empty old_s matches before each rune and at the end, so "ab" with "-" gives "-a-b-". A
    // rune takes at least one byte, hence at most s.size() + 1 insertions.
    out.reserve(s.size() + new_s.size() * (s.size() + 1));
    out.append(new_s);
    while (!s.empty()) {
      auto [r, n] = base::DecodeRune(s);
      (void)r;
      out.append(s.substr(0, n));
      out.append(new_s);
      s.remove_prefix(n);
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(old_s, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(new_s);
    // The search resumes after the match in s, so inserted text is not matched again: replacing
    // "aa" by "b" in "aaa" gives "ba".
    start = pos + old_s.size();
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace zarn::tmpl::funcs
