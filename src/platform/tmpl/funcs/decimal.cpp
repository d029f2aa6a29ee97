/*
 * Computes exactly with numbers held as a big integer times a power of ten, so that 0.1 + 0.2
 * gives 0.3. FromFloat starts from the shortest digits of a double, Add, Sub and Mul lose nothing,
 * Div rounds, and ToFloat64 returns to a double through the text of ToSci. The OpenSSL integers
 * stay behind a private pointer, and multiplications, divisions and powers take their scratch
 * space from one context per thread.
 */
#include "platform/tmpl/funcs/decimal.h"

#include <openssl/bn.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/golang/strconv_float.h"

namespace zarn::tmpl::funcs {

struct Decimal::BigInt {
  BIGNUM* bn;
  BigInt() : bn(BN_new()) {}
  BigInt(const BigInt& o) : bn(BN_dup(o.bn)) {}
  ~BigInt() { BN_free(bn); }
};

namespace {

struct Ctx {
  BN_CTX* ctx = BN_CTX_new();
  ~Ctx() { BN_CTX_free(ctx); }
};

// A BN_CTX must not be used by two threads at once, so each thread keeps its own until it ends.
BN_CTX* BnCtx() {
  thread_local Ctx c;
  return c.ctx;
}

// r = 10^n.
void PowTen(BIGNUM* r, int64_t n) {
  // n must not be negative, because it is cast to an unsigned word; callers test the sign first.
  BIGNUM* ten = BN_new();
  BIGNUM* e = BN_new();
  BN_set_word(ten, 10);
  BN_set_word(e, static_cast<BN_ULONG>(n));
  BN_exp(r, ten, e, BnCtx());
  BN_free(ten);
  BN_free(e);
}

}  // namespace

// BN_new gives zero, so a new Decimal is 0e0. Declaring the copy operations rules out an implicit
// move, so value_ is never left null.
Decimal::Decimal() : value_(std::make_unique<BigInt>()) {}
Decimal::Decimal(const Decimal& o) : value_(std::make_unique<BigInt>(*o.value_)), exp_(o.exp_) {}
Decimal& Decimal::operator=(const Decimal& o) {
  if (this != &o) {
    value_ = std::make_unique<BigInt>(*o.value_);
    exp_ = o.exp_;
  }
  return *this;
}
// Defined here because unique_ptr can delete a BigInt only where that struct is complete.
Decimal::~Decimal() = default;

Result<Decimal> Decimal::FromFloat(double f) {
  if (std::isnan(f) || std::isinf(f)) {
    return std::unexpected(
        PlainError("Cannot create a Decimal from " + golang::FormatFloat(f, 'g', -1)));
  }
  Decimal d;
  // Zero of either sign becomes 0e0, so the minus of -0 is dropped.
  if (f == 0) return d;
  // The shortest digits, d.ddddde±x.
  std::string s = golang::FormatFloat(f, 'e', -1);
  bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t epos = s.find('e');
  std::string mant = s.substr(0, epos);
  int exp10 = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  // value = digits * 10^(exp10 - (len(digits) - 1))
  BN_dec2bn(&d.value_->bn, digits.c_str());
  BN_set_negative(d.value_->bn, neg ? 1 : 0);
  // For 123.45 the text is 1.2345e+02, so digits is 12345 and the exponent is 2 - 4 = -2.
  d.exp_ = exp10 - static_cast<int32_t>(digits.size() - 1);
  return d;
}

namespace {
// Brings both to the smaller exponent.
void Rescale(const BIGNUM* v, int32_t from, int32_t to, BIGNUM* out) {
  BN_copy(out, v);
  if (from > to) {
    BIGNUM* p = BN_new();
    // Widened to 64 bits so that the difference of two int32 exponents cannot overflow.
    PowTen(p, static_cast<int64_t>(from) - to);
    BN_mul(out, out, p, BnCtx());
    BN_free(p);
  }
}
}  // namespace

Decimal Decimal::Add(const Decimal& o) const {
  Decimal r;
  // For 15e-1 + 25e-2 the smaller exponent is -2, the first integer grows to 150, and the sum is
  // 175e-2.
  int32_t e = std::min(exp_, o.exp_);
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  Rescale(value_->bn, exp_, e, a);
  Rescale(o.value_->bn, o.exp_, e, b);
  BN_add(r.value_->bn, a, b);
  r.exp_ = e;
  BN_free(a);
  BN_free(b);
  return r;
}

Decimal Decimal::Sub(const Decimal& o) const {
  Decimal r;
  int32_t e = std::min(exp_, o.exp_);
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  Rescale(value_->bn, exp_, e, a);
  Rescale(o.value_->bn, o.exp_, e, b);
  BN_sub(r.value_->bn, a, b);
  r.exp_ = e;
  BN_free(a);
  BN_free(b);
  return r;
}

Result<Decimal> Decimal::Mul(const Decimal& o) const {
  int64_t e = static_cast<int64_t>(exp_) + o.exp_;
  if (e > std::numeric_limits<int32_t>::max() || e < std::numeric_limits<int32_t>::min()) {
    return std::unexpected(PlainError("exponent " + std::to_string(e) + " overflows an int32!"));
  }
  Decimal r;
  BN_mul(r.value_->bn, value_->bn, o.value_->bn, BnCtx());
  r.exp_ = static_cast<int32_t>(e);
  return r;
}

Result<Decimal> Decimal::Div(const Decimal& o) const {
  constexpr int32_t kPrecision = 16;
  if (BN_is_zero(o.value_->bn)) return std::unexpected(PlainError("decimal division by 0"));
  const int32_t scale = -kPrecision;
  // The integer quotient must count units of 10^-16, so the dividend is scaled by 10^e, or the
  // divisor by 10^-e when e is negative. 1/3 has e = 16 and divides 10^16 by 3.
  int64_t e = static_cast<int64_t>(exp_) - o.exp_ - scale;
  if (e > std::numeric_limits<int32_t>::max() || e < std::numeric_limits<int32_t>::min()) {
    return std::unexpected(PlainError("overflow in decimal QuoRem"));
  }
  BIGNUM* aa = BN_new();
  BIGNUM* bb = BN_new();
  BIGNUM* p = BN_new();
  int32_t rest_exp;
  if (e < 0) {
    BN_copy(aa, value_->bn);
    PowTen(p, -e);
    BN_mul(bb, o.value_->bn, p, BnCtx());
    rest_exp = exp_;
  } else {
    PowTen(p, e);
    BN_mul(aa, value_->bn, p, BnCtx());
    BN_copy(bb, o.value_->bn);
    rest_exp = scale + o.exp_;
  }
  Decimal q;
  BIGNUM* rem = BN_new();
  BN_div(q.value_->bn, rem, aa, bb, BnCtx());  // truncates; rem takes the sign of aa
  q.exp_ = scale;
  // Round half away from zero: compare 2*|rem|*10^precision with |o|.
  Decimal r2;
  BN_copy(r2.value_->bn, rem);
  BN_set_negative(r2.value_->bn, 0);
  BN_lshift1(r2.value_->bn, r2.value_->bn);
  // 2/3 leaves remainder 2 at exponent -16; doubled and shifted it is 4, not below 3, so the last
  // digit goes up. 1/3 gives 2, which is below 3, and q stands.
  r2.exp_ = rest_exp + kPrecision;
  Decimal abs_o = o;
  BN_set_negative(abs_o.value_->bn, 0);
  Decimal diff = r2.Sub(abs_o);
  bool less = BN_is_negative(diff.value_->bn) && !BN_is_zero(diff.value_->bn);
  BN_free(aa);
  BN_free(bb);
  BN_free(p);
  BN_free(rem);
  if (less) return q;
  Decimal unit;
  BN_one(unit.value_->bn);
  unit.exp_ = -kPrecision;
  bool neg = (BN_is_negative(value_->bn) && !BN_is_zero(value_->bn)) !=
             (BN_is_negative(o.value_->bn) && !BN_is_zero(o.value_->bn));
  if (BN_is_zero(value_->bn)) neg = false;
  // The division truncated toward zero, so the correction follows the sign of the exact quotient,
  // which q cannot show when it is 0.
  return neg ? q.Sub(unit) : q.Add(unit);
}

std::string Decimal::ToSci() const {
  char* dec = BN_bn2dec(value_->bn);
  std::string s = std::string(dec) + "e" + std::to_string(exp_);
  OPENSSL_free(dec);
  return s;
}

double Decimal::ToFloat64() const {
  // strtod rounds correctly to nearest, as big.Rat's Float64 does.
  std::string s = ToSci();
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace zarn::tmpl::funcs
