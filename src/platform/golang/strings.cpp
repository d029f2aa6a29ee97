/*
 * Offers case mapping, trimming, splitting, replacing and comparing on UTF-8 byte strings.
 * Rune-aware functions take one rune at a time from DecodeRune and advance by the byte count it
 * reports, with MapRunes and TrimFunc as the shared loops for mapping and trimming. TrimSpace,
 * TrimCutset and Fields return views into the caller's text, which must outlive them, while
 * functions that build text return strings of their own.
 */
#include "platform/golang/strings.h"

#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"

namespace zarn::golang {
namespace {

// strings.Map: every rune mapped once, in order; invalid bytes come out as U+FFFD.
template <class F>
std::string MapRunes(std::string_view s, F&& mapping) {
  std::string out;
  // This is only a first guess at the size, since a mapped rune may need more bytes than its
  // source.
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    AppendRune(out, mapping(r));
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

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(n);
  }
  return out;
}

std::string FromRunes(const std::u32string& runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

std::string StringsToUpper(std::string_view s) {
  // Pure ASCII text is changed byte by byte without decoding; a single byte of 0x80 or above sends
  // the whole text through MapRunes.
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
// Within ASCII, everything but letters, digits and the underscore separates words, so an
// apostrophe does too; beyond ASCII only white space does.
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
  // Starting with a space makes the first rune count as the start of a word. prev holds the source
  // rune, not the mapped one, and relies on MapRunes visiting runes in order: "don't" becomes
  // "Don'T", because the apostrophe is a separator.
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
  // Works on whole runes from both ends, so a multi-byte sequence is not split. Text made up
  // entirely of cut runes is used up by this first loop, and the second never runs.
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!cut(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto [r, n] = DecodeLastRune(s);
    if (!cut(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) { return TrimFunc(s, IsSpace); }

std::string_view TrimCutset(std::string_view s, std::string_view cutset) {
  if (s.empty() || cutset.empty()) return s;
  // The cutset is decoded once, so that the test compares runes rather than single bytes of a
  // sequence.
  std::u32string cut = Runes(cutset);
  return TrimFunc(s, [&](char32_t r) { return cut.find(r) != std::u32string::npos; });
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // npos means that no word is open; otherwise start is the byte offset of the current word.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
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
  // A word that reaches the end of the text has no space after it to close it, so it is added
  // here.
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
      // With n - 1 pieces made, the rest goes out undivided: "abc" with n = 2 gives "a" and "bc".
      if (n > 0 && static_cast<long long>(count) == n - 1) {
        out.emplace_back(s.substr(i));
        return out;
      }
      auto [r, w] = DecodeRune(s.substr(i));
      (void)r;
      out.emplace_back(s.substr(i, w));
      i += w;
      ++count;
    }
    return out;
  }
  size_t start = 0;
  // Stops one short of n to leave room for the remainder: "a,b,c" with n = 2 gives "a" and "b,c",
  // and n = 1 returns the whole text without searching.
  while (n < 0 || static_cast<long long>(out.size()) < n - 1) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // The remainder is added even when empty, so an empty s yields one empty piece here, but no
  // pieces with an empty separator.
  out.emplace_back(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view old_s, std::string_view new_s) {
  std::string out;
  if (old_s.empty()) {
    // A text has at most as many runes as bytes, so this is an upper bound on the result: "ab"
    // with "-" becomes "-a-b-".
    out.reserve(s.size() + new_s.size() * (s.size() + 1));
    out.append(new_s);
    while (!s.empty()) {
      auto [r, n] = DecodeRune(s);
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
    // The search resumes in s behind the match, so inserted text is not searched again and matches
    // do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    start = pos + old_s.size();
  }
  out.append(s.substr(start));
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace zarn::golang
