/*
 * Builds text from dynamically typed values under the rules of Go's fmt package, either with
 * default formatting or under a Printf-style format string. Each entry function at the end creates
 * its own Printer, runs it once and moves the finished text out of its buffer, so no state passes
 * between calls. DoPrintf turns each directive into flags, a width and a precision held in the
 * Printer, then passes the operand to PrintArg. From there control goes through PrintValue to a
 * formatter for the kind of value, which reads that shared state. Containers come back into
 * PrintValue through callbacks for what they hold, and mistakes in a format appear as %!... text
 * in the output instead of being raised as errors.
 */
#include "platform/tmpl/printer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strconv_float.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"
#include "platform/value/go_syntax.h"
#include "platform/value/key_order.h"

namespace zarn::tmpl {
namespace {

using value::Kind;
using value::Value;

// The first sixteen characters are the digits; index 16 holds the letter of the 0x or 0X prefix,
// so the chosen table settles the case of both.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// State of a single directive. wid_present and prec_present say whether the Printer's wid_ and
// prec_ count at all, which keeps an explicit precision of 0 apart from none.
struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
};

// One formatting run, the counterpart of fmt's pp and fmt structs.
class Printer {
 public:
  std::string buf;

  void DoPrint(std::span<const Value> args) {
    bool prev_string = false;
    for (size_t i = 0; i < args.size(); ++i) {
      bool is_string = args[i].kind() == Kind::kString;
      // A space goes in only where neither neighbour is a string: 1, 2 gives "1 2", while "a", 1
      // gives "a1". DoPrintln separates all operands instead.
      if (i > 0 && !is_string && !prev_string) buf.push_back(' ');
      PrintArg(args[i], 'v');
      prev_string = is_string;
    }
  }

  void DoPrintln(std::span<const Value> args) {
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) buf.push_back(' ');
      PrintArg(args[i], 'v');
    }
    buf.push_back('\n');
  }

  void DoPrintf(std::string_view format, std::span<const Value> a);

  // Prints a top-level operand (Go's printArg with an interface value).
  void PrintArg(const Value& arg, char32_t verb) {
    if (arg.IsNil()) {
      if (verb == 'T' || verb == 'v') {
        // A nil operand has no type or value to format, so it is settled here. Under other verbs
        // it becomes an error text, such as %!d(<nil>) for %d.
        PadString("<nil>");
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    }
    if (verb == 'T') {
      // Going through FmtS makes width and precision apply to the type name as they do to a
      // string.
      FmtS(arg.GoTypeName());
      return;
    }
    if (verb == 'p') {
      FmtPointer(arg, 'p');
      return;
    }
    PrintValue(arg, verb, 0, /*iface=*/false);
  }

 private:
  Flags f_;
  // Meaningful only while f_.wid_present is set. ClearFlags does not reset wid_ or prec_, so an
  // old number can stay here after a simple directive.
  int wid_ = 0;
  int prec_ = 0;
  // The type a wrong verb names instead of the value's own (the bytes of a []byte).
  const char* bad_verb_type_ = nullptr;
  bool erroring_ = false;
  // Set once an explicit [n] index is met. DoPrintf then leaves out its EXTRA report, since unused
  // operands can no longer be told from the position reached.
  bool reordered_ = false;
  // Reset for each directive and cleared by a bad or misplaced [n]; DoPrintf then writes BADINDEX
  // instead of an operand.
  bool good_arg_num_ = true;

  void ClearFlags() { f_ = Flags{}; }

  void WritePadding(int n) {
    if (n <= 0) return;
    // Zeros are used on whichever side is being padded. Flag parsing clears zero when minus is
    // set, because zeros to the right of a number would change its value.
    buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
  }

  void Pad(std::string_view s) {
    if (!f_.wid_present || wid_ == 0) {
      buf += s;
      return;
    }
    // Width counts code points, not bytes, so "é" at width 3 gets two fill characters although it
    // takes two bytes in UTF-8. A negative result adds nothing, so long text is not cut.
    int width = wid_ - static_cast<int>(golang::RuneCount(s));
    if (!f_.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  void PadString(std::string_view s) { Pad(s); }

  void FmtBoolean(bool v) { PadString(v ? "true" : "false"); }

  std::string_view TruncateString(std::string_view s) {
    if (f_.prec_present) {
      int n = prec_;
      size_t i = 0;
      while (i < s.size()) {
        // Precision counts code points too, and the cut falls on a rune boundary: "héllo" at
        // precision 3 gives "hél". Reaching the end of the string first returns all of it.
        if (--n < 0) return s.substr(0, i);
        auto [r, w] = golang::DecodeRune(s.substr(i));
        i += w;
      }
    }
    return s;
  }

  void FmtS(std::string_view s) { PadString(TruncateString(s)); }

  // Writes the bytes of s in hex, with precision limiting the number of input bytes. The output
  // length is worked out beforehand so that padding can be written directly without building a
  // temporary string.
  void FmtSbx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    if (f_.prec_present && prec_ < length) length = prec_;
    int width = 2 * length;
    if (width > 0) {
      if (f_.space) {
        // With a space flag each byte has its own prefix, otherwise one prefix serves the whole
        // run. For "hi" under "% #x" this is 2*2, doubled to 8, plus 1 separator: 9, the length of
        // "0x68 0x69".
        if (f_.sharp) width *= 2;
        width += length - 1;
      } else if (f_.sharp) {
        width += 2;
      }
    } else {
      if (f_.wid_present) WritePadding(wid_);
      return;
    }
    if (f_.wid_present && wid_ > width && !f_.minus) WritePadding(wid_ - width);
    if (f_.sharp) {
      buf.push_back('0');
      buf.push_back(digits[16]);
    }
    for (int i = 0; i < length; ++i) {
      if (f_.space && i > 0) {
        buf.push_back(' ');
        if (f_.sharp) {
          buf.push_back('0');
          buf.push_back(digits[16]);
        }
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      buf.push_back(digits[c >> 4]);
      buf.push_back(digits[c & 0xF]);
    }
    if (f_.wid_present && wid_ > width && f_.minus) WritePadding(wid_ - width);
  }

  void FmtQ(std::string_view s) {
    // Truncation comes before quoting, so precision counts runes of the source and never cuts off
    // an escape or the closing quote.
    s = TruncateString(s);
    if (f_.sharp && golang::CanBackquote(s)) {
      PadString("`" + std::string(s) + "`");
      return;
    }
    Pad(f_.plus ? golang::QuoteToASCII(s) : golang::Quote(s));
  }

  void FmtC(uint64_t c) {
    // The range is checked on all 64 bits before narrowing; otherwise a large value could wrap
    // into a valid code point. Negative integers arrive here as huge unsigned numbers and also
    // become the error rune.
    char32_t r = c > 0x10FFFF ? golang::kRuneError : static_cast<char32_t>(c);
    std::string s;
    golang::AppendRune(s, r);
    Pad(s);
  }

  void FmtQc(uint64_t c) {
    char32_t r = c > 0x10FFFF ? golang::kRuneError : static_cast<char32_t>(c);
    Pad(f_.plus ? golang::QuoteRuneToASCII(r) : golang::QuoteRune(r));
  }

  void FmtUnicode(uint64_t u) {
    // At least four digits are shown, so 10 becomes U+000A; a precision can raise this but not
    // lower it.
    int prec = 4;
    if (f_.prec_present && prec_ > 4) prec = prec_;
    std::string digits;
    uint64_t x = u;
    do {
      digits.push_back(kUpperDigits[x & 0xF]);
      x >>= 4;
    } while (x != 0);
    while (static_cast<int>(digits.size()) < prec) digits.push_back('0');
    std::reverse(digits.begin(), digits.end());
    std::string s = "U+" + digits;
    if (f_.sharp && u <= 0x10FFFF && golang::IsPrint(static_cast<char32_t>(u))) {
      s += " '";
      golang::AppendRune(s, static_cast<char32_t>(u));
      s += "'";
    }
    bool old_zero = f_.zero;
    // Fill must be spaces here, since zeros would land in front of "U+". The flag is put back
    // because the same directive may still have more elements to print.
    f_.zero = false;
    Pad(s);
    f_.zero = old_zero;
  }

  // Formats an integer passed as raw 64 bits, with is_signed telling how to read them. Digits,
  // prefix and sign are collected in reverse order and turned round once at the end, so each
  // addition is a cheap append.
  void FmtInteger(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Unsigned negation wraps, so even the smallest int64 yields its right magnitude, 2^63, where
    // negating the signed value would overflow.
    if (negative) u = 0 - u;
    int prec = 0;
    if (f_.prec_present) {
      prec = prec_;
      // An explicit precision of 0 prints the value 0 as no digits, leaving only the padding. wid_
      // can be read without its flag here: a precision is set only on DoPrintf's longer path,
      // which also sets wid_, to 0 when there is no width.
      if (prec == 0 && u == 0) {
        bool old_zero = f_.zero;
        f_.zero = false;
        WritePadding(wid_);
        f_.zero = old_zero;
        return;
      }
    } else if (f_.zero && f_.wid_present) {
      // Zero padding is done as a minimum digit count so that the zeros fall between sign and
      // digits. For -42 under %05d, prec is 5 less 1 for the sign, giving 0042 and then -0042.
      prec = wid_;
      if (negative || f_.plus || f_.space) --prec;
    }
    std::string rev;  // digits, least significant first
    do {
      rev.push_back(digits[u % static_cast<uint64_t>(base)]);
      u /= static_cast<uint64_t>(base);
    } while (u != 0);
    while (static_cast<int>(rev.size()) < prec) rev.push_back('0');
    if (f_.sharp) {
      switch (base) {
        case 2:
          // Prefixes are appended backwards because the whole string is reversed below.
          rev += "b0";
          break;
        case 8:
          // The octal prefix is a plain zero, so it is added only if padding or the value 0 has
          // not already put one in front.
          if (rev.back() != '0') rev.push_back('0');
          break;
        case 16:
          rev.push_back(digits[16]);
          rev.push_back('0');
          break;
      }
    }
    if (verb == 'O') rev += "o0";
    if (negative) {
      rev.push_back('-');
    } else if (f_.plus) {
      rev.push_back('+');
    } else if (f_.space) {
      rev.push_back(' ');
    }
    std::reverse(rev.begin(), rev.end());
    // The zeros are already among the digits, so what Pad still adds must be spaces; zeros at this
    // point would precede the sign or prefix.
    bool old_zero = f_.zero;
    f_.zero = false;
    Pad(rev);
    f_.zero = old_zero;
  }

  void Fmt0x64(uint64_t v, bool leading0x) {
    bool sharp = f_.sharp;
    // FmtInteger takes the 0x prefix from the sharp flag, so the flag is replaced for this one
    // call and then restored for later elements.
    f_.sharp = leading0x;
    FmtInteger(v, 16, false, 'v', kLowerDigits);
    f_.sharp = sharp;
  }

  void FmtIntegerVerb(uint64_t v, bool is_signed, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        if (f_.sharp_v && !is_signed) {
          Fmt0x64(v, true);
        } else {
          FmtInteger(v, 10, is_signed, verb, kLowerDigits);
        }
        break;
      case 'd':
        FmtInteger(v, 10, is_signed, verb, kLowerDigits);
        break;
      case 'b':
        FmtInteger(v, 2, is_signed, verb, kLowerDigits);
        break;
      case 'o':
      case 'O':
        FmtInteger(v, 8, is_signed, verb, kLowerDigits);
        break;
      case 'x':
        FmtInteger(v, 16, is_signed, verb, kLowerDigits);
        break;
      case 'X':
        FmtInteger(v, 16, is_signed, verb, kUpperDigits);
        break;
      case 'c':
        FmtC(v);
        break;
      case 'q':
        FmtQc(v);
        break;
      case 'U':
        FmtUnicode(v);
        break;
      default:
        BadVerb(verb, &arg);
    }
  }

  // strconv.FormatFloat for the verbs fmt passes on, 'b' and 'x' included.
  static std::string FormatFloatVerb(double v, char32_t verb, int prec) {
    // Writes the exact value as an integer mantissa and a power of two. For 1.0 the mantissa is
    // 2^52 and the exponent 1023 - 1075 = -52, giving 4503599627370496p-52.
    if (verb == 'b') {
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
      uint64_t bits = std::bit_cast<uint64_t>(v);
      bool neg = bits >> 63;
      int exp = static_cast<int>((bits >> 52) & 0x7FF);
      uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
      // Subnormal numbers have no implicit leading bit and share the exponent of the smallest
      // normal ones, hence 1 rather than 0.
      if (exp == 0) {
        exp = 1;
      } else {
        mant |= uint64_t{1} << 52;
      }
      exp -= 1023 + 52;
      return fmt::format("{}{}p{}{}", neg ? "-" : "", mant, exp >= 0 ? "+" : "", exp);
    }
    if (verb == 'x' || verb == 'X') {
      if (std::isnan(v)) return "NaN";
      if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
      std::string s = prec < 0 ? fmt::format("{:a}", v) : fmt::format("{:.{}a}", v, prec);
      // Rounding to a precision can carry into the leading digit (0x1.f8p+0 to 0x2.0p+0); Go
      // keeps the mantissa in [1, 2) and moves the carry into the exponent: 0x1.0p+01.
      if (size_t lead = s.find("0x") + 2; lead < s.size() && s[lead] == '2') {
        s[lead] = '1';
        size_t p = s.find('p');
        int exp = std::stoi(s.substr(p + 1)) + 1;
        s = s.substr(0, p + 1) + (exp >= 0 ? "+" : "") + std::to_string(exp);
      }
      // fmt gives 0x1.8p+1 / 0x0p+0; Go gives 0x1.8p+01 and always two exponent digits.
      size_t p = s.find('p');
      if (p != std::string::npos && p + 2 < s.size() + 1) {
        // Skips the p and the exponent's sign, leaving only the digits to be filled up to two.
        std::string exp_digits = s.substr(p + 2);
        if (exp_digits.size() < 2) exp_digits.insert(0, "0");
        s = s.substr(0, p + 2) + exp_digits;
      }
      if (verb == 'X') {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return s;
    }
    return golang::FormatFloat(v, static_cast<char>(verb), prec);
  }

  // Formats a float; prec is the verb's default and gives way to a precision in the directive. num
  // always carries a sign character at index 0 during the work, so later steps can read the first
  // digit at index 1, and an unwanted plus is dropped at the end.
  void FmtFloat(double v, char32_t verb, int prec) {
    if (f_.prec_present) prec = prec_;
    std::string num = FormatFloatVerb(v, verb, prec);
    if (num[0] == '-' || num[0] == '+') {
      // keep sign
    } else {
      num.insert(0, "+");
    }
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // Infinities and NaN are not digits, so zero padding is turned off for them. NaN loses its
    // added sign unless plus or space asks for one, while positive infinity keeps its plus.
    if (num[1] == 'I' || num[1] == 'N') {
      bool old_zero = f_.zero;
      f_.zero = false;
      if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
      Pad(num);
      f_.zero = old_zero;
      return;
    }
    // The sharp flag forces a decimal point and, for the general verbs, keeps trailing zeros up to
    // the precision, or 6 without one. For 1.5 under %#g, two digits are counted off from 6 and
    // four zeros added, giving 1.50000.
    if (f_.sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (size_t i = 1; i < num.size(); ++i) {
        char c = num[i];
        if (c == '.') {
          has_point = true;
        } else if (c == 'p' || c == 'P') {
          // The exponent is set aside so that the point and zeros go onto the mantissa: 1e+21
          // under %#g becomes 1.00000e+21.
          tail = num.substr(i);
          num.resize(i);
          break;
        } else if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) --digits;
        }
      }
      if (!has_point) {
        // A lone 0 has no nonzero digit to start the count, yet it takes one place, so %#g prints
        // 0.00000 with six digits in all.
        if (num.size() == 2 && num[1] == '0') --digits;
        num.push_back('.');
      }
      while (digits > 0) {
        num.push_back('0');
        --digits;
      }
      num += tail;
    }
    if (f_.plus || num[0] != '+') {
      // The sign is written before the zeros, since Pad would put them in front of it: -3.14159
      // under %08.2f gives -0003.14.
      if (f_.zero && f_.wid_present && wid_ > static_cast<int>(num.size())) {
        buf.push_back(num[0]);
        WritePadding(wid_ - static_cast<int>(num.size()));
        buf.append(num, 1);
        return;
      }
      Pad(num);
      return;
    }
    Pad(std::string_view(num).substr(1));
  }

  void FmtFloatVerb(double v, char32_t verb, const Value& arg) {
    switch (verb) {
      // The last argument is the default precision: -1 stands for none given, 6 is the fixed
      // default for the f and e forms.
      case 'v':
        FmtFloat(v, 'g', -1);
        break;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        FmtFloat(v, verb, -1);
        break;
      case 'f':
      case 'e':
      case 'E':
        FmtFloat(v, verb, 6);
        break;
      case 'F':
        FmtFloat(v, 'f', 6);
        break;
      default:
        BadVerb(verb, &arg);
    }
  }

  void FmtString(std::string_view v, char32_t verb, const Value& arg) {
    switch (verb) {
      case 'v':
        // %#v shows a string as Go source, hence quoted.
        if (f_.sharp_v) {
          FmtQ(v);
        } else {
          FmtS(v);
        }
        break;
      case 's':
        FmtS(v);
        break;
      case 'x':
        FmtSbx(v, kLowerDigits);
        break;
      case 'X':
        FmtSbx(v, kUpperDigits);
        break;
      case 'q':
        FmtQ(v);
        break;
      default:
        BadVerb(verb, &arg);
    }
  }

  // Prints the address of the shared storage behind a list, map or object. Other kinds have no
  // such address and are reported as a wrong verb.
  void FmtPointer(const Value& v, char32_t verb) {
    uintptr_t u = 0;
    switch (v.kind()) {
      case Kind::kList:
        u = reinterpret_cast<uintptr_t>(v.AsList().get());
        break;
      case Kind::kMap:
        u = reinterpret_cast<uintptr_t>(v.AsMap().get());
        break;
      case Kind::kAnyMap:
        u = reinterpret_cast<uintptr_t>(v.AsAnyMap().get());
        break;
      case Kind::kObject:
        u = reinterpret_cast<uintptr_t>(v.AsObject().get());
        break;
      default:
        BadVerb(verb, &v);
        return;
    }
    switch (verb) {
      case 'v':
        if (f_.sharp_v) {
          buf += "(" + v.GoTypeName() + ")(";
          Fmt0x64(u, true);
          buf += ")";
        } else {
          Fmt0x64(u, !f_.sharp);
        }
        break;
      case 'p':
        // The sharp flag works the other way round here: %p writes the 0x prefix and %#p leaves it
        // out.
        Fmt0x64(u, !f_.sharp);
        break;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        FmtIntegerVerb(u, false, verb, v);
        break;
      default:
        BadVerb(verb, &v);
    }
  }

  // Writes the error text for a verb that does not fit, such as %!z(int=5). The value is printed
  // again with 'v', which each kind accepts, so this cannot call itself without end. Flags and
  // width stay in force: 5 under %05z gives %!z(int=00005).
  void BadVerb(char32_t verb, const Value* arg) {
    erroring_ = true;
    buf += "%!";
    golang::AppendRune(buf, verb);
    buf.push_back('(');
    if (arg != nullptr && !arg->IsNil()) {
      buf += bad_verb_type_ != nullptr ? bad_verb_type_ : arg->GoTypeName();
      buf.push_back('=');
      PrintValue(*arg, 'v', 0, false);
    } else {
      buf += "<nil>";
    }
    buf.push_back(')');
    erroring_ = false;
  }

  void FmtBytes(const Value& v, char32_t verb) {
    std::string b = value::ByteListBytes(v);
    switch (verb) {
      case 'v':
      case 'd':
        buf.push_back('[');
        for (size_t i = 0; i < b.size(); ++i) {
          if (i > 0) buf.push_back(' ');
          // The brackets and spaces are written directly while width and flags apply to each
          // number, so [1 2] under %3d gives "[  1   2]".
          FmtInteger(static_cast<unsigned char>(b[i]), 10, false, verb, kLowerDigits);
        }
        buf.push_back(']');
        break;
      case 's':
        FmtS(b);
        break;
      case 'x':
        FmtSbx(b, kLowerDigits);
        break;
      case 'X':
        FmtSbx(b, kUpperDigits);
        break;
      case 'q':
        FmtQ(b);
        break;
    }
  }

  // Prints a value. `iface` tells that the value sits in an interface-typed slot (an element of
  // []interface {} or a value of map[string]interface {}), where nil prints as <nil> whatever
  // the verb.
  void PrintValue(const Value& v, char32_t verb, int depth, bool iface) {
    if (f_.sharp_v &&
        (v.kind() == Kind::kList || v.kind() == Kind::kMap || v.kind() == Kind::kAnyMap)) {
      // The structure of %#v is shared with the other Go-syntax writers; the scalars inside
      // keep this printer's flags.
      value::AppendGoSyntax(buf, v, depth == 0, [&](std::string&, const Value& leaf) {
        // The leaf goes straight into buf, the same string handed to the writer, so the callback's
        // own string parameter is not needed. Leaves count as interface slots, which makes a nil
        // print as interface {}(nil).
        PrintValue(leaf, verb, depth + 1, true);
      });
      return;
    }
    switch (v.kind()) {
      case Kind::kNil:
        if (depth == 0 && !iface) {
          buf += "<invalid reflect.Value>";
        } else if (f_.sharp_v) {
          buf += "interface {}(nil)";
        } else {
          buf += "<nil>";
        }
        return;
      case Kind::kBool:
        if (verb == 't' || verb == 'v') {
          FmtBoolean(v.AsBool());
        } else {
          BadVerb(verb, &v);
        }
        return;
      case Kind::kInt:
      case Kind::kInt64:
        // The cast keeps the bit pattern; the true beside it tells FmtInteger to read the sign
        // back from it.
        FmtIntegerVerb(static_cast<uint64_t>(v.AsInt()), true, verb, v);
        return;
      case Kind::kUint64:
        FmtIntegerVerb(v.AsUint64(), false, verb, v);
        return;
      case Kind::kFloat64:
        FmtFloatVerb(v.AsFloat(), verb, v);
        return;
      case Kind::kString:
        FmtString(v.AsString(), verb, v);
        return;
      case Kind::kList:
        if (value::IsByteList(v) && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' ||
                                     verb == 'v' || verb == 'd')) {
          FmtBytes(v, verb);
          return;
        }
        if (value::IsByteList(v)) {
          // Other verbs go to each byte, a uint8 (which a wrong verb names).
          std::string bytes = value::ByteListBytes(v);
          buf.push_back('[');
          for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) buf.push_back(' ');
            // Held only for this call, so that a wrong verb names the byte's type and not that of
            // the temporary value: [1 2] under %t gives [%!t(uint8=1) %!t(uint8=2)]. It must be
            // reset, or later errors would name uint8 as well.
            bad_verb_type_ = "uint8";
            FmtIntegerVerb(static_cast<unsigned char>(bytes[i]), false, verb,
                           Value::Uint64(static_cast<unsigned char>(bytes[i])));
            bad_verb_type_ = nullptr;
          }
          buf.push_back(']');
          return;
        }
        [[fallthrough]];
      case Kind::kMap:
      case Kind::kAnyMap: {
        // The structure is the shared %v writer's; everything inside keeps this printer's verb
        // and flags.
        bool top = true;
        value::AppendGoValue(buf, v, [&](std::string&, const Value& x) {
          // Returning false leaves a value to the shared writer, and true says it has been printed
          // here. The first call is passed back so that the writer lays out the outer container.
          if (top) {
            top = false;
            return false;
          }
          bool container =
              x.kind() == Kind::kList || x.kind() == Kind::kMap || x.kind() == Kind::kAnyMap;
          // Nested containers stay with the writer, except byte lists: PrintValue has its own
          // treatment for them, so %s prints one inside a list as text.
          if (container && !(x.kind() == Kind::kList && value::IsByteList(x))) return false;
          PrintValue(x, verb, depth + 1, true);
          return true;
        });
        return;
      }
      case Kind::kObject: {
        if (const std::string* elem = v.AsObject()->MapElemType(); elem && !f_.sharp_v) {
          // A map-typed object prints as its map, every verb reaching its elements.
          Value m = Value::NewMap(*elem);
          for (const std::string& k : v.AsObject()->MapKeys()) {
            // Keys for which the object returns no item are left out of the temporary map.
            if (auto item = v.AsObject()->MapIndex(k)) m.AsMap()->items[k] = std::move(*item);
          }
          PrintValue(m, verb, depth, iface);
          return;
        }
        if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
          std::string text = v.AsObject()->Format();
          if (verb == 'v' && !f_.sharp_v) {
            FmtS(text);
          } else {
            // sharp_v is still set under %#v, and FmtString would quote the text if it saw 'v'.
            // Passing 's' prints the object's own text unquoted.
            FmtString(text, verb == 'v' ? 's' : verb, v);
          }
        } else {
          BadVerb(verb, &v);
        }
        return;
      }
    }
  }

  // Bounds a width or precision, whether taken from an operand or written in the format, so that a
  // short format cannot ask for an enormous amount of padding.
  static bool TooLarge(int64_t x) {
    constexpr int64_t kMax = 1e6;
    return x > kMax || x < -kMax;
  }

  // Reads a * width or precision from the operands and returns the number, whether it is usable,
  // and the next operand index. An operand of the wrong kind or size is still consumed; only when
  // none is left does the index stay put.
  static std::tuple<int, bool, size_t> IntFromArg(std::span<const Value> a, size_t arg_num) {
    int num = 0;
    bool is_int = false;
    size_t new_arg_num = arg_num;
    if (arg_num < a.size()) {
      const Value& v = a[arg_num];
      if (v.kind() == Kind::kInt || v.kind() == Kind::kInt64) {
        int64_t n = v.AsInt();
        if (!TooLarge(n)) {
          num = static_cast<int>(n);
          is_int = true;
        }
      } else if (v.kind() == Kind::kUint64) {
        uint64_t n = v.AsUint64();
        if (n <= 1000000) {
          num = static_cast<int>(n);
          is_int = true;
        }
      }
      new_arg_num = arg_num + 1;
    }
    return {num, is_int, new_arg_num};
  }

  // Parses a decimal number at format[start:end]; fmt's parsenum.
  static std::tuple<int, bool, size_t> ParseNum(std::string_view s, size_t start, size_t end) {
    if (start >= end) return {0, false, end};
    int num = 0;
    bool is_num = false;
    size_t i = start;
    for (; i < end && '0' <= s[i] && s[i] <= '9'; ++i) {
      // Tested before each further digit, so num stays far below the int limit. On failure the
      // position returned is end, which makes DoPrintf drop the rest of the format and finish with
      // NOVERB.
      if (TooLarge(num)) return {0, false, end};
      num = num * 10 + (s[i] - '0');
      is_num = true;
    }
    return {num, is_num, i};
  }

  // fmt's argNumber: handles an explicit [n] index.
  std::tuple<size_t, size_t, bool> ArgNumber(size_t arg_num, std::string_view format, size_t i,
                                             size_t num_args) {
    // The result is the operand index to use, the position after the brackets, and whether a
    // well-formed index was read. Without a bracket the first two come back unchanged.
    if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
    reordered_ = true;
    // parseArgNumber
    std::string_view f = format.substr(i);
    int index = 0;
    size_t wid = 1;
    bool ok = false;
    if (f.size() >= 3) {
      for (size_t j = 1; j < f.size(); ++j) {
        if (f[j] == ']') {
          auto [width, num_ok, newi] = ParseNum(f, 1, j);
          // The number must fill the brackets completely, so [2x] and [] are rejected. Parsing
          // still resumes after the closing bracket, which lets the verb be named in the BADINDEX
          // text.
          if (!num_ok || newi != j) {
            index = 0;
            wid = j + 1;
            ok = false;
          } else {
            // Indexes in the format start at 1. [0] becomes -1 and fails the range check below, as
            // does a number past the last operand.
            index = width - 1;
            wid = j + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && 0 <= index && static_cast<size_t>(index) < num_args) {
      return {static_cast<size_t>(index), i + wid, true};
    }
    good_arg_num_ = false;
    return {arg_num, i + wid, ok};
  }
};

// Copies literal text and handles one directive per turn of the loop. A directive of flags and a
// lowercase letter is printed straight away; others go through index, width, precision, index and
// verb, in that order. arg_num moves on with each operand used, and an explicit index moves it
// elsewhere.
void Printer::DoPrintf(std::string_view format, std::span<const Value> a) {
  size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    ClearFlags();
    bool printed_simple = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // A minus wins in either order: it clears zero when it comes later and blocks it when it
        // comes first, so %-05d and %0-5d behave alike.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // The shortcut needs an operand to print. Without one, the directive falls through to the
        // longer path, which reports MISSING.
        if ('a' <= c && c <= 'z' && arg_num < a.size()) {
          if (c == 'v') {
            // For 'v' the sharp and plus flags change meaning and are moved away, so the numbers
            // inside do not take them as a request for a prefix or sign.
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          PrintArg(a[arg_num], static_cast<unsigned char>(c));
          ++arg_num;
          ++i;
          printed_simple = true;
        }
        break;
      }
    }
    if (printed_simple) continue;

    std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, a.size());
    if (i < end && format[i] == '*') {
      ++i;
      std::tie(wid_, f_.wid_present, arg_num) = IntFromArg(a, arg_num);
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      // A negative width from an operand means left alignment: -5 and 42 under %*d give "42" and
      // three spaces. IntFromArg has bounded the value, so negating it cannot overflow.
      if (wid_ < 0) {
        wid_ = -wid_;
        f_.minus = true;
        f_.zero = false;
      }
      // The index was used up by the star, so another may follow for the value: "%[2]*[1]d" with 7
      // and 5 prints 7 at width 5.
      after_index = false;
    } else {
      std::tie(wid_, f_.wid_present, i) = ParseNum(format, i, end);
      // An index must stand directly before a star or the verb, so digits after it, as in %[1]5d,
      // make the directive invalid. The same holds for a point below.
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, a.size());
      if (i < end && format[i] == '*') {
        ++i;
        std::tie(prec_, f_.prec_present, arg_num) = IntFromArg(a, arg_num);
        // A negative precision is treated as unusable and reported as BADPREC, unlike a negative
        // width.
        if (prec_ < 0) {
          prec_ = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        std::tie(prec_, f_.prec_present, i) = ParseNum(format, i, end);
        // A point with no number after it means precision 0, not a missing precision.
        if (!f_.prec_present) {
          prec_ = 0;
          f_.prec_present = true;
        }
      }
    }
    if (!after_index) std::tie(arg_num, i, after_index) = ArgNumber(arg_num, format, i, a.size());
    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    char32_t verb = static_cast<unsigned char>(format[i]);
    size_t size = 1;
    // The verb may be any rune, so a multi-byte one is decoded whole; taking only its first byte
    // would leave the rest to be printed as literal text.
    if (verb >= 0x80) {
      auto [r, w] = golang::DecodeRune(format.substr(i));
      verb = r;
      size = w;
    }
    i += size;
    // Tested before the operand checks because %% uses no operand and must work even when none are
    // left.
    if (verb == '%') {
      buf.push_back('%');
    } else if (!good_arg_num_) {
      buf += "%!";
      golang::AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf += "%!";
      golang::AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }
  // Lists operands that no directive used: "%d" with 1 and the string x gives 1%!(EXTRA string=x).
  // Flags are cleared first so that those of the last directive do not shape this text.
  if (!reordered_ && arg_num < a.size()) {
    ClearFlags();
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf += ", ";
      if (a[k].IsNil()) {
        buf += "<nil>";
      } else {
        buf += a[k].GoTypeName();
        buf.push_back('=');
        PrintArg(a[k], 'v');
      }
    }
    buf.push_back(')');
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  Printer p;
  p.PrintArg(v, 'v');
  // buf is a member and not a local variable, so a plain return would copy it; the explicit move
  // hands the text over.
  return std::move(p.buf);
}

std::string Sprint(std::span<const Value> args) {
  Printer p;
  p.DoPrint(args);
  return std::move(p.buf);
}

std::string Sprintln(std::span<const Value> args) {
  // With no operands the result is a single newline, whereas Sprint gives an empty string.
  Printer p;
  p.DoPrintln(args);
  return std::move(p.buf);
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  Printer p;
  p.DoPrintf(format, args);
  return std::move(p.buf);
}

}  // namespace zarn::tmpl
