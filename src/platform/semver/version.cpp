#include "platform/semver/version.h"

#include <algorithm>

#include "platform/golang/strconv.h"

namespace zarn::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits and '-': the characters of pre-release and metadata identifiers.
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for "" too: an empty identifier passes the digit test, as the validation below expects.
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }
bool AllIdentChars(std::string_view s) { return std::all_of(s.begin(), s.end(), IsIdentChar); }

// Calls fn for each '.'-separated piece of s (one empty piece for an empty s); stops early and
// returns false when fn does.
template <class Fn>
bool ForEachDotPart(std::string_view s, Fn fn) {
  for (;;) {
    size_t dot = s.find('.');
    if (!fn(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

Error ValidatePrerelease(std::string_view pre) {
  Error err;
  ForEachDotPart(pre, [&](std::string_view part) {
    if (AllDigits(part)) {
      if (part.size() > 1 && part[0] == '0') err = ErrSegmentStartsZero();
    } else if (!AllIdentChars(part)) {
      err = ErrInvalidPrerelease();
    }
    return !err;
  });
  return err;
}

Error ValidateMetadata(std::string_view meta) {
  Error err;
  ForEachDotPart(meta, [&](std::string_view part) {
    if (!AllIdentChars(part)) err = ErrInvalidMetadata();
    return !err;
  });
  return err;
}

// Scans `ident(.ident)*` from pos, each ident one or more identifier characters; returns the end,
// or pos itself when not even one identifier starts there. A '.' not followed by an identifier
// character is left unread.
size_t ScanIdentList(std::string_view s, size_t pos) {
  size_t i = pos;
  while (i < s.size() && IsIdentChar(s[i])) i++;
  if (i == pos) return pos;
  while (i + 1 < s.size() && s[i] == '.' && IsIdentChar(s[i + 1])) {
    i++;
    while (i < s.size() && IsIdentChar(s[i])) i++;
  }
  return i;
}

// A decimal uint64 as Go's strconv.ParseUint(s, 10, 64) accepts it.
bool ParseNumericIdent(std::string_view s, uint64_t* out) {
  Result<uint64_t> n = golang::ParseUint(s, 10, 64);
  if (!n) return false;
  *out = *n;
  return true;
}

int ComparePrePart(std::string_view s, std::string_view o) {
  if (s == o) return 0;
  if (s.empty()) return -1;
  if (o.empty()) return 1;
  uint64_t si = 0, oi = 0;
  const bool s_num = ParseNumericIdent(s, &si);
  const bool o_num = ParseNumericIdent(o, &oi);
  if (!s_num && !o_num) return s > o ? 1 : -1;
  if (!o_num) return -1;  // numbers sort below words
  if (!s_num) return 1;
  return si > oi ? 1 : -1;
}

int CompareNumber(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

Error MakeSentinel(const char* text) { return PlainError(text); }

}  // namespace

// Identifier by identifier; the shorter list is padded with empty identifiers, which sort first.
int ComparePrerelease(std::string_view a, std::string_view b) {
  bool a_done = false, b_done = false;
  while (!a_done || !b_done) {
    std::string_view pa, pb;
    if (!a_done) {
      size_t dot = a.find('.');
      pa = a.substr(0, dot);
      if (dot == std::string_view::npos) {
        a_done = true;
      } else {
        a.remove_prefix(dot + 1);
      }
    }
    if (!b_done) {
      size_t dot = b.find('.');
      pb = b.substr(0, dot);
      if (dot == std::string_view::npos) {
        b_done = true;
      } else {
        b.remove_prefix(dot + 1);
      }
    }
    if (int d = ComparePrePart(pa, pb); d != 0) return d;
  }
  return 0;
}

const Error& ErrInvalidSemVer() {
  static const Error e = MakeSentinel("Invalid Semantic Version");
  return e;
}
const Error& ErrEmptyString() {
  static const Error e = MakeSentinel("Version string empty");
  return e;
}
const Error& ErrInvalidCharacters() {
  static const Error e = MakeSentinel("Invalid characters in version");
  return e;
}
const Error& ErrSegmentStartsZero() {
  static const Error e = MakeSentinel("Version segment starts with 0");
  return e;
}
const Error& ErrInvalidMetadata() {
  static const Error e = MakeSentinel("Invalid Metadata string");
  return e;
}
const Error& ErrInvalidPrerelease() {
  static const Error e = MakeSentinel("Invalid Prerelease string");
  return e;
}

Result<Version> NewVersion(std::string_view text) {
  // Shape: v? N (.N)? (.N)? (-idents)? (+idents)? over the whole text. Each optional part is taken
  // whenever it can be; giving one up never lets a different reading succeed, so a single greedy
  // pass decides.
  const std::string_view s = text;
  size_t i = 0;
  if (i < s.size() && s[i] == 'v') i++;
  std::string_view numbers[3];
  for (int k = 0; k < 3; k++) {
    size_t start = i;
    if (k > 0) {
      if (i + 1 >= s.size() || s[i] != '.' || !IsDigit(s[i + 1])) break;
      start = ++i;
    }
    while (i < s.size() && IsDigit(s[i])) i++;
    if (i == start) return std::unexpected(ErrInvalidSemVer());
    numbers[k] = s.substr(start, i - start);
  }
  std::string_view pre, meta;
  if (i < s.size() && s[i] == '-') {
    size_t end = ScanIdentList(s, i + 1);
    if (end == i + 1) return std::unexpected(ErrInvalidSemVer());
    pre = s.substr(i + 1, end - i - 1);
    i = end;
  }
  if (i < s.size() && s[i] == '+') {
    size_t end = ScanIdentList(s, i + 1);
    if (end == i + 1) return std::unexpected(ErrInvalidSemVer());
    meta = s.substr(i + 1, end - i - 1);
    i = end;
  }
  if (i != s.size()) return std::unexpected(ErrInvalidSemVer());

  Version v;
  uint64_t* fields[3] = {&v.major_, &v.minor_, &v.patch_};
  for (int k = 0; k < 3; k++) {
    if (numbers[k].empty()) continue;
    auto n = golang::ParseUint(numbers[k], 10, 64);
    if (!n) {
      return std::unexpected(PlainError("Error parsing version segment: " + n.error().Text()));
    }
    *fields[k] = *n;
  }
  if (!pre.empty()) {
    if (Error err = ValidatePrerelease(pre)) return std::unexpected(err);
  }
  // The scan above admits only identifier characters, so the metadata is valid by now.
  v.pre_ = pre;
  v.metadata_ = meta;
  v.original_ = text;
  return v;
}

Result<Version> StrictNewVersion(std::string_view text) {
  if (text.empty()) return std::unexpected(ErrEmptyString());
  // Split at the first two dots; the third part keeps any further dots.
  size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::unexpected(ErrInvalidSemVer());
  size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::unexpected(ErrInvalidSemVer());
  std::string_view parts[3] = {text.substr(0, d1), text.substr(d1 + 1, d2 - d1 - 1),
                               text.substr(d2 + 1)};
  // Metadata first: it is the rightmost part and may itself contain '-'. Both are checked
  // before the numbers, so their errors win over a bad number.
  std::string_view pre, meta;
  if (size_t plus = parts[2].find('+'); plus != std::string_view::npos) {
    meta = parts[2].substr(plus + 1);
    parts[2] = parts[2].substr(0, plus);
    if (Error err = ValidateMetadata(meta)) return std::unexpected(err);
  }
  if (size_t dash = parts[2].find('-'); dash != std::string_view::npos) {
    pre = parts[2].substr(dash + 1);
    parts[2] = parts[2].substr(0, dash);
    if (Error err = ValidatePrerelease(pre)) return std::unexpected(err);
  }
  for (std::string_view p : parts) {
    if (!AllDigits(p)) return std::unexpected(ErrInvalidCharacters());
    if (p.size() > 1 && p[0] == '0') return std::unexpected(ErrSegmentStartsZero());
  }
  Version v;
  uint64_t* fields[3] = {&v.major_, &v.minor_, &v.patch_};
  for (int k = 0; k < 3; k++) {
    auto n = golang::ParseUint(parts[k], 10, 64);
    if (!n) return std::unexpected(n.error());
    *fields[k] = *n;
  }
  v.pre_ = pre;
  v.metadata_ = meta;
  v.original_ = text;
  return v;
}

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!pre_.empty()) out += "-" + pre_;
  if (!metadata_.empty()) out += "+" + metadata_;
  return out;
}

int Version::Compare(const Version& o) const {
  if (int d = CompareNumber(major_, o.major_); d != 0) return d;
  if (int d = CompareNumber(minor_, o.minor_); d != 0) return d;
  if (int d = CompareNumber(patch_, o.patch_); d != 0) return d;
  if (pre_.empty() && o.pre_.empty()) return 0;
  if (pre_.empty()) return 1;
  if (o.pre_.empty()) return -1;
  return ComparePrerelease(pre_, o.pre_);
}

void Version::ResetOriginalFrom(const Version& old) {
  // Only a lower-case "v" is ever accepted as a prefix.
  original_ = (!old.original_.empty() && old.original_[0] == 'v') ? "v" + String() : String();
}

Version Version::IncPatch() const {
  Version next = *this;
  if (pre_.empty()) next.patch_ = patch_ + 1;
  next.pre_.clear();
  next.metadata_.clear();
  next.ResetOriginalFrom(*this);
  return next;
}

Version Version::IncMinor() const {
  Version next = *this;
  next.minor_ = minor_ + 1;
  next.patch_ = 0;
  next.pre_.clear();
  next.metadata_.clear();
  next.ResetOriginalFrom(*this);
  return next;
}

Version Version::IncMajor() const {
  Version next = *this;
  next.major_ = major_ + 1;
  next.minor_ = 0;
  next.patch_ = 0;
  next.pre_.clear();
  next.metadata_.clear();
  next.ResetOriginalFrom(*this);
  return next;
}

}  // namespace zarn::semver
