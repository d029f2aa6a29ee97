#pragma once

// The YAML node tree: what the event stream of one document says, before any scalar is resolved.
//
// Parse reads a text with libyaml's event parser and builds the tree the way Go's yaml.v2 does
// before it decodes: scalars keep their text, explicit tag, style and whether they were plain;
// an alias points at the node its anchor names (the tree shares that node, it is not copied), so
// a document full of aliases stays small here and the expansion limits apply where values are
// built (decode.h). Tags on collections are kept but, as in yaml.v2, play no role later.
//
// Errors read like yaml.v2's: "yaml: line 3: mapping values are not allowed in this context",
// "yaml: invalid leading UTF-8 octet", "yaml: unknown anchor 'x' referenced",
// "yaml: line 1: exceeded max depth of 1000".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::yaml {

enum class NodeKind : uint8_t { kScalar, kSequence, kMapping, kAlias };
enum class ScalarStyle : uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// Long forms of the tags the resolver knows.
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
inline constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";

// One node. Nodes live in their Document's arena and are immutable once parsed.
struct Node {
  NodeKind kind = NodeKind::kScalar;
  ScalarStyle style = ScalarStyle::kPlain;  // scalars only
  // A scalar written plain and without a tag: only these are resolved by their text.
  bool implicit = false;
  uint32_t line = 0;     // 0-based line of the node's start
  uint32_t column = 0;   // 0-based column of the node's start
  std::string_view tag;  // explicit tag in long form ("tag:yaml.org,2002:int", "!foo"); "" if none
  std::string_view value;  // scalar text; for an alias, the anchor name
  // Sequence: the items. Mapping: keys and values alternating (key0, value0, key1, ...).
  std::span<const Node* const> children;
  const Node* target = nullptr;  // alias: the anchored node (never null in a parsed tree)

  bool IsNullScalar() const;  // a scalar that resolves to null (plain null/~/empty, or !!null)
};

struct ParseLimits {
  // Nesting of collections deeper than this fails ("yaml: line 3: exceeded max depth of 1000").
  // yaml.v2 allows 10000 levels, but every consumer of the values recurses, so the default keeps
  // a thousand levels (far beyond real documents) to leave the stack of any thread safe.
  int max_depth = 1000;
};

// The tree of one document, owning every node and text it points to. Movable, not copyable.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The root node; nullptr when the stream holds no document at all (an empty text, or only
  // comments and blank lines). A document with empty content ("---") has an empty plain scalar
  // as its root.
  const Node* root() const { return root_; }

  struct Arena;  // implementation detail

 private:
  friend class TreeBuilder;
  std::unique_ptr<Arena> arena_;
  const Node* root_ = nullptr;
};

// Parses the first document of text, as yaml.v2's Unmarshal does: anything after the first
// document is not read (a broken second document is not an error).
[[nodiscard]] Result<Document> Parse(std::string_view text, const ParseLimits& limits = {});

// Parses every document of a stream, as a sequence of yaml.v2 Decoder.Decode calls would. An empty
// stream gives no documents.
[[nodiscard]] Result<std::vector<Document>> ParseAll(std::string_view text,
                                                     const ParseLimits& limits = {});

// A compact one-line dump of a node tree for tests: scalars as style letter plus quoted text
// (P"a", S"a", D"a", L"a", F"a") with "!tag " before tagged ones, [a, b] and {k: v}, *name for
// aliases.
std::string DumpNode(const Node* node);

}  // namespace zarn::yaml
