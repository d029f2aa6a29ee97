// Sprig's dictionary functions. Maps are shared like Go maps: set, unset, merge and
// mergeOverwrite change the map they are given and return it.

#include <string>
#include <vector>

#include "platform/tmpl/funcs/go_reflect.h"
#include "platform/tmpl/funcs/mergo.h"
#include "platform/tmpl/funcs/sprig_internal.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

// Registers functions that build, read, change and copy string-keyed maps. A value::Map is a
// shared pointer, so set, unset and the merges write into the caller's map, while pick, omit,
// dict, pluck and values fill a new container whose nested maps are still shared with the source.
// Only DeepCopy separates the nested levels too. The four merge forms differ in two flags passed
// to MergeAll, and dig walks nested maps in Dig.
constexpr int kMaxCopyDepth = 2000;

// copystructure.Copy: maps and lists copied all the way down; other values shared.
Result<Value> DeepCopy(const Value& v, int depth) {
  // Only a nil at the top is refused; nil entries inside a map or list are let through.
  if (depth == 0 && v.IsNil()) {
    return std::unexpected(PlainError("reflect: call of reflect.Value.Type on zero Value"));
  }
  // Bounds the recursion to protect the native stack. As maps are shared, set can store a map
  // inside itself, and copying that would otherwise never end.
  if (depth > kMaxCopyDepth) {
    return std::unexpected(PlainError("deepCopy: structure nested too deeply"));
  }
  switch (v.kind()) {
    case Kind::kList: {
      std::vector<Value> items;
      items.reserve(v.AsList()->items.size());
      for (const Value& item : v.AsList()->items) {
        ZARN_ASSIGN_OR_RETURN(Value c, DeepCopy(item, depth + 1));
        items.push_back(std::move(c));
      }
      // Carries the element type over, since Dig and other type checks depend on it as well as on
      // the contents.
      return Value::NewList(std::move(items), v.AsList()->elem_type);
    }
    case Kind::kMap: {
      Value out = Value::NewMap(v.AsMap()->elem_type);
      for (const auto& [k, item] : v.AsMap()->items) {
        ZARN_ASSIGN_OR_RETURN(Value c, DeepCopy(item, depth + 1));
        out.AsMap()->items.emplace(k, std::move(c));
      }
      return out;
    }
    case Kind::kAnyMap: {
      Value out = Value::NewAnyMap();
      for (const auto& [k, item] : v.AsAnyMap()->items) {
        ZARN_ASSIGN_OR_RETURN(Value c, DeepCopy(item, depth + 1));
        // These entries are appended in source order; the key is taken over without a deep copy.
        out.AsAnyMap()->items.emplace_back(k, std::move(c));
      }
      return out;
    }
    default:
      return v;
  }
}

// Sprig's dig: keys, then the default, then the map.
Result<Value> Dig(const std::vector<Value>& ps) {
  // Three is the least that holds one key, the default and the map. In dig "a" "b" "x" $m the keys
  // are a and b, and the default is "x".
  if (ps.size() < 3) return std::unexpected(PlainError("dig needs at least three arguments"));
  const Value& last = ps.back();
  // Mirrors a Go type assertion: a map with a narrower element type, such as string, is refused
  // too.
  if (last.kind() != Kind::kMap || last.AsMap()->elem_type != "interface {}") {
    return std::unexpected(InterfaceConversion(last, "map[string]interface {}"));
  }
  const Value& def = ps[ps.size() - 2];
  std::vector<std::string> keys;
  // Written as i + 2 < size so that the loop stops before the default and the map.
  for (size_t i = 0; i + 2 < ps.size(); ++i) {
    if (ps[i].kind() != Kind::kString) {
      return std::unexpected(InterfaceConversion(ps[i], "string"));
    }
    keys.push_back(ps[i].AsString());
  }
  value::Map dict = last.AsMap();
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = dict->items.find(keys[i]);
    // A key missing at any level gives the default.
    if (it == dict->items.end()) return def;
    // The value under the last key is returned whatever it is, so an empty or nil entry does not
    // trigger the default.
    if (i + 1 == keys.size()) return it->second;
    const Value& step = it->second;
    // A value in the middle of the path that is not a suitable map is an error, not a reason to
    // use the default.
    if (step.kind() != Kind::kMap || step.AsMap()->elem_type != "interface {}") {
      return std::unexpected(InterfaceConversion(step, "map[string]interface {}"));
    }
    dict = step.AsMap();
  }
  return def;
}

Result<Value> MergeAll(const value::Map& dst, const std::vector<value::Map>& srcs, bool overwrite,
                       bool must) {
  // Wraps the same map without copying it, so each merge is visible to everyone who holds dst.
  Value d(dst);
  for (const auto& src : srcs) {
    auto r = MergoMerge(d, Value(src), overwrite);
    if (!r) {
      if (must) return std::unexpected(r.error());
      // The plain forms hide the error behind an empty string. Sources merged before the failure
      // stay in dst, as nothing is rolled back.
      return Value("");
    }
  }
  return d;
}

}  // namespace

void AddDictFuncs(FuncMap& m) {
  m["get"] = MakeFunc([](value::Map d, std::string key) -> Value {
    auto it = d->items.find(key);
    // An absent key gives an empty string, not nil, so use hasKey to tell it from a stored "".
    return it == d->items.end() ? Value("") : it->second;
  });
  m["set"] = MakeFunc([](value::Map d, std::string key, Value v) -> value::Map {
    d->items[key] = std::move(v);
    return d;
  });
  m["unset"] = MakeFunc([](value::Map d, std::string key) -> value::Map {
    d->items.erase(key);
    return d;
  });
  m["hasKey"] = MakeFunc([](value::Map d, std::string key) { return d->items.contains(key); });
  m["pluck"] = MakeFunc([](std::string key, Variadic<value::Map> dicts) -> value::List {
    auto out = std::make_shared<value::ListData>();
    for (const auto& d : dicts) {
      auto it = d->items.find(key);
      // Maps without the key add nothing, so the list can be shorter than the arguments and
      // positions need not match.
      if (it != d->items.end()) out->items.push_back(it->second);
    }
    return out;
  });
  m["keys"] = MakeFunc([](Variadic<value::Map> dicts) -> std::vector<std::string> {
    std::vector<std::string> out;
    for (const auto& d : dicts) {
      // Keys are not deduplicated: one present in two maps is listed twice.
      for (const auto& [k, v] : d->items) out.push_back(k);
    }
    return out;
  });
  m["pick"] = MakeFunc([](value::Map d, Variadic<std::string> keys) -> value::Map {
    auto out = std::make_shared<value::MapData>();
    for (const auto& k : keys) {
      auto it = d->items.find(k);
      // Requested keys that the map lacks are skipped, not added as empty entries.
      if (it != d->items.end()) out->items[k] = it->second;
    }
    return out;
  });
  m["omit"] = MakeFunc([](value::Map d, Variadic<std::string> keys) -> value::Map {
    auto out = std::make_shared<value::MapData>();
    for (const auto& [k, v] : d->items) {
      bool omitted = false;
      for (const auto& o : keys) omitted = omitted || o == k;
      if (!omitted) out->items[k] = v;
    }
    return out;
  });
  m["dict"] = MakeFunc([](Variadic<Value> kv) -> value::Map {
    auto out = std::make_shared<value::MapData>();
    for (size_t i = 0; i < kv.size(); i += 2) {
      // Keys are converted to text, so two arguments with the same text share one entry and the
      // later value wins.
      std::string key = Strval(kv[i]);
      // An odd count leaves the last key without a value, which becomes "": dict "a" 1 "b" gives
      // a=1 and b="".
      out->items[key] = i + 1 < kv.size() ? kv[i + 1] : Value("");
    }
    return out;
  });
  m["merge"] = MakeFunc([](value::Map dst, Variadic<value::Map> srcs) {
    return MergeAll(dst, srcs.items, false, false);
  });
  m["mustMerge"] = MakeFunc([](value::Map dst, Variadic<value::Map> srcs) {
    return MergeAll(dst, srcs.items, false, true);
  });
  m["mergeOverwrite"] = MakeFunc([](value::Map dst, Variadic<value::Map> srcs) {
    return MergeAll(dst, srcs.items, true, false);
  });
  m["mustMergeOverwrite"] = MakeFunc([](value::Map dst, Variadic<value::Map> srcs) {
    return MergeAll(dst, srcs.items, true, true);
  });
  m["values"] = MakeFunc([](value::Map d) -> value::List {
    auto out = std::make_shared<value::ListData>();
    // Follows the map's own iteration order, the same one keys uses.
    for (const auto& [k, v] : d->items) out->items.push_back(v);
    return out;
  });
  m["deepCopy"] = MakeFunc([](Value v) { return DeepCopy(v, 0); });
  m["mustDeepCopy"] = MakeFunc([](Value v) { return DeepCopy(v, 0); });
  m["dig"] = MakeFunc([](Variadic<Value> ps) { return Dig(ps.items); });
}

}  // namespace zarn::tmpl::funcs
