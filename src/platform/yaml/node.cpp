/*
 * Builds node trees from YAML events and prints them for tests. Parse and ParseAll run ReadEvents
 * with a TreeBuilder as the sink: it opens a Document at each document start, feeds the events to
 * a NodeBuilder that allocates in that Document's arena, and stores the finished node as the root.
 * The documents are then moved out to the caller.
 */
#include "platform/yaml/node.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/golang/quote.h"
#include "platform/yaml/event_reader.h"

namespace zarn::yaml {

// node.h only declares Arena, so the constructor, destructor and moves are defined here, where
// unique_ptr sees the complete type it has to delete.
Document::Document() : arena_(std::make_unique<Arena>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

bool Node::IsNullScalar() const {
  if (kind != NodeKind::kScalar) return false;
  if (tag == kNullTag) return true;
  if (!implicit) return false;
  // Keep this list equal to the null words of LookupWord in resolve.cpp, or the two disagree on
  // what is null.
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

// Collects the documents of a text as node trees.
class TreeBuilder : public EventSink {
 public:
  void Reset() override { docs_.clear(); }

  Result<void> StartDocument() override {
    docs_.emplace_back();
    anchors_.clear();  // anchors belong to their document
    // The builder refers to the arena, not to the Document: docs_ may move its Documents as it
    // grows, but the arena stays where it is on the heap.
    builder_ = std::make_unique<NodeBuilder>(*docs_.back().arena_, anchors_);
    return {};
  }

  Result<void> OnEvent(const yaml_event_t& ev) override {
    ZARN_ASSIGN_OR_RETURN(const Node* n, builder_->Feed(ev));
    if (n != nullptr) docs_.back().root_ = n;
    return {};
  }

  Result<void> EndDocument() override { return {}; }

  std::vector<Document> Take() { return std::move(docs_); }

 private:
  std::vector<Document> docs_;
  AnchorTable anchors_;
  std::unique_ptr<NodeBuilder> builder_;
};

Result<Document> Parse(std::string_view text, const ParseLimits& limits) {
  TreeBuilder builder;
  ZARN_TRY(ReadEvents(text, limits, 1, builder));
  std::vector<Document> docs = builder.Take();
  if (docs.empty()) return Document();
  return std::move(docs.front());
}

Result<std::vector<Document>> ParseAll(std::string_view text, const ParseLimits& limits) {
  TreeBuilder builder;
  ZARN_TRY(ReadEvents(text, limits, 0, builder));
  return builder.Take();
}

namespace {

void DumpTo(const Node* n, std::string& out) {
  if (n == nullptr) {
    out += "<none>";
    return;
  }
  if (!n->tag.empty()) {
    out += '!';
    out += n->tag;
    out += ' ';
  }
  switch (n->kind) {
    case NodeKind::kScalar: {
      static constexpr char kStyle[] = {'P', 'S', 'D', 'L', 'F'};
      out += kStyle[static_cast<int>(n->style)];
      out += golang::Quote(n->value);
      return;
    }
    case NodeKind::kAlias:
      out += '*';
      out += n->value;
      return;
    case NodeKind::kSequence:
    case NodeKind::kMapping: {
      bool map = n->kind == NodeKind::kMapping;
      out += map ? '{' : '[';
      for (size_t i = 0; i < n->children.size(); ++i) {
        // In a mapping the odd indexes are values, so four children give {k: v, k2: v2}.
        if (i > 0) out += (map && i % 2 == 1) ? ": " : ", ";
        DumpTo(n->children[i], out);
      }
      out += map ? '}' : ']';
      return;
    }
  }
}

}  // namespace

std::string DumpNode(const Node* node) {
  std::string out;
  DumpTo(node, out);
  return out;
}

}  // namespace zarn::yaml
