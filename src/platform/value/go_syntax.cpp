/*
 * Turns dynamic values into text by recursive descent, in two forms: Walker writes Go syntax with
 * type names, WriteValue the plain form. Both append directly to the caller's string and pass
 * values to an optional callback that can format them differently. Both also count depth and throw
 * once a value nests too deeply, in which case the text written so far stays in the string.
 */
#include "platform/value/go_syntax.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/strconv_float.h"
#include "platform/value/key_order.h"

namespace zarn::value {
namespace {

// The positions of a yaml.v2 map's entries in fmt's key order.
std::vector<size_t> KeyOrder(const std::vector<std::pair<Value, Value>>& items) {
  // Sorts positions because the entries are const and belong to the value. Keys 3, 1, 2 give the
  // order 1, 2, 0. The stable sort leaves keys that compare equal in their stored order.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return CompareKeys(items[a].first, items[b].first) < 0;
  });
  return order;
}

void DefaultLeaf(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kInt:
    case Kind::kInt64:
      out += std::to_string(v.AsInt());
      return;
    case Kind::kUint64:
      // Unsigned numbers print in hex and signed ones in decimal: 255 becomes 0xff as a Uint64 but
      // 255 as an Int.
      out += fmt::format("0x{:x}", v.AsUint64());
      return;
    case Kind::kFloat64:
      out += golang::FormatFloat(v.AsFloat(), 'g', -1);
      return;
    case Kind::kString:
      out += golang::Quote(v.AsString());
      return;
    case Kind::kObject:
      out += v.AsObject()->Format();
      return;
    // Nil, lists and maps would print nothing here; Walker writes those itself and does not pass
    // them on.
    default:
      return;
  }
}

// Made for a single call: it keeps a reference to the caller's callback, so it must not outlive
// it, and after a throw its depth count is not wound back.
class Walker {
 public:
  explicit Walker(const GoSyntaxLeaf& leaf) : leaf_(leaf) {}

  void Write(std::string& out, const Value& v, bool top) {
    // The operand itself counts as level 1, so level 1000 still prints and level 1001 throws.
    if (++depth_ > kMaxPrintDepth) throw NestingError();
    WriteAt(out, v, top);
    --depth_;
  }

 private:
  void WriteAt(std::string& out, const Value& v, bool top) {
    switch (v.kind()) {
      case Kind::kNil:
        out += top ? "<nil>" : "interface {}(nil)";
        return;
      case Kind::kList: {
        const auto& l = *v.AsList();
        // Comes before the general list case, so that bytes print under the byte type names and
        // reach the leaf as unsigned numbers.
        if (IsByteList(v)) {
          std::string bytes = ByteListBytes(v);
          out += top ? "[]byte{" : "[]uint8{";
          for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0) out += ", ";
            // The cast to unsigned char matters where char is signed: byte 0xff would otherwise
            // widen from -1 to a huge 64-bit number.
            Leaf(out, Value::Uint64(static_cast<unsigned char>(bytes[i])));
          }
          out += '}';
          return;
        }
        out += v.GoTypeName();
        // Keeps a nil list apart from an empty one: "[]interface {}(nil)" against "[]interface
        // {}{}".
        if (l.nil) {
          out += "(nil)";
          return;
        }
        out += '{';
        for (size_t i = 0; i < l.items.size(); ++i) {
          if (i > 0) out += ", ";
          Write(out, l.items[i], false);
        }
        out += '}';
        return;
      }
      case Kind::kMap: {
        out += v.GoTypeName();
        out += '{';
        bool first = true;
        // Entries come out in the container's own iteration order with no sort here, so the output
        // order depends on that container. Keys go straight to the leaf and add no depth.
        for (const auto& [k, item] : v.AsMap()->items) {
          if (!first) out += ", ";
          first = false;
          Leaf(out, Value(k));
          out += ':';
          Write(out, item, false);
        }
        out += '}';
        return;
      }
      case Kind::kAnyMap: {
        const auto& items = v.AsAnyMap()->items;
        std::vector<size_t> order = KeyOrder(items);
        out += v.GoTypeName();
        out += '{';
        bool first = true;
        for (size_t i : order) {
          if (!first) out += ", ";
          first = false;
          // Keys of this map can be of any kind, so they take the full path: a nil key prints as
          // "interface {}(nil)", and a nested key counts towards the depth limit.
          Write(out, items[i].first, false);
          out += ':';
          Write(out, items[i].second, false);
        }
        out += '}';
        return;
      }
      default:
        Leaf(out, v);
        return;
    }
  }

  void Leaf(std::string& out, const Value& v) {
    if (leaf_) {
      leaf_(out, v);
    } else {
      DefaultLeaf(out, v);
    }
  }

  const GoSyntaxLeaf& leaf_;
  int depth_ = 0;
};

// The %v form.
void WriteValue(std::string& out, const Value& v, const GoValueLeaf& leaf, int depth = 0) {
  if (depth > kMaxPrintDepth) throw NestingError();
  if (leaf && leaf(out, v)) return;
  switch (v.kind()) {
    case Kind::kNil:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kInt:
    case Kind::kInt64:
      out += std::to_string(v.AsInt());
      return;
    case Kind::kUint64:
      out += std::to_string(v.AsUint64());
      return;
    case Kind::kFloat64:
      out += golang::FormatFloat(v.AsFloat(), 'g', -1);
      return;
    case Kind::kString:
      // No quotes are added, so a list of "a b" and "c" prints as [a b c], the same as a list of
      // three strings.
      out += v.AsString();
      return;
    case Kind::kObject:
      out += v.AsObject()->Format();
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()->items) {
        if (!first) out += ' ';
        first = false;
        WriteValue(out, item, leaf, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.AsMap()->items) {
        if (!first) out += ' ';
        first = false;
        // The string key is wrapped in a Value so that the callback gets a chance at it too, just
        // as it does for the item.
        WriteValue(out, Value(k), leaf, depth + 1);
        out += ':';
        WriteValue(out, item, leaf, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::kAnyMap: {
      const auto& items = v.AsAnyMap()->items;
      std::vector<size_t> order = KeyOrder(items);
      out += "map[";
      bool first = true;
      for (size_t i : order) {
        if (!first) out += ' ';
        first = false;
        WriteValue(out, items[i].first, leaf, depth + 1);
        out += ':';
        WriteValue(out, items[i].second, leaf, depth + 1);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

// NestingError passes through to the caller, who then holds a partly written string.
void AppendGoValue(std::string& out, const Value& v, const GoValueLeaf& leaf) {
  WriteValue(out, v, leaf);
}

void AppendGoSyntax(std::string& out, const Value& v, bool top, const GoSyntaxLeaf& leaf) {
  Walker(leaf).Write(out, v, top);
}

}  // namespace zarn::value
