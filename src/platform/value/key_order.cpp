/*
 * Sorts map keys by the rank of their kind first and compares contents only when the ranks match,
 * so an int 5 comes before a float64 1.5. Nil, lists, maps and objects have no finer order within
 * their rank.
 */
#include "platform/value/key_order.h"

#include <cmath>

namespace zarn::value {
namespace {

int Rank(Kind k) {
  switch (k) {
    case Kind::kNil:
      return 0;
    case Kind::kBool:
      return 1;
    case Kind::kInt:
      return 2;
    case Kind::kInt64:
      return 3;
    case Kind::kUint64:
      return 4;
    case Kind::kFloat64:
      return 5;
    case Kind::kString:
      return 6;
    default:
      return 7;
  }
}

template <class T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int CompareKeys(const Value& a, const Value& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (Rank(ka) != Rank(kb)) return Cmp(Rank(ka), Rank(kb));
  switch (ka) {
    case Kind::kBool:
      return Cmp(a.AsBool(), b.AsBool());
    case Kind::kInt:
    case Kind::kInt64:
      return Cmp(a.AsInt(), b.AsInt());
    case Kind::kUint64:
      return Cmp(a.AsUint64(), b.AsUint64());
    case Kind::kFloat64: {
      double x = a.AsFloat(), y = b.AsFloat();
      // NaN is neither less nor greater than a number, so Cmp would return 0 against each one and
      // break the ordering.
      if (std::isnan(x) || std::isnan(y)) {
        if (std::isnan(x) && std::isnan(y)) return 0;
        return std::isnan(x) ? -1 : 1;
      }
      return Cmp(x, y);
    }
    case Kind::kString:
      return a.AsString().compare(b.AsString()) < 0 ? -1 : (a.AsString() == b.AsString() ? 0 : 1);
    default:
      return 0;
  }
}

}  // namespace zarn::value
