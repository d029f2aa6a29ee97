#pragma once

// Reading libyaml's event stream the way yaml.v2 reads its own (internal to the YAML library).
//
// libyaml 0.2.5 and the libyaml port inside yaml.v2 differ in a few scanner rules; ReadEvents
// applies yaml.v2's: "\'" is an escape in double-quoted scalars and "\/" is not, "?" ends a plain
// scalar inside a flow collection, a plain scalar there may end in ":" ("[C:, D:]"), a tag takes
// in ",", "[" and "]" ("!!str," is one tag), only "%YAML 1.1" is accepted, an empty "{}" or "[]"
// used as a simple key is read as yaml.v2's scanner reads it (unless a key further out on the same
// line holds it: the document ends after it at the top, elsewhere it is a parser error), and
// nesting is limited. Error texts and line numbers follow yaml.v2 ("yaml: line 3: ...").

#include <yaml.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/yaml/node.h"

namespace zarn::yaml {

// Bump allocator for nodes, child lists and texts. Big texts get a block of their own so that a
// 20 MB scalar costs one copy and nothing more.
struct Document::Arena {
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  char* cur = nullptr;
  size_t left = 0;

  void* Allocate(size_t n, size_t align);
  std::string_view Copy(const void* data, size_t n);
};

// Receives the events of the documents of a text.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called before the text is read, and again when it is read once more from its start.
  virtual void Reset() = 0;
  virtual Result<void> StartDocument() = 0;
  // The scalar, alias and collection start and end events of the current document.
  virtual Result<void> OnEvent(const yaml_event_t& ev) = 0;
  virtual Result<void> EndDocument() = 0;
};

// Reads up to max_docs documents of text (all when 0) and nothing after them. A failure of the
// sink ends the reading with its error.
[[nodiscard]] Result<void> ReadEvents(std::string_view text, const ParseLimits& limits,
                                      size_t max_docs, EventSink& sink);

using AnchorTable = std::unordered_map<std::string, const Node*>;

// Builds the node tree of one node from its events; aliases resolve through the anchor table,
// which learns the anchors met. Fails with "yaml: unknown anchor 'x' referenced".
class NodeBuilder {
 public:
  NodeBuilder(Document::Arena& arena, AnchorTable& anchors) : arena_(arena), anchors_(anchors) {}

  // Takes the next event; answers the node after its last event, nullptr before that.
  Result<const Node*> Feed(const yaml_event_t& ev);
  bool Busy() const { return !open_.empty(); }

 private:
  struct Open {
    Node* node;
    size_t first_child;
  };
  Node* NewNode(NodeKind kind, const yaml_event_t& ev);
  std::string_view CopyTag(const yaml_char_t* tag);
  void Anchor(const Node* n, const yaml_char_t* anchor);

  Document::Arena& arena_;
  AnchorTable& anchors_;
  std::vector<Open> open_;
  std::vector<const Node*> pending_;
};

// The anchor of a scalar or collection start event, or nullptr.
const yaml_char_t* AnchorOf(const yaml_event_t& ev);

}  // namespace zarn::yaml
