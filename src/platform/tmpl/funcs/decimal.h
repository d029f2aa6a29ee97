#pragma once

// Exact decimal arithmetic for Sprig's float functions (addf, subf, mulf, divf, add1f), which
// compute with shopspring/decimal: each float operand becomes the decimal of its shortest text
// (0.1 is exactly 1/10), sums and products are exact, a quotient is rounded half away from zero
// to 16 decimal places, and the result is the float64 nearest to the exact decimal.

#include <memory>
#include <string>

#include "base/error.h"

namespace zarn::tmpl::funcs {

class Decimal {
 public:
  // The shortest decimal of f; NaN and infinities are errors ("Cannot create a Decimal from
  // NaN").
  static Result<Decimal> FromFloat(double f);

  Decimal Add(const Decimal& o) const;
  Decimal Sub(const Decimal& o) const;
  Result<Decimal> Mul(const Decimal& o) const;  // exponent overflow is an error
  // DivRound(o, 16); division by zero is an error ("decimal division by 0").
  Result<Decimal> Div(const Decimal& o) const;

  double ToFloat64() const;
  // value * 10^exp as text, e.g. "-12345e-3".
  std::string ToSci() const;

  Decimal();
  Decimal(const Decimal& o);
  Decimal& operator=(const Decimal& o);
  ~Decimal();

 private:
  struct BigInt;
  std::unique_ptr<BigInt> value_;
  int32_t exp_ = 0;
};

}  // namespace zarn::tmpl::funcs
