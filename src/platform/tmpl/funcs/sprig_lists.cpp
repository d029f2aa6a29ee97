// Sprig's list functions. They take any slice (reflect's view), copy it into a new
// []interface{} and never change their argument; a value that is not a slice is an error naming
// its kind ("Cannot find first on type string"), nil an error of Go's reflect.

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "platform/tmpl/funcs/go_reflect.h"
#include "platform/tmpl/funcs/sprig_internal.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

// The items of a slice argument, or the error of the non-must function `what` (whose must
// variant returns the same text).
Result<const std::vector<Value>*> ListItems(const Value& v, std::string_view what) {
  // Nil is tested before the kind, so it gets the reflect error and never a message built from
  // `what`.
  if (v.IsNil()) return std::unexpected(NilDereference());
  if (v.kind() != Kind::kList) {
    return std::unexpected(PlainError(std::string(what) + KindName(v)));
  }
  // No copy is made: the pointer aims into the list that v holds, so it is good only while that
  // list lives and stays unchanged.
  return &v.AsList()->items;
}

Value Items(std::vector<Value> items) { return Value::NewList(std::move(items)); }

// Go's []interface{}(nil), what Sprig answers where it never made a slice.
Value NilItems() {
  Value v = Value::NewList();
  // An empty vector alone stands for an empty slice; this flag is what makes it a nil one.
  v.AsList()->nil = true;
  return v;
}

// A linear scan that stops at the first deep-equal item, so its cost grows with the haystack; uniq
// and without charge for that before they call it.
bool InList(const std::vector<Value>& haystack, const Value& needle) {
  for (const Value& h : haystack) {
    if (DeepEqual(needle, h)) return true;
  }
  return false;
}

// Registers `name` and `mustName` for one list operation.
template <class F>
void Both(FuncMap& m, const std::string& name, F f) {
  // One Func goes under both names, so the must form shares its code and its errors.
  Func fn = MakeFunc(f);
  m[name] = fn;
  std::string must = "must" + name;
  // Index 4 is the first letter after "must", so "append" becomes "mustAppend"; name must not be
  // empty. The cast to unsigned char is needed because toupper is undefined for negative char
  // values.
  must[4] = static_cast<char>(std::toupper(static_cast<unsigned char>(must[4])));
  m[must] = fn;
}

// Cuts the list into runs of `size` items, the last one taking the remainder. Five items with size
// 2 give floor(4 / 2) + 1 = 3 chunks, of 2, 2 and 1 items; an empty list with size 2 gives
// floor(-1 / 2) + 1 = 0 chunks.
Result<Value> Chunk(int64_t size, const Value& list) {
  ZARN_ASSIGN_OR_RETURN(const std::vector<Value>* items, ListItems(list, "Cannot chunk type "));
  const int64_t l = static_cast<int64_t>(items->size());
  const Error bad_len = PlainError("runtime error: makeslice: len out of range");
  // The chunk count and lengths as Sprig computes them, in float64.
  int64_t cs =
      GoFloatToInt64(std::floor(static_cast<double>(l - 1) / static_cast<double>(size))) + 1;
  // A negative size can end here: five items with size -2 give floor(4 / -2) + 1 = -1.
  if (cs < 0) return std::unexpected(bad_len);
  std::vector<Value> out;
  for (int64_t i = 0; i < cs; ++i) {
    int64_t clen = size;
    if (i == cs - 1) {
      clen =
          GoFloatToInt64(std::floor(std::fmod(static_cast<double>(l), static_cast<double>(size))));
      // No remainder means the last chunk is a full one: four items with size 2 make two chunks,
      // and the second has fmod(4, 2) = 0.
      if (clen == 0) clen = size;
    }
    // An empty list with size -2 gets this far: floor(-1 / -2) + 1 is one chunk, and its remainder
    // of 0 has just been replaced by -2.
    if (clen < 0) return std::unexpected(bad_len);
    std::vector<Value> chunk;
    for (int64_t j = 0; j < clen; ++j) {
      int64_t ix = i * size + j;
      // The counts come from float64 arithmetic, so each index is checked before the cast to
      // size_t and the unchecked operator[].
      if (ix < 0 || ix >= l)
        return std::unexpected(PlainError("reflect: slice index out of range"));
      chunk.push_back((*items)[static_cast<size_t>(ix)]);
    }
    out.push_back(Items(std::move(chunk)));
  }
  // The items are lists themselves, so the element type is named here instead of going through
  // Items.
  return Value::NewList(std::move(out), "[]interface {}");
}

Result<Value> Slice(const Value& list, const std::vector<Value>& indices) {
  if (list.IsNil()) return std::unexpected(NilDereference());
  if (list.kind() != Kind::kList) {
    return std::unexpected(
        PlainError("list should be type of slice or array but " + KindName(list)));
  }
  const auto& items = list.AsList()->items;
  const int64_t l = static_cast<int64_t>(items.size());
  // An empty list answers nil before the indices are looked at, so no index is out of bounds for
  // it.
  if (l == 0) return Value();
  // A missing start is 0 and a missing end is the length: on [a b c d], 1 gives [b c d] and 1 3
  // gives [b c]. Indices after the second are ignored.
  int64_t start = indices.size() > 0 ? CastToInt64(indices[0]) : 0;
  int64_t end = indices.size() < 2 ? l : CastToInt64(indices[1]);
  // Past this test 0 <= start <= end <= l holds, which the iterator arithmetic below relies on.
  // Equal indices are allowed and give an empty list.
  if (start < 0 || end < start || end > l) {
    return std::unexpected(PlainError("reflect.Value.Slice: slice index out of bounds"));
  }
  std::vector<Value> out(items.begin() + start, items.begin() + end);
  // The result keeps the element type of its source, where the functions built on Items make a
  // plain list.
  Value sliced = Value::NewList(std::move(out), list.AsList()->elem_type);
  sliced.AsList()->methods = list.AsList()->methods;  // reflect's Slice keeps a named type
  return sliced;
}

}  // namespace

void AddListFuncs(FuncMap& m) {
  auto list = [](Variadic<Value> items) { return Items(items.items); };
  m["list"] = MakeFunc(list);
  m["tuple"] = MakeFunc(list);
  auto push = [](Value l, Value v) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot push on type "));
    std::vector<Value> out = *items;
    out.push_back(v);
    return Items(std::move(out));
  };
  Both(m, "append", push);
  Both(m, "push", push);
  // The new item goes in first and the old ones follow, so nothing has to be shifted.
  Both(m, "prepend", [](Value l, Value v) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot prepend on type "));
    std::vector<Value> out;
    out.reserve(items->size() + 1);
    out.push_back(v);
    out.insert(out.end(), items->begin(), items->end());
    return Items(std::move(out));
  });
  // The list comes last, as a template pipeline passes its value as the final argument.
  Both(m, "chunk", [](Int size, Value l) { return Chunk(size.v, l); });
  Both(m, "last", [](Value l) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot find last on type "));
    // An empty list answers nil, not an error, under both names; back() on an empty vector would
    // be undefined.
    if (items->empty()) return Value();
    return items->back();
  });
  Both(m, "first", [](Value l) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot find first on type "));
    if (items->empty()) return Value();
    return items->front();
  });
  Both(m, "rest", [](Value l) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot find rest on type "));
    // begin() + 1 would run past the end of an empty vector. A list of one item goes on and gives
    // an empty list that is not nil.
    if (items->empty()) return NilItems();
    return Items(std::vector<Value>(items->begin() + 1, items->end()));
  });
  Both(m, "initial", [](Value l) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot find initial on type "));
    // As in rest, the empty case must leave before end() - 1 is formed.
    if (items->empty()) return NilItems();
    return Items(std::vector<Value>(items->begin(), items->end() - 1));
  });
  Both(m, "reverse", [](Value l) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot find reverse on type "));
    return Items(std::vector<Value>(items->rbegin(), items->rend()));
  });
  Both(m, "compact", [](Value l) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot compact on type "));
    std::vector<Value> out;
    for (const Value& v : *items) {
      if (!Empty(v)) out.push_back(v);
    }
    return Items(std::move(out));
  });
  Both(m, "uniq", [](CallContext& ctx, Value l) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot find uniq on type "));
    // Quadratic like Sprig's; charged so that huge lists end in an error, not a hang.
    ZARN_TRY(ctx.Charge(items->size() * items->size() / 64));
    // out is also the record of what was seen, so the first of equal items stays and the order is
    // kept: [a b a c b] gives [a b c].
    std::vector<Value> out;
    for (const Value& v : *items) {
      if (!InList(out, v)) out.push_back(v);
    }
    return Items(std::move(out));
  });
  Both(m, "without", [](CallContext& ctx, Value l, Variadic<Value> omit) -> Result<Value> {
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(l, "Cannot find without on type "));
    // Charged before the scan, one unit for 64 comparisons: 1000 items against 10 omitted ones
    // cost 10000 / 64 = 156, and fewer than 64 comparisons cost nothing.
    ZARN_TRY(ctx.Charge(items->size() * omit.size() / 64));
    std::vector<Value> out;
    for (const Value& v : *items) {
      if (!InList(omit.items, v)) out.push_back(v);
    }
    return Items(std::move(out));
  });
  Both(m, "has", [](Value needle, Value haystack) -> Result<bool> {
    // A nil haystack simply holds nothing; ListItems would turn it into an error.
    if (haystack.IsNil()) return false;
    ZARN_ASSIGN_OR_RETURN(auto items, ListItems(haystack, "Cannot find has on type "));
    return InList(*items, needle);
  });
  Both(m, "slice", [](Value l, Variadic<Value> indices) { return Slice(l, indices.items); });
  // Registered without Both, so there is no must form. It makes its own checks because its error
  // text puts the type in the middle.
  m["concat"] = MakeFunc([](CallContext& ctx, Variadic<Value> lists) -> Result<Value> {
    std::vector<Value> out;
    for (const Value& l : lists) {
      if (l.IsNil()) return std::unexpected(NilDereference());
      if (l.kind() != Kind::kList) {
        return std::unexpected(PlainError("Cannot concat type " + KindName(l) + " as list"));
      }
      const auto& items = l.AsList()->items;
      // Each list is charged before it is copied, so a long run of lists stops at the one that
      // exceeds the budget.
      ZARN_TRY(ChargeItems(ctx, items.size()));
      out.insert(out.end(), items.begin(), items.end());
    }
    // Sprig appends to a nil slice: nothing appended leaves it nil.
    return out.empty() ? NilItems() : Items(std::move(out));
  });
}

}  // namespace zarn::tmpl::funcs
