/*
 * Runs regular expressions with RE2 and returns the matches, replacements and pieces that Go's
 * regexp package would. Compile builds a GoRegexp or takes one from the thread's cache, and
 * callers then use its const methods. Prepare turns the text into an Input once per call, and
 * Execute searches it from a given offset, as often as a loop needs. Execute maps positions back,
 * so its callers work with offsets into the original bytes. AllMatches and the two replace methods
 * hold the rules for empty matches; FindAllString and Split build on AllMatches.
 */
#include "platform/tmpl/funcs/go_regexp.h"

#include <re2/re2.h>

#include <list>
#include <unordered_map>

#include "platform/golang/quote.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"

namespace zarn::tmpl::funcs {
namespace {

const char* GoErrorCode(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case re2::RE2::ErrorPatternTooLarge:
      return "expression too large";
    // Codes without a case of their own end here, so Compile has some text for each failure.
    default:
      return "regexp/syntax: internal error";
  }
}

// A small per-thread cache: templates often apply one expression to many values.
class Cache {
 public:
  // A hit moves to the front of order_. Splicing keeps list iterators valid, so the one stored in
  // map_ needs no update.
  std::shared_ptr<const GoRegexp> Get(const std::string& expr) {
    auto it = map_.find(expr);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
  }
  // Expects a key that is not cached yet, as after a failed Get; a second entry in order_ for one
  // key would break the eviction below.
  void Put(const std::string& expr, std::shared_ptr<const GoRegexp> re) {
    order_.push_front(expr);
    map_[expr] = {std::move(re), order_.begin()};
    if (map_.size() > kMax) {
      map_.erase(order_.back());
      order_.pop_back();
    }
  }

 private:
  static constexpr size_t kMax = 256;
  // Keys with the most recently used first; each map_ entry holds the iterator of its key here.
  std::list<std::string> order_;
  std::unordered_map<std::string,
                     std::pair<std::shared_ptr<const GoRegexp>, std::list<std::string>::iterator>>
      map_;
};

// Returns 0 at the end of the text, which the search loops use to step past the end and stop.
size_t RuneWidth(std::string_view s, size_t pos) {
  if (pos >= s.size()) return 0;
  return golang::DecodeRune(s.substr(pos)).second;
}

}  // namespace

// Defined here because RE2 is only declared in the header, and unique_ptr needs the full type to
// delete it.
GoRegexp::~GoRegexp() = default;

Result<std::shared_ptr<const GoRegexp>> GoRegexp::Compile(std::string_view expr) {
  thread_local Cache cache;
  std::string key(expr);
  // The cache is thread_local, so it needs no lock. Failures are not stored: a bad expression is
  // compiled again on each call.
  if (auto hit = cache.Get(key)) return hit;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_encoding(re2::RE2::Options::EncodingUTF8);
  // 64 MiB for the compiled program and its matching state; a pattern that does not fit fails as
  // "expression too large".
  opts.set_max_mem(64 << 20);
  // The constructor is private, so make_shared cannot call it.
  std::shared_ptr<GoRegexp> re(new GoRegexp());
  re->expr_ = key;
  re->re_ = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->re_->ok()) {
    return std::unexpected(PlainError(std::string("error parsing regexp: ") +
                                      GoErrorCode(re->re_->error_code()) + ": `" +
                                      re->re_->error_arg() + "`"));
  }
  // RE2's count leaves out the whole match, hence the extra slot 0. Unnamed groups keep "".
  re->names_.assign(static_cast<size_t>(re->re_->NumberOfCapturingGroups()) + 1, "");
  for (const auto& [idx, name] : re->re_->CapturingGroupNames()) {
    re->names_[static_cast<size_t>(idx)] = name;
  }
  cache.Put(key, re);
  return std::shared_ptr<const GoRegexp>(re);
}

std::string GoRegexp::MustCompileMessage(std::string_view expr, const Error& err) {
  std::string quoted =
      golang::CanBackquote(expr) ? "`" + std::string(expr) + "`" : golang::Quote(expr);
  return "regexp: Compile(" + quoted + "): " + err.Text();
}

// For "a", byte FF, "b" the copy has 5 bytes, to_san is 0 1 4 5 and to_orig is 0 1 1 1 2 3, so a
// match on the replacement at 1..4 maps back to 1..2.
GoRegexp::Input GoRegexp::Prepare(std::string_view s) {
  Input in;
  in.orig = s;
  // Valid text is not copied, so the caller's bytes must outlive the Input.
  if (golang::ValidUTF8(s)) return in;
  in.mapped = true;
  in.to_san.assign(s.size() + 1, 0);
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = golang::DecodeRune(s.substr(i));
    in.to_san[i] = in.sanitized.size();
    if (r == golang::kRuneError && n == 1) {
      golang::AppendRune(in.sanitized, golang::kRuneError);
      // U+FFFD takes three bytes in UTF-8, and all three point at the one bad byte.
      in.to_orig.insert(in.to_orig.end(), 3, i);
    } else {
      in.sanitized.append(s.substr(i, n));
      for (size_t k = 0; k < n; ++k) {
        in.to_orig.push_back(i + k);
        if (k > 0) in.to_san[i + k] = in.to_san[i] + k;
      }
    }
    i += n;
  }
  // Both maps get an entry for the end of the text, because a match may end or a search may start
  // there.
  in.to_san[s.size()] = in.sanitized.size();
  in.to_orig.push_back(s.size());
  return in;
}

std::vector<long long> GoRegexp::Execute(const Input& in, size_t pos, int ngroups) const {
  std::string_view s = in.mapped ? std::string_view(in.sanitized) : in.orig;
  size_t start = in.mapped ? in.to_san[pos] : pos;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(ngroups));
  re2::StringPiece text(s.data(), s.size());
  // RE2 gets the whole text and a start offset, not a cut text, so that ^ and \b still see what
  // comes before pos.
  if (!re_->Match(text, start, s.size(), re2::RE2::UNANCHORED, sub.data(), ngroups)) return {};
  std::vector<long long> out;
  out.reserve(static_cast<size_t>(ngroups) * 2);
  for (const auto& m : sub) {
    // A null pointer marks a group that took no part; a group that matched nothing has a real
    // position.
    if (m.data() == nullptr) {
      out.push_back(-1);
      out.push_back(-1);
      continue;
    }
    size_t b = static_cast<size_t>(m.data() - s.data());
    size_t e = b + m.size();
    if (in.mapped) {
      b = in.to_orig[b];
      e = in.to_orig[e];
    }
    out.push_back(static_cast<long long>(b));
    out.push_back(static_cast<long long>(e));
  }
  return out;
}

bool GoRegexp::MatchString(std::string_view s) const {
  Input in = Prepare(s);
  std::string_view t = in.mapped ? std::string_view(in.sanitized) : s;
  // Asking for no groups spares RE2 the work of finding where the match lies.
  return re_->Match(re2::StringPiece(t.data(), t.size()), 0, t.size(), re2::RE2::UNANCHORED,
                    nullptr, 0);
}

std::string GoRegexp::FindString(std::string_view s) const {
  auto m = Execute(Prepare(s), 0, 1);
  if (m.empty()) return "";
  return std::string(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
}

// With a* on "ab", the match 0..1 is kept, the empty one at 1 is dropped because it touches the
// previous end, and the empty one at 2 is kept: "a" and "".
std::vector<std::vector<long long>> GoRegexp::AllMatches(const Input& in, long long n) const {
  std::string_view s = in.orig;
  std::vector<std::vector<long long>> out;
  // There can be at most one match per offset, the end included, so this stands for no limit.
  if (n < 0) n = static_cast<long long>(s.size()) + 1;
  const size_t end = s.size();
  long long prev_end = -1;
  size_t pos = 0;
  long long i = 0;
  while (i < n && pos <= end) {
    auto m = Execute(in, pos, 1);
    if (m.empty()) break;
    bool accept = true;
    if (m[1] == static_cast<long long>(pos)) {
      // An empty match right after the previous match is not reported.
      if (m[0] == prev_end) accept = false;
      // An empty match at pos would be found again, so the search moves on by one whole rune, or
      // past the end.
      size_t width = RuneWidth(s, pos);
      pos = width > 0 ? pos + width : end + 1;
    } else {
      pos = static_cast<size_t>(m[1]);
    }
    prev_end = m[1];
    if (accept) {
      out.push_back(std::move(m));
      ++i;
    }
  }
  return out;
}

std::vector<std::string> GoRegexp::FindAllString(std::string_view s, long long n) const {
  std::vector<std::string> out;
  for (const auto& m : AllMatches(Prepare(s), n)) {
    out.emplace_back(s.substr(static_cast<size_t>(m[0]), static_cast<size_t>(m[1] - m[0])));
  }
  return out;
}

// m holds Execute's pairs for src. Unknown groups and groups that took no part expand to nothing.
std::string GoRegexp::Expand(std::string_view tmpl, std::string_view src,
                             const std::vector<long long>& m) const {
  std::string dst;
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // The name: letters, digits and _ (optionally in braces).
    std::string_view str = tmpl;
    bool brace = false;
    if (!str.empty() && str[0] == '{') {
      brace = true;
      str.remove_prefix(1);
    }
    size_t i = 0;
    while (i < str.size()) {
      auto [r, w] = golang::DecodeRune(str.substr(i));
      if (!golang::IsLetter(r) && !golang::IsDigit(r) && r != '_') break;
      i += w;
    }
    // The longest run counts as the name, so "$1x" asks for a group called "1x", while "${1}x"
    // gives group 1 and then an x.
    bool ok = i > 0;
    std::string_view name = str.substr(0, i);
    if (ok && brace) {
      if (i >= str.size() || str[i] != '}') {
        ok = false;
      } else {
        ++i;
      }
    }
    // With no usable name the $ stays as text, and scanning goes on right after it.
    if (!ok) {
      dst.push_back('$');
      continue;
    }
    tmpl = str.substr(i);
    long long num = 0;
    for (char c : name) {
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "0" is the whole match, but "01" is looked up as a name.
    if (name[0] == '0' && name.size() > 1) num = -1;
    auto append_group = [&](size_t g) {
      if (2 * g + 1 < m.size() && m[2 * g] >= 0) {
        dst.append(src.substr(static_cast<size_t>(m[2 * g]),
                              static_cast<size_t>(m[2 * g + 1] - m[2 * g])));
      }
    };
    if (num >= 0) {
      append_group(static_cast<size_t>(num));
    } else {
      for (size_t g = 0; g < names_.size(); ++g) {
        if (names_[g] == name && 2 * g + 1 < m.size() && m[2 * g] >= 0) {
          append_group(g);
          break;
        }
      }
    }
  }
  dst.append(tmpl);
  return dst;
}

std::string GoRegexp::ReplaceAllString(std::string_view src, std::string_view repl) const {
  const bool expand = repl.find('$') != std::string_view::npos;
  // Submatches are fetched only when repl has a $ that may refer to them.
  int ngroups = expand ? static_cast<int>(names_.size()) : 1;
  Input in = Prepare(src);
  std::string buf;
  size_t last_end = 0;
  size_t search = 0;
  while (search <= src.size()) {
    auto a = Execute(in, search, ngroups);
    if (a.empty()) break;
    buf.append(src.substr(last_end, static_cast<size_t>(a[0]) - last_end));
    // An empty match that touches the previous match gets no replacement. For a* on "ab" with "x"
    // the result is "xbx": one x for the "a", none at 1, one at 2.
    if (a[1] > static_cast<long long>(last_end) || a[0] == 0) {
      if (expand) {
        buf += Expand(repl, src, a);
      } else {
        buf.append(repl);
      }
    }
    last_end = static_cast<size_t>(a[1]);
    size_t width = RuneWidth(src, search);
    // Moves to the match's end, but by at least one rune, so that an empty match cannot stall the
    // loop.
    if (search + width > static_cast<size_t>(a[1])) {
      search += width;
    } else if (search + 1 > static_cast<size_t>(a[1])) {
      ++search;
    } else {
      search = static_cast<size_t>(a[1]);
    }
  }
  buf.append(src.substr(last_end));
  return buf;
}

// The same walk as ReplaceAllString, but a $ in repl has no meaning.
std::string GoRegexp::ReplaceAllLiteralString(std::string_view src, std::string_view repl) const {
  Input in = Prepare(src);
  std::string buf;
  size_t last_end = 0;
  size_t search = 0;
  while (search <= src.size()) {
    auto a = Execute(in, search, 1);
    if (a.empty()) break;
    buf.append(src.substr(last_end, static_cast<size_t>(a[0]) - last_end));
    if (a[1] > static_cast<long long>(last_end) || a[0] == 0) buf.append(repl);
    last_end = static_cast<size_t>(a[1]);
    size_t width = RuneWidth(src, search);
    if (search + width > static_cast<size_t>(a[1])) {
      search += width;
    } else if (search + 1 > static_cast<size_t>(a[1])) {
      ++search;
    } else {
      search = static_cast<size_t>(a[1]);
    }
  }
  buf.append(src.substr(last_end));
  return buf;
}

std::vector<std::string> GoRegexp::Split(std::string_view s, long long n) const {
  std::vector<std::string> out;
  if (n == 0) return out;
  if (!expr_.empty() && s.empty()) return {""};
  auto matches = AllMatches(Prepare(s), n);
  size_t beg = 0, end = 0;
  for (const auto& m : matches) {
    // The last of the n pieces is the unsplit rest: "a,b,c" on "," with n = 2 gives "a" and "b,c".
    if (n > 0 && static_cast<long long>(out.size()) == n - 1) break;
    end = static_cast<size_t>(m[0]);
    // An empty match at the start yields no leading "" piece.
    if (m[1] != 0) out.emplace_back(s.substr(beg, end - beg));
    beg = static_cast<size_t>(m[1]);
  }
  // end is where the last used separator began, so "a," on "," still gets its trailing "".
  if (end != s.size()) out.emplace_back(s.substr(beg));
  return out;
}

// Works on bytes; multi-byte UTF-8 passes unchanged because the special characters are all ASCII.
// "a.b" becomes "a\.b".
std::string QuoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace zarn::tmpl::funcs
