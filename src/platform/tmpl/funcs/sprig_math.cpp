// Sprig's arithmetic, number conversions and integer sequences.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/golang/strconv.h"
#include "platform/tmpl/funcs/decimal.h"
#include "platform/tmpl/funcs/go_reflect.h"
#include "platform/tmpl/funcs/random.h"
#include "platform/tmpl/funcs/sprig_internal.h"
#include "platform/tmpl/printer.h"

namespace zarn::tmpl::funcs {
namespace {

// Go's two's-complement integer arithmetic: overflow wraps.
int64_t WrapAdd(int64_t a, int64_t b) {
  // Signed overflow is undefined in C++, so the sum is made in uint64_t, where it wraps: INT64_MAX
  // + 1 gives INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  // The low 64 bits of a product are the same for signed and unsigned operands, so the cast back
  // gives the wrapped signed result.
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

Error DivideByZero() { return PlainError("runtime error: integer divide by zero"); }

// Sprig's untilStep: start, start+step, ... up to (excluding) stop; empty when the step does
// not lead there.
Result<std::vector<int64_t>> UntilStep(CallContext& ctx, int64_t start, int64_t stop,
                                       int64_t step) {
  std::vector<int64_t> out;
  uint64_t count = 0;
  if (stop < start) {
    // A step of 0 leaves here too, so the divisor below is at least 1.
    if (step >= 0) return out;
    // ceil((start - stop) / -step) iterations, computed without overflow.
    uint64_t span = static_cast<uint64_t>(start) - static_cast<uint64_t>(stop);
    // Negated as unsigned, because -step would overflow for INT64_MIN.
    uint64_t st = static_cast<uint64_t>(0) - static_cast<uint64_t>(step);
    // From 10 down to 3 by -3 the span is 7, so 7 / 3 = 2 plus 1 for the remainder makes three
    // numbers: 10, 7, 4.
    count = span / st + (span % st != 0);
  } else {
    // Equal start and stop come to this branch as well; with a positive step the span is 0 and the
    // result is empty.
    if (step <= 0) return out;
    uint64_t span = static_cast<uint64_t>(stop) - static_cast<uint64_t>(start);
    uint64_t st = static_cast<uint64_t>(step);
    count = span / st + (span % st != 0);
  }
  // Charged before reserve, since three small arguments can ask for a count close to 2^64.
  ZARN_TRY(ChargeItems(ctx, count));
  out.reserve(count);
  int64_t i = start;
  for (uint64_t n = 0; n < count; ++n) {
    out.push_back(i);
    // The step after the last number may leave the int64 range, so it wraps; that value is never
    // stored. Counting n, not comparing i with stop, keeps the wrap from prolonging the loop.
    i = WrapAdd(i, step);
  }
  return out;
}

Value IntList(const std::vector<int64_t>& xs) {
  std::vector<Value> items;
  items.reserve(xs.size());
  for (int64_t x : xs) items.push_back(Value::Int(x));
  return Value::NewList(std::move(items), "int");
}

// Sprig's intArrayToString: the numbers joined by single spaces.
std::string JoinInts(const std::vector<int64_t>& xs) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(std::to_string(xs[i]));
  }
  return out;
}

// Takes end, or start and end, or start, step and end, and counts with both ends included. No
// parameters, or more than three, give an empty string.
Result<std::string> Seq(CallContext& ctx, const Variadic<Int>& params) {
  switch (params.size()) {
    case 0:
      return std::string();
    case 1: {
      int64_t start = 1;
      int64_t end = params[0].v;
      int64_t inc = end < start ? -1 : 1;
      // UntilStep leaves its stop out, so end is moved one further in the direction of travel: 3
      // gives "1 2 3", and 0 counts down to "1 0".
      ZARN_ASSIGN_OR_RETURN(auto xs, UntilStep(ctx, start, WrapAdd(end, inc), inc));
      return JoinInts(xs);
    }
    case 2: {
      int64_t start = params[0].v;
      int64_t end = params[1].v;
      int64_t step = end < start ? -1 : 1;
      // The direction follows from the two ends: 5 2 has stop 1 and gives "5 4 3 2".
      ZARN_ASSIGN_OR_RETURN(auto xs, UntilStep(ctx, start, WrapAdd(end, step), step));
      return JoinInts(xs);
    }
    case 3: {
      int64_t start = params[0].v;
      int64_t step = params[1].v;
      int64_t end = params[2].v;
      int64_t inc = 1;
      if (end < start) {
        inc = -1;
        // A positive step cannot lead down to end.
        if (step > 0) return std::string();
      }
      // The stop moves by 1 and not by step, or the sequence could pass end: 1 2 10 has stop 11
      // and gives "1 3 5 7 9", while a stop of 12 would let 11 in.
      ZARN_ASSIGN_OR_RETURN(auto xs, UntilStep(ctx, start, WrapAdd(end, inc), step));
      return JoinInts(xs);
    }
    default:
      return std::string();
  }
}

// math.Max and math.Min, with their treatment of infinities, NaN and signed zeros.
double GoMax(double x, double y) {
  // Infinity is tested before NaN, so +Inf wins even against NaN.
  if (std::isinf(x) && x > 0) return x;
  if (std::isinf(y) && y > 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  // The two zeros compare equal, so the sign bit has to choose: the maximum of -0 and +0 is +0.
  if (x == 0 && x == y) return std::signbit(x) ? y : x;
  return x > y ? x : y;
}
double GoMin(double x, double y) {
  // The mirror of GoMax: -Inf beats NaN, and of two zeros the negative one is the smaller.
  if (std::isinf(x) && x < 0) return x;
  if (std::isinf(y) && y < 0) return y;
  if (std::isnan(x) || std::isnan(y)) return std::nan("");
  if (x == 0 && x == y) return std::signbit(x) ? x : y;
  return x < y ? x : y;
}

// The step DecimalFold applies for each operand; add1f and addf pass kAdd themselves, the others
// go through DecimalFunc.
enum class DecOp { kAdd, kSub, kMul, kDiv };

// Sprig's execDecimalOp: folds the operands into the first with exact decimal arithmetic.
Result<double> DecimalFold(const Value& first, const std::vector<Value>& rest, DecOp op) {
  // Operands pass through float64 on their way in, but the accumulator stays a Decimal until the
  // end, so no step in between rounds to a double.
  ZARN_ASSIGN_OR_RETURN(Decimal acc, Decimal::FromFloat(CastToFloat64(first)));
  for (const Value& v : rest) {
    ZARN_ASSIGN_OR_RETURN(Decimal d, Decimal::FromFloat(CastToFloat64(v)));
    switch (op) {
      case DecOp::kAdd:
        acc = acc.Add(d);
        break;
      // The fold runs from left to right: subf 10 3 2 is (10 - 3) - 2 = 5.
      case DecOp::kSub:
        acc = acc.Sub(d);
        break;
      case DecOp::kMul: {
        // Mul and Div can fail, unlike Add and Sub, and their error ends the fold.
        ZARN_ASSIGN_OR_RETURN(acc, acc.Mul(d));
        break;
      }
      case DecOp::kDiv: {
        ZARN_ASSIGN_OR_RETURN(acc, acc.Div(d));
        break;
      }
    }
  }
  return acc.ToFloat64();
}

Func DecimalFunc(DecOp op) {
  // op is captured by value because the function outlives this call. The first operand is
  // required; alone, it is only converted.
  return MakeFunc([op](Value a, Variadic<Value> rest) { return DecimalFold(a, rest.items, op); });
}

}  // namespace

void AddMathFuncs(FuncMap& m) {
  m["atoi"] = MakeFunc([](std::string s) -> Int {
    // Base 10 accepts no prefix, so "0x10" is an error and ends as 0.
    auto r = golang::ParseInt(s, 10, 0);
    if (r) return *r;
    // Atoi answers the clamped value with its range error; Sprig drops the error.
    if (s.size() >= 19 && r.error().Text().find("value out of range") != std::string::npos) {
      // INT64_MAX has 19 digits, so shorter text cannot be out of range. A 20-digit number answers
      // INT64_MAX, or INT64_MIN with a minus sign.
      return s[0] == '-' ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
    }
    return 0;
  });
  m["int64"] = MakeFunc([](Value v) -> int64_t { return CastToInt64(v); });
  m["int"] = MakeFunc([](Value v) -> Int { return CastToInt64(v); });
  m["float64"] = MakeFunc([](Value v) -> double { return CastToFloat64(v); });
  m["toDecimal"] = MakeFunc([](Value v) -> int64_t {
    // The printed value is read as octal: 755 gives 7 * 64 + 5 * 8 + 5 = 493. A digit 8 or 9, or a
    // number out of range, answers 0, with no clamping as in atoi.
    auto r = golang::ParseInt(FormatValue(v), 8, 64);
    return r ? *r : 0;
  });
  m["seq"] = MakeFunc([](CallContext& ctx, Variadic<Int> params) { return Seq(ctx, params); });
  m["until"] = MakeFunc([](CallContext& ctx, Int count) -> Result<Value> {
    // The step takes the sign of the count, so until -3 gives 0, -1, -2.
    int64_t step = count.v < 0 ? -1 : 1;
    ZARN_ASSIGN_OR_RETURN(auto xs, UntilStep(ctx, 0, count.v, step));
    return IntList(xs);
  });
  m["untilStep"] = MakeFunc([](CallContext& ctx, Int start, Int stop, Int step) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto xs, UntilStep(ctx, start.v, stop.v, step.v));
    return IntList(xs);
  });
  m["add1"] = MakeFunc([](Value v) -> int64_t { return WrapAdd(CastToInt64(v), 1); });
  m["add"] = MakeFunc([](Variadic<Value> xs) -> int64_t {
    int64_t a = 0;
    for (const Value& x : xs) a = WrapAdd(a, CastToInt64(x));
    return a;
  });
  m["sub"] =
      MakeFunc([](Value a, Value b) -> int64_t { return WrapSub(CastToInt64(a), CastToInt64(b)); });
  m["div"] = MakeFunc([](Value a, Value b) -> Result<int64_t> {
    int64_t x = CastToInt64(a);
    int64_t y = CastToInt64(b);
    if (y == 0) return std::unexpected(DivideByZero());
    // INT64_MIN / -1 does not fit in int64 and is undefined in C++; negating with a wrap gives
    // INT64_MIN, as in Go.
    if (y == -1) return WrapSub(0, x);
    // Truncates toward zero, so -7 / 2 is -3.
    return x / y;
  });
  m["mod"] = MakeFunc([](Value a, Value b) -> Result<int64_t> {
    int64_t x = CastToInt64(a);
    int64_t y = CastToInt64(b);
    if (y == 0) return std::unexpected(DivideByZero());
    // INT64_MIN % -1 is undefined in C++ as well, and a remainder by -1 is 0 for every x.
    if (y == -1) return int64_t{0};
    return x % y;
  });
  m["mul"] = MakeFunc([](Value a, Variadic<Value> rest) -> int64_t {
    int64_t v = CastToInt64(a);
    for (const Value& x : rest) v = WrapMul(v, CastToInt64(x));
    return v;
  });
  m["randInt"] = MakeFunc([](Int min, Int max) -> Result<Int> {
    // max itself is left out: randInt 5 8 has n = 3 and answers 5, 6 or 7.
    int64_t n = WrapSub(max.v, min.v);
    // Catches max <= min and also a range too wide for int64, whose difference wraps to a negative
    // number, before the cast to unsigned.
    if (n <= 0) return std::unexpected(PlainError("invalid argument to Intn"));
    return Int(WrapAdd(static_cast<int64_t>(RandomBelow(static_cast<uint64_t>(n))), min.v));
  });
  m["add1f"] = MakeFunc([](Value v) { return DecimalFold(v, {Value::Int(1)}, DecOp::kAdd); });
  // Starting from 0.0 lets addf be called with no arguments, which gives 0.
  m["addf"] =
      MakeFunc([](Variadic<Value> xs) { return DecimalFold(Value(0.0), xs.items, DecOp::kAdd); });
  m["subf"] = DecimalFunc(DecOp::kSub);
  m["mulf"] = DecimalFunc(DecOp::kMul);
  m["divf"] = DecimalFunc(DecOp::kDiv);
  // Compares as int64 after conversion; maxf is the form that compares doubles.
  auto max_fn = [](Value a, Variadic<Value> rest) -> int64_t {
    int64_t v = CastToInt64(a);
    for (const Value& x : rest) v = std::max(v, CastToInt64(x));
    return v;
  };
  m["max"] = MakeFunc(max_fn);
  m["biggest"] = MakeFunc(max_fn);
  m["min"] = MakeFunc([](Value a, Variadic<Value> rest) -> int64_t {
    int64_t v = CastToInt64(a);
    for (const Value& x : rest) v = std::min(v, CastToInt64(x));
    return v;
  });
  m["maxf"] = MakeFunc([](Value a, Variadic<Value> rest) -> double {
    double v = CastToFloat64(a);
    // std::max would keep v when the other operand is NaN; GoMax answers NaN.
    for (const Value& x : rest) v = GoMax(v, CastToFloat64(x));
    return v;
  });
  m["minf"] = MakeFunc([](Value a, Variadic<Value> rest) -> double {
    double v = CastToFloat64(a);
    for (const Value& x : rest) v = GoMin(v, CastToFloat64(x));
    return v;
  });
  m["floor"] = MakeFunc([](Value a) -> double { return std::floor(CastToFloat64(a)); });
  m["ceil"] = MakeFunc([](Value a) -> double { return std::ceil(CastToFloat64(a)); });
  m["round"] = MakeFunc([](Value a, Int places, Variadic<double> opt) -> double {
    // The optional last argument is the fraction from which a digit goes up: 2.4 to 0 places gives
    // 2, but 3 with a threshold of 0.3.
    double round_on = opt.size() > 0 ? opt[0] : 0.5;
    double val = CastToFloat64(a);
    double pow = std::pow(10.0, static_cast<double>(places.v));
    // Scales the wanted places to the left of the point, rounds there and scales back: 3.14159 to
    // 2 places becomes 314.159, whose fraction 0.159 is below 0.5, so 314 / 100 = 3.14.
    double digit = pow * val;
    double intpart;
    double frac = std::modf(digit, &intpart);
    double r = frac >= round_on ? std::ceil(digit) : std::floor(digit);
    return r / pow;
  });
}

}  // namespace zarn::tmpl::funcs
