#include "platform/tmpl/funcs/mergo.h"

#include "platform/tmpl/funcs/go_reflect.h"

namespace zarn::tmpl::funcs {
namespace {

using value::Kind;

constexpr int kMaxDepth = 2000;

bool IsMapKind(const Value& v) { return v.kind() == Kind::kMap || v.kind() == Kind::kAnyMap; }

Result<void> DeepMergeMaps(const value::Map& dst, const value::Map& src, bool overwrite,
                           int depth) {
  if (depth > kMaxDepth) return std::unexpected(PlainError("merge: structure nested too deeply"));
  // Iterate over a snapshot: merging a map into itself must not see its own changes.
  std::vector<std::pair<std::string, Value>> entries(src->items.begin(), src->items.end());
  for (auto& [key, src_el] : entries) {
    auto it = dst->items.find(key);
    bool dst_has = it != dst->items.end();
    Value dst_el = dst_has ? it->second : Value();
    if (src_el.IsNil()) {
      if (overwrite) dst->items[key] = Value();
      continue;
    }
    if (src_el.kind() == Kind::kMap) {
      if (dst_el.kind() == Kind::kMap) {
        ZARN_TRY(DeepMergeMaps(dst_el.AsMap(), src_el.AsMap(), overwrite, depth + 1));
      }
    } else if (src_el.kind() == Kind::kList) {
      // The slice branch always stores something under the key first: the src list when
      // overwriting or when dst is an empty map, else what dst had (an empty list if nothing).
      Value stored;
      if (overwrite || dst->items.empty()) {
        stored = src_el;
      } else if (!dst_has || dst_el.IsNil()) {
        stored = Value::NewList({}, src_el.AsList()->elem_type);
      } else {
        stored = dst_el;
      }
      dst->items[key] = stored;
    }
    bool dst_empty = !dst_has || Empty(dst_el);
    // A filled dst value stays when src is a list, or when both are maps (merged above); a map
    // src value over a filled value of another kind replaces it when overwriting.
    if (!dst_empty && (src_el.kind() == Kind::kList || (IsMapKind(src_el) && IsMapKind(dst_el)))) {
      continue;
    }
    if (overwrite || !dst_has || dst_empty) dst->items[key] = src_el;
  }
  return {};
}

}  // namespace

Result<void> MergoMerge(const Value& dst, const Value& src, bool overwrite) {
  if (dst.kind() != Kind::kMap || src.kind() != Kind::kMap) return {};
  return DeepMergeMaps(dst.AsMap(), src.AsMap(), overwrite, 0);
}

}  // namespace zarn::tmpl::funcs
