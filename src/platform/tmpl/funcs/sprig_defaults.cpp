// Sprig's defaults, JSON and type inspection functions.

#include <string>

#include "platform/json/marshal.h"
#include "platform/json/unmarshal.h"
#include "platform/tmpl/funcs/go_reflect.h"
#include "platform/tmpl/funcs/sprig_internal.h"

namespace zarn::tmpl::funcs {

// Registers functions that choose fallback values, convert to and from JSON and inspect types.
// default, empty, coalesce, all and any share the Empty test, so they agree on what counts as
// missing. The JSON encoders marshal first and then pass the length to ChargeSize; toJson and
// toPrettyJson turn a marshal failure into an empty string, yet a refused charge is still an error
// in every encoder.
void AddDefaultsFuncs(FuncMap& m) {
  m["default"] = MakeFunc([](Value d, Variadic<Value> given) -> Value {
    // The fallback comes first so that the tested value can be piped in last. Only the first given
    // value is looked at.
    if (given.size() == 0 || Empty(given[0])) return d;
    return given[0];
  });
  m["empty"] = MakeFunc([](Value v) { return Empty(v); });
  m["coalesce"] = MakeFunc([](Variadic<Value> vs) -> Value {
    for (const Value& v : vs) {
      if (!Empty(v)) return v;
    }
    // With no non-empty argument, or none at all, the result is a default Value.
    return Value();
  });
  m["all"] = MakeFunc([](Variadic<Value> vs) {
    for (const Value& v : vs) {
      if (Empty(v)) return false;
    }
    // An empty argument list gives true here and false in any.
    return true;
  });
  m["any"] = MakeFunc([](Variadic<Value> vs) {
    for (const Value& v : vs) {
      if (!Empty(v)) return true;
    }
    return false;
  });
  m["ternary"] = MakeFunc([](Value t, Value f, bool cond) -> Value { return cond ? t : f; });

  // Drops the decoding error and returns whatever value the decoder left; mustFromJson checks the
  // error first.
  m["fromJson"] = MakeFunc([](std::string s) -> Value { return json::Unmarshal(s).value; });
  m["mustFromJson"] = MakeFunc([](std::string s) -> Result<Value> {
    json::Decoded d = json::Unmarshal(s);
    if (d.error) return std::unexpected(d.error);
    return d.value;
  });
  m["toJson"] = MakeFunc([](CallContext& ctx, Value v) -> Result<std::string> {
    auto r = json::Marshal(v, true);
    if (!r) return std::string();
    // The length is known only after encoding, so the charge follows the work and precedes the
    // return.
    ZARN_TRY(ChargeSize(ctx, r->size()));
    return *r;
  });
  m["mustToJson"] = MakeFunc([](CallContext& ctx, Value v) -> Result<std::string> {
    ZARN_ASSIGN_OR_RETURN(std::string s, json::Marshal(v, true));
    ZARN_TRY(ChargeSize(ctx, s.size()));
    return s;
  });
  m["toPrettyJson"] = MakeFunc([](CallContext& ctx, Value v) -> Result<std::string> {
    auto r = json::MarshalIndent(v);
    if (!r) return std::string();
    ZARN_TRY(ChargeSize(ctx, r->size()));
    return *r;
  });
  m["mustToPrettyJson"] = MakeFunc([](CallContext& ctx, Value v) -> Result<std::string> {
    ZARN_ASSIGN_OR_RETURN(std::string s, json::MarshalIndent(v));
    ZARN_TRY(ChargeSize(ctx, s.size()));
    return s;
  });
  // Unlike toJson, toRawJson does not swallow its error. Sprig encodes a pointer to the value.
  auto raw = [](CallContext& ctx, Value v) -> Result<std::string> {
    ZARN_ASSIGN_OR_RETURN(std::string s, json::Marshal(v, false, /*via_pointer=*/true));
    ZARN_TRY(ChargeSize(ctx, s.size()));
    return s;
  };
  m["toRawJson"] = MakeFunc(raw);
  m["mustToRawJson"] = MakeFunc(raw);

  m["typeOf"] = MakeFunc([](Value v) { return v.GoTypeName(); });
  m["typeIs"] = MakeFunc([](std::string t, Value v) { return t == v.GoTypeName(); });
  m["typeIsLike"] = MakeFunc([](std::string t, Value v) {
    std::string name = v.GoTypeName();
    // The match goes one way: "time.Time" accepts a "*time.Time" value, but "*time.Time" does not
    // accept a plain one.
    return t == name || "*" + t == name;
  });
  m["kindOf"] = MakeFunc([](Value v) { return KindName(v); });
  m["kindIs"] = MakeFunc([](std::string k, Value v) { return k == KindName(v); });
  m["deepEqual"] = MakeFunc([](Value a, Value b) { return DeepEqual(a, b); });

  // Returns an error for any message; the string result type only gives the function a signature.
  m["fail"] = MakeFunc(
      [](std::string msg) -> Result<std::string> { return std::unexpected(PlainError(msg)); });
}

}  // namespace zarn::tmpl::funcs
