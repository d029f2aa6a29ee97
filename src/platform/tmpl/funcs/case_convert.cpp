/*
 * Changes the case, spacing and length of strings. Snake and kebab case share CamelToLower, which
 * pulls classified words one at a time from NextWord, writes them with LowerWord and decides from
 * neighbouring words where a connector goes. Pascal case, SwapCase and Uncapitalize skip that
 * splitting and scan runes with a flag that tracks the position in a word. Initials,
 * DeleteWhiteSpace, WrapCustom and AbbreviateFull step through bytes, so widths and offsets there
 * are byte counts. No state outlives a call.
 */
#include "platform/tmpl/funcs/case_convert.h"

#include <tuple>

#include "platform/golang/strings.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"

namespace zarn::tmpl::funcs {
namespace {

constexpr char32_t kBad = golang::kRuneError;

// Whitespace counts too, so "a b" and "a-b" both become "a_b" in snake case.
bool IsConnector(char32_t r) { return r == '-' || r == '_' || golang::IsSpace(r); }

// A letter outside the CJK ideograph blocks.
bool IsAlphabet(char32_t r) {
  if (!golang::IsLetter(r)) return false;
  // Settles all letters below the lowest excluded range. Ideographs rejected further down end up
  // in kOther words in NextWord.
  if (r < 0x3400) return true;
  if (r >= 0x4E00 && r <= 0x9FCC) return false;
  if (r >= 0x3400 && r <= 0x4D85) return false;
  if (r >= 0x20000 && r <= 0x2B81D) return false;
  return true;
}

enum class WordType { kInvalid, kNumber, kUpper, kAlphabet, kConnector, kPunct, kOther };

// The next rune that is not U+FFFD (or an invalid byte), with the bytes consumed to reach past
// it; `prev` and all the bytes when there is none.
std::pair<char32_t, size_t> NextValidRune(std::string_view s, char32_t prev) {
  // Skipped bytes are counted as well: one bad byte before "a" gives {'a', 2}, so callers that
  // advance by the size keep the bad byte inside the word.
  size_t size = 0;
  while (!s.empty()) {
    auto [r, n] = golang::DecodeRune(s);
    size += n;
    if (r != kBad) return {r, size};
    s.remove_prefix(n);
  }
  return {prev, size};
}

// One step of the split: word and rest are adjacent views into the caller's string, which must
// outlive them. kInvalid means no valid rune was found, because the input was empty or held only
// bad bytes; rest is then empty.
struct Word {
  WordType type = WordType::kInvalid;
  std::string_view word;
  std::string_view rest;
};

// Takes the longest run of one class from the front of str, with the first valid rune choosing the
// class. Throughout, offset is the length of the word so far and rest starts right after it, so
// both must move together. The test for capitals has to come before IsAlphabet, which accepts
// capitals too.
Word NextWord(std::string_view str) {
  Word w;
  if (str.empty()) return w;
  size_t offset = 0;
  std::string_view rest = str;
  char32_t r;
  size_t size;
  std::tie(r, size) = NextValidRune(rest, kBad);
  offset += size;
  if (r == kBad) {
    w.type = WordType::kInvalid;
    w.word = str.substr(0, offset);
    w.rest = str.substr(offset);
    return w;
  }
  // Extends the word while `pred` holds for the next valid rune.
  auto extend = [&](auto pred) {
    // Trailing bad bytes make NextValidRune return the previous rune, which already satisfied
    // pred, so they join this word. On a mismatch neither offset nor rest moves, and the next word
    // starts with that rune.
    while (!rest.empty()) {
      auto [nr, ns] = NextValidRune(rest, r);
      r = nr;
      size = ns;
      if (!pred(r)) break;
      offset += size;
      rest.remove_prefix(size);
    }
  };
  if (IsConnector(r)) {
    w.type = WordType::kConnector;
    rest.remove_prefix(size);
    extend([](char32_t c) { return IsConnector(c); });
  } else if (golang::IsPunct(r)) {
    w.type = WordType::kPunct;
    rest.remove_prefix(size);
    extend([](char32_t c) { return golang::IsPunct(c); });
  } else if (golang::IsUpper(r)) {
    w.type = WordType::kUpper;
    rest.remove_prefix(size);
    if (!rest.empty()) {
      auto [nr, ns] = NextValidRune(rest, r);
      r = nr;
      size = ns;
      if (golang::IsUpper(r)) {
        size_t prev_size = size;
        offset += size;
        rest.remove_prefix(size);
        while (!rest.empty()) {
          auto [xr, xs] = NextValidRune(rest, r);
          r = xr;
          size = xs;
          if (!golang::IsUpper(r)) break;
          prev_size = size;
          offset += size;
          rest.remove_prefix(size);
        }
        // "HTTPStatus": the last capital starts the next word.
        if (!rest.empty() && IsAlphabet(r)) {
          // prev_size covers the last capital and any bad bytes skipped before it. For
          // "HTTPStatus" offset has reached 5 and goes back to 4, leaving "HTTP" and "Status".
          offset -= prev_size;
          rest = str.substr(offset);
        }
      } else if (IsAlphabet(r)) {
        // A single capital followed by small letters is one word: "Floor" stays whole and is typed
        // kUpper, so LowerWord will lower its first letter.
        offset += size;
        rest.remove_prefix(size);
        extend([](char32_t c) { return IsAlphabet(c) && !golang::IsUpper(c); });
      }
    }
  } else if (IsAlphabet(r)) {
    w.type = WordType::kAlphabet;
    rest.remove_prefix(size);
    extend([](char32_t c) { return IsAlphabet(c) && !golang::IsUpper(c); });
  } else if (golang::IsNumber(r)) {
    w.type = WordType::kNumber;
    rest.remove_prefix(size);
    extend([](char32_t c) { return golang::IsNumber(c); });
  } else {
    w.type = WordType::kOther;
    rest.remove_prefix(size);
    while (!rest.empty()) {
      auto [xr, xs] = NextValidRune(rest, r);
      r = xr;
      size = xs;
      if (size == 0 || IsConnector(r) || IsAlphabet(r) || golang::IsNumber(r) || golang::IsPunct(r))
        break;
      offset += size;
      rest.remove_prefix(size);
    }
  }
  w.word = str.substr(0, offset);
  w.rest = rest;
  return w;
}

// Only kUpper and kConnector words can need changes; others are copied byte for byte. Each
// connector rune is replaced singly, so a run keeps its length: "a  b" gives "a__b".
void LowerWord(std::string& out, WordType type, std::string_view word, char32_t connector) {
  if (type != WordType::kUpper && type != WordType::kConnector) {
    out.append(word);
    return;
  }
  while (!word.empty()) {
    auto [r, n] = golang::DecodeRune(word);
    word.remove_prefix(n);
    if (IsConnector(r)) {
      golang::AppendRune(out, connector);
    } else if (golang::IsUpper(r)) {
      golang::AppendRune(out, golang::ToLower(r));
    } else {
      golang::AppendRune(out, r);
    }
  }
}

// Works with one word of look-ahead: cur is written, the next word is fetched, and the pair
// decides whether a connector is added. Connector words are written in the switch instead, from
// last, so they appear once. The loop stops when nothing follows cur, which leaves the final word
// to the call after it.
std::string CamelToLower(std::string_view str, char32_t connector) {
  std::string out;
  if (str.empty()) return out;
  Word cur = NextWord(str);
  while (!cur.rest.empty()) {
    if (cur.type != WordType::kConnector) LowerWord(out, cur.type, cur.word, connector);
    WordType prev = cur.type;
    std::string_view last = cur.word;
    cur = NextWord(cur.rest);
    switch (prev) {
      case WordType::kNumber:
        // Small letters and digits after a number stay attached to it: "2xxOK" gives "2xx", then a
        // connector before "ok". If the input runs out here, cur becomes an empty kInvalid word,
        // so no connector is added and the final LowerWord writes nothing.
        while (cur.type == WordType::kAlphabet || cur.type == WordType::kNumber) {
          LowerWord(out, cur.type, cur.word, connector);
          cur = NextWord(cur.rest);
        }
        if (cur.type != WordType::kInvalid && cur.type != WordType::kPunct &&
            cur.type != WordType::kConnector) {
          golang::AppendRune(out, connector);
        }
        break;
      case WordType::kConnector:
        LowerWord(out, prev, last, connector);
        break;
      case WordType::kPunct:
        break;
      default: {
        if (cur.type != WordType::kNumber) {
          if (cur.type != WordType::kConnector && cur.type != WordType::kPunct) {
            golang::AppendRune(out, connector);
          }
          break;
        }
        // A number that ends the input is written after the loop without a connector, so "abc123"
        // stays as it is.
        if (cur.rest.empty()) break;
        std::string_view number = cur.word;
        cur = NextWord(cur.rest);
        // A number sticks to the word before it ("Bld4Floor" -> "bld4_floor") unless letters
        // follow it ("HTTP2xx" -> "http_2xx").
        if (cur.type != WordType::kAlphabet) {
          LowerWord(out, WordType::kNumber, number, connector);
          if (cur.type != WordType::kConnector && cur.type != WordType::kPunct) {
            golang::AppendRune(out, connector);
          }
          break;
        }
        golang::AppendRune(out, connector);
        LowerWord(out, WordType::kNumber, number, connector);
        while (cur.type == WordType::kAlphabet || cur.type == WordType::kNumber) {
          LowerWord(out, cur.type, cur.word, connector);
          cur = NextWord(cur.rest);
        }
        if (cur.type != WordType::kInvalid && cur.type != WordType::kConnector &&
            cur.type != WordType::kPunct) {
          golang::AppendRune(out, connector);
        }
        break;
      }
    }
  }
  LowerWord(out, cur.type, cur.word, connector);
  return out;
}

}  // namespace

std::string ToSnakeCase(std::string_view s) { return CamelToLower(s, '_'); }
std::string ToKebabCase(std::string_view s) { return CamelToLower(s, '-'); }

// Upper camel case: a connector run between words is dropped and the next rune raised; runs of
// connectors before the first word, and all but the last of a run inside, are kept as they are.
// A word that starts with a capital has its following capitals lowered until its first
// non-capital ("GOLANG_IS" -> "GolangIs", "HTTPServer" -> "Httpserver"); a word that starts
// otherwise keeps its case ("someWords" -> "SomeWords").
std::string ToPascalCase(std::string_view str) {
  std::string out;
  if (str.empty()) return out;
  char32_t r0 = 0;
  char32_t r1 = 0;
  size_t size = 0;
  bool lowering = false;  // inside a word that started with a capital, before its first non-capital
  while (!str.empty()) {
    auto [r, n] = golang::DecodeRune(str);
    r0 = r;
    size = n;
    str.remove_prefix(n);
    if (!IsConnector(r0)) {
      lowering = golang::IsUpper(r0);
      r0 = golang::ToUpper(r0);
      break;
    }
    golang::AppendRune(out, r0);
  }
  if (str.empty()) {
    if (size != 0) golang::AppendRune(out, r0);
    return out;
  }
  // Output lags one rune behind: r1 is the pending rune and r0 the one just read. For "a__b", A is
  // written when the first "_" arrives, one "_" when the second arrives, and the other is dropped
  // when b is raised, giving "A_B". A trailing connector is still pending at the end and is kept.
  while (!str.empty()) {
    r1 = r0;
    auto [r, n] = golang::DecodeRune(str);
    r0 = r;
    str.remove_prefix(n);
    if (IsConnector(r0) && IsConnector(r1)) {
      golang::AppendRune(out, r1);
      continue;
    }
    if (IsConnector(r1)) {
      lowering = golang::IsUpper(r0);
      r0 = golang::ToUpper(r0);
    } else {
      if (lowering) {
        if (golang::IsUpper(r0)) {
          r0 = golang::ToLower(r0);
        } else {
          lowering = false;
        }
      }
      golang::AppendRune(out, r1);
    }
  }
  golang::AppendRune(out, r0);
  return out;
}

// The flag is true at the start and after whitespace, where a small letter gets its title form
// rather than its upper form; the two differ for digraph letters such as U+01C6. Any other rune, a
// digit included, clears it.
std::string SwapCase(std::string_view s) {
  if (s.empty()) return std::string();
  std::u32string runes = golang::Runes(s);
  bool whitespace = true;
  for (char32_t& ch : runes) {
    if (golang::IsUpper(ch) || golang::IsTitle(ch)) {
      ch = golang::ToLower(ch);
      whitespace = false;
    } else if (golang::IsLower(ch)) {
      ch = whitespace ? golang::ToTitle(ch) : golang::ToUpper(ch);
      whitespace = false;
    } else {
      whitespace = golang::IsSpace(ch);
    }
  }
  return golang::FromRunes(runes);
}

// Lowers the first rune after each gap and leaves the rest alone. A non-letter uses up the turn,
// so "1A" is unchanged.
std::string Uncapitalize(std::string_view s) {
  if (s.empty()) return std::string();
  std::u32string runes = golang::Runes(s);
  bool next = true;
  for (char32_t& ch : runes) {
    if (golang::IsSpace(ch)) {
      next = true;
    } else if (next) {
      ch = golang::ToLower(ch);
      next = false;
    }
  }
  return golang::FromRunes(runes);
}

// Bytes of 0x80 and above are written as code points of their own: the UTF-8 form of "é" starts
// with 0xC3, so its initial is U+00C3. The loop variable is unsigned so that such bytes do not
// turn into huge rune values.
std::string Initials(std::string_view s) {
  std::string out;
  bool last_was_gap = true;
  for (unsigned char c : s) {
    char32_t ch = c;  // each byte taken as a rune of its own
    if (golang::IsSpace(ch)) {
      last_was_gap = true;
    } else if (last_was_gap) {
      golang::AppendRune(out, ch);
      last_was_gap = false;
    }
  }
  return out;
}

std::string DeleteWhiteSpace(std::string_view s) {
  std::string out;
  size_t kept = 0;
  for (unsigned char c : s) {
    char32_t ch = c;  // each byte taken as a rune of its own
    if (!golang::IsSpace(ch)) {
      golang::AppendRune(out, ch);
      ++kept;
    }
  }
  // With nothing removed the input is returned as it was; out would differ from it, since bytes of
  // 0x80 and above were re-encoded there as two bytes each.
  if (kept == s.size()) return std::string(s);
  return out;
}

// Breaks str at spaces into lines of at most width bytes, replacing the space at each break with
// newline. A longer word is cut at width if wrap_long_words is set, and otherwise overruns to the
// next space. Leading spaces are skipped only while more than width bytes remain, so the last line
// can start with one.
std::string WrapCustom(std::string_view str, long long width, std::string_view newline,
                       bool wrap_long_words) {
  if (str.empty()) return std::string();
  if (newline.empty()) newline = "\n";
  if (width < 1) width = 1;
  const long long len = static_cast<long long>(str.size());
  long long offset = 0;
  std::string out;
  while (len - offset > width) {
    if (str[offset] == ' ') {
      ++offset;
      continue;
    }
    // The window is one byte wider than the line, so a space just past a full line still counts:
    // "aaa bbb" at width 3 breaks at index 3. Without a space, wrap_at falls below offset and
    // selects the long-word branches.
    long long end = width + offset + 1;
    size_t sp = str.substr(offset, end - offset).rfind(' ');
    long long wrap_at =
        sp == std::string_view::npos ? offset - 1 : offset + static_cast<long long>(sp);
    if (wrap_at >= offset) {
      out.append(str.substr(offset, wrap_at - offset));
      out.append(newline);
      offset = wrap_at + 1;
    } else if (wrap_long_words) {
      out.append(str.substr(offset, width));
      out.append(newline);
      offset += width;
    } else {
      long long e = width + offset;
      size_t idx = str.substr(e).find(' ');
      if (idx == std::string_view::npos) {
        out.append(str.substr(offset));
        offset = len;
      } else {
        wrap_at = static_cast<long long>(idx) + e;
        out.append(str.substr(offset, wrap_at - offset));
        out.append(newline);
        offset = wrap_at + 1;
      }
    }
  }
  out.append(str.substr(offset));
  return out;
}

// Shortens str to max_width bytes, ellipses included, showing the part around offset. Returns
// false and leaves *out untouched when max_width is too small: below 4 for one ellipsis, below 7
// for two. Empty input succeeds at any width.
bool AbbreviateFull(std::string_view str, long long offset, long long max_width, std::string* out) {
  if (str.empty()) {
    *out = "";
    return true;
  }
  if (max_width < 4) return false;
  const long long len = static_cast<long long>(str.size());
  if (len <= max_width) {
    *out = std::string(str);
    return true;
  }
  // Go's int arithmetic wraps; so does this (a huge negative offset must not overflow).
  auto wsub = [](long long a, long long b) {
    return static_cast<long long>(static_cast<unsigned long long>(a) -
                                  static_cast<unsigned long long>(b));
  };
  if (offset > len) offset = len;
  // Moves the start back so that at least max_width - 3 bytes follow it. A difference that wrapped
  // to a negative number also lands here and selects the tail.
  if (wsub(len, offset) < max_width - 3) offset = len - (max_width - 3);
  if (offset <= 4) {
    *out = std::string(str.substr(0, max_width - 3)) + "...";
    return true;
  }
  if (max_width < 7) return false;
  // Text remains on both sides. For "abcdefghijklmno" with offset 5 and max_width 10, the inner
  // call gets "fghijklmno" and 7, returns "fghi...", and the result is "...fghi...". The check for
  // 7 above leaves the inner width at 4 or more, so that call cannot fail.
  if (offset + max_width - 3 < len) {
    std::string inner;
    AbbreviateFull(str.substr(offset), 0, max_width - 3, &inner);
    *out = "..." + inner;
    return true;
  }
  *out = "..." + std::string(str.substr(len - (max_width - 3)));
  return true;
}

}  // namespace zarn::tmpl::funcs
