/*
 * Turns YAML into Values by two routes: V2Decoder walks a finished node tree, while StreamDecoder
 * builds values from parser events and keeps node trees only where an alias or merge needs them.
 * The streaming route hands those trees to a V2Decoder, so step counts, alias limits, merges and
 * strict-mode errors are shared. Read errors come first, then the first decoding failure, then the
 * collected repeated keys. The remaining helpers rebuild decoded maps with string keys and render
 * values as text.
 */
#include "platform/yaml/decode.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/strconv_float.h"
#include "platform/value/go_syntax.h"
#include "platform/value/key_order.h"
#include "platform/yaml/event_reader.h"
#include "platform/yaml/resolve.h"
#include "platform/yaml/text_util.h"

namespace zarn::yaml {

namespace {

using value::Kind;
using value::Value;

// Has to agree with operator==: keys that compare equal must hash alike, or the index would miss
// duplicates. Mixing in the kind is fine because values of different kinds are unequal. Nil and
// other non-scalar keys hash by kind alone and are told apart by Eq.
size_t HashKey(const Value& v) {
  size_t h = static_cast<size_t>(v.kind()) * 0x9E3779B97F4A7C15ull;
  switch (v.kind()) {
    case Kind::kBool:
      return h ^ v.AsBool();
    case Kind::kInt:
    case Kind::kInt64:
      return h ^ std::hash<int64_t>()(v.AsInt());
    case Kind::kUint64:
      return h ^ std::hash<uint64_t>()(v.AsUint64());
    case Kind::kFloat64: {
      double f = v.AsFloat();
      return h ^ (f == 0 ? 0 : std::hash<double>()(f));  // +0 and -0 are one key
    }
    case Kind::kString:
      return h ^ std::hash<std::string>()(v.AsString());
    default:
      return h;
  }
}

// The map a mapping node decodes into, with a hash index once it grows past a handful of keys
// so that documents with huge mappings do not cost quadratic time.
class MapBuilder {
 public:
  // The index stores positions in items, not keys; Hash and Eq reach the keys through this
  // object's address.
  MapBuilder() : map_(std::make_shared<value::AnyMapData>()), index_(0, Hash{this}, Eq{this}) {}
  MapBuilder(const MapBuilder&) = delete;  // the index refers to this object
  MapBuilder& operator=(const MapBuilder&) = delete;

  // Sets key to v. When the key is already there, replaces its value, or (replace false) leaves
  // it and answers false.
  bool Set(Value key, Value v, bool replace) {
    auto& items = map_->items;
    // Small maps are scanned directly. The insert that brings the size to 48 indexes all the
    // entries at once, and later calls go through the index.
    if (!indexed_ && items.size() < kIndexFrom) {
      for (auto& [k, x] : items) {
        if (k == key) {
          if (replace) x = std::move(v);
          return false;
        }
      }
      items.emplace_back(std::move(key), std::move(v));
      if (items.size() == kIndexFrom) {
        indexed_ = true;
        for (size_t i = 0; i < items.size(); ++i) index_.insert(i);
      }
      return true;
    }
    // The candidate has to be in items before it can be hashed, since the index only knows
    // positions. On a duplicate, the set keeps the older position, the new value moves there if
    // wanted, and the candidate is popped, so no indexed position is left past the end.
    items.emplace_back(std::move(key), std::move(v));
    auto [it, inserted] = index_.insert(items.size() - 1);
    if (inserted) return true;
    if (replace) items[*it].second = std::move(items.back().second);
    items.pop_back();
    return false;
  }

  // Leaves map_ null, so Set must not be called afterwards.
  Value Take() { return Value(std::move(map_)); }

 private:
  static constexpr size_t kIndexFrom = 48;
  struct Hash {
    const MapBuilder* b;
    size_t operator()(size_t i) const { return HashKey(b->map_->items[i].first); }
  };
  struct Eq {
    const MapBuilder* b;
    bool operator()(size_t i, size_t j) const {
      return b->map_->items[i].first == b->map_->items[j].first;
    }
  };

  value::AnyMap map_;
  bool indexed_ = false;
  std::unordered_set<size_t, Hash, Eq> index_;
};

// yaml.v2 lets alias expansion make up at most this share of all decode steps, sliding from 99%
// for documents up to 400,000 steps down to 10% from 4,000,000 on.
double AllowedAliasRatio(long decode_count) {
  constexpr double kLow = 400000, kHigh = 4000000;
  if (decode_count <= kLow) return 0.99;
  if (decode_count >= kHigh) return 0.10;
  // Halfway, at 2,200,000 steps, the fraction is 0.5 and the limit is 0.99 - 0.445 = 0.545.
  return 0.99 - 0.89 * ((decode_count - kLow) / (kHigh - kLow));
}

// Text copied out of aliased scalars beyond this is refused too: Go shares strings, we copy them.
constexpr size_t kMaxAliasBytes = 256u << 20;

bool IsMergeKey(const Node* n) {
  return n->kind == NodeKind::kScalar && n->value == "<<" && (n->implicit || n->tag == kMergeTag);
}

class V2Decoder {
 public:
  // Only a reference is kept, so the options must outlive the decoder.
  V2Decoder(const DecodeOptions& options) : options_(options) {}

  Result<Value> Decode(const Node* root) {
    if (root == nullptr) return Value();
    ZARN_TRY(Step());  // yaml.v2 counts the document node too
    ZARN_ASSIGN_OR_RETURN(Value v, Unmarshal(root, 0));
    // Checked last, so a failure during the walk hides the repeated keys found before it.
    ZARN_TRY(TypeErrors());
    return v;
  }

  // The strict mode's repeated keys, reported together at the end.
  Result<void> TypeErrors() const {
    if (type_errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : type_errors_) text += "\n  " + e;
    return std::unexpected(PlainError(std::move(text)));
  }

  // The steps below are shared with the streaming decoder.
  Result<void> Step() {
    ++decode_count_;
    if (alias_depth_ > 0) ++alias_count_;
    // The two minimums spare small documents. At 2,000 steps the allowed ratio is 0.99, so the
    // check fails from 1,981 alias steps on.
    if (alias_count_ > 100 && decode_count_ > 1000 &&
        static_cast<double>(alias_count_) / static_cast<double>(decode_count_) >
            AllowedAliasRatio(decode_count_)) {
      return std::unexpected(PlainError("yaml: document contains excessive aliasing"));
    }
    return {};
  }

  // Callers pass the level of the collection they are about to enter: a root list is checked as
  // depth 1, and a depth equal to the limit still passes.
  Result<void> CheckDepth(int depth) const {
    if (depth > options_.limits.max_depth) {
      return std::unexpected(Errorf("yaml: exceeded max depth of {}", options_.limits.max_depth));
    }
    return {};
  }

  // Expands an alias node, refusing one that is being expanded already (a cycle).
  template <class F>
  auto Expand(const Node* alias, F&& f) -> decltype(f()) {
    // In &a [*a], the alias leads to the list, whose only child is that same alias node. The
    // second visit finds it in active_aliases_ and stops the recursion.
    if (std::find(active_aliases_.begin(), active_aliases_.end(), alias) != active_aliases_.end()) {
      return std::unexpected(Errorf("yaml: anchor '{}' value contains itself", alias->value));
    }
    active_aliases_.push_back(alias);
    // While this is above zero, Step and Scalar charge their work to aliases. Failures come back
    // in r rather than leaving early, so both pieces of state are restored on each return.
    ++alias_depth_;
    auto r = f();
    --alias_depth_;
    active_aliases_.pop_back();
    return r;
  }

  Result<Value> Unmarshal(const Node* n, int depth) {
    ZARN_TRY(Step());
    switch (n->kind) {
      case NodeKind::kAlias:
        // An alias adds no nesting, so depth stays the same. It costs two steps, one for the alias
        // node and one for its target, and the target's step counts as alias work.
        return Expand(n, [&] { return Unmarshal(n->target, depth); });
      case NodeKind::kScalar:
        return Scalar(n->tag, n->value, n->implicit);
      case NodeKind::kSequence: {
        ZARN_TRY(CheckDepth(depth + 1));
        std::vector<Value> items;
        items.reserve(n->children.size());
        for (const Node* c : n->children) {
          ZARN_ASSIGN_OR_RETURN(Value v, Unmarshal(c, depth + 1));
          items.push_back(std::move(v));
        }
        return Value::NewList(std::move(items));
      }
      case NodeKind::kMapping: {
        ZARN_TRY(CheckDepth(depth + 1));
        MapBuilder map;
        ZARN_TRY(MappingInto(n, map, depth + 1));
        return map.Take();
      }
    }
    return Value();
  }

  Result<Value> Scalar(std::string_view tag, std::string_view text, bool implicit) {
    ZARN_ASSIGN_OR_RETURN(ResolvedScalar r, ResolveScalar(tag, text, implicit));
    if (alias_depth_ > 0) {
      // The total runs over the whole decode, so many expansions of a modest string reach the
      // limit just as one huge string does.
      alias_bytes_ += text.size();
      if (alias_bytes_ > kMaxAliasBytes) {
        return std::unexpected(PlainError("yaml: document contains excessive aliasing"));
      }
    }
    return std::move(r.value);
  }

  // Decodes the pairs of mapping node n into map (yaml.v2's decoder.mapping).
  Result<void> MappingInto(const Node* n, MapBuilder& map, int depth) {
    // Children alternate between key and value; the bound leaves out a last node without a
    // partner.
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const Node* key_node = n->children[i];
      const Node* value_node = n->children[i + 1];
      if (IsMergeKey(key_node)) {
        // A merge writes at the point where it stands. Outside strict mode, later pairs override
        // merged ones and the merge overrides earlier pairs: {a: 1, <<: {a: 2}} gives a the value
        // 2.
        ZARN_TRY(Merge(value_node, map, depth));
        continue;
      }
      ZARN_ASSIGN_OR_RETURN(Value key, Unmarshal(key_node, depth));
      ZARN_TRY(CheckKey(key));
      ZARN_ASSIGN_OR_RETURN(Value v, Unmarshal(value_node, depth));
      SetIndex(value_node->line, map, std::move(key), std::move(v));
    }
    return {};
  }

  // Sets a key; line is the 0-based line of the value, for the strict mode's error.
  void SetIndex(uint32_t line, MapBuilder& map, Value key, Value v) {
    if (!options_.strict) {
      map.Set(std::move(key), std::move(v), true);
      return;
    }
    // Rendered before the key is moved into the map, because the error text needs it afterwards.
    std::string key_text = value::GoSyntax(key);
    // In strict mode the first value stays and decoding goes on, so one run can report several
    // repeated keys.
    if (!map.Set(std::move(key), std::move(v), false)) {
      type_errors_.push_back(fmt::format("line {}: key {} already set in map", line + 1, key_text));
    }
  }

  // Shared by both routes, so they refuse the same keys. Nil is let through.
  static Result<void> CheckKey(const Value& key) {
    if (key.kind() == Kind::kAnyMap || key.kind() == Kind::kList) {
      return std::unexpected(Errorf("yaml: invalid map key: {}", value::GoSyntax(key)));
    }
    return {};
  }

  // Decodes a node into an existing map: a mapping, or an alias of one.
  Result<void> UnmarshalInto(const Node* n, MapBuilder& map, int depth) {
    // MappingInto reads children as pairs without looking at the node's kind, so callers must
    // already have checked for a mapping or an alias of one, as Merge does.
    ZARN_TRY(Step());
    if (n->kind == NodeKind::kAlias) {
      return Expand(n, [&] { return UnmarshalInto(n->target, map, depth); });
    }
    return MappingInto(n, map, depth);
  }

  Result<void> Merge(const Node* n, MapBuilder& map, int depth) {
    auto want_map = [] {
      return std::unexpected(
          PlainError("yaml: map merge requires map or sequence of maps as the value"));
    };
    switch (n->kind) {
      case NodeKind::kMapping:
        return UnmarshalInto(n, map, depth);
      case NodeKind::kAlias:
        // The kind is checked before anything is expanded, so a merge of an aliased scalar or list
        // fails without touching the map.
        if (n->target->kind != NodeKind::kMapping) return want_map();
        return UnmarshalInto(n, map, depth);
      case NodeKind::kSequence:
        // Later entries first, so that earlier ones win.
        for (size_t i = n->children.size(); i-- > 0;) {
          const Node* c = n->children[i];
          const Node* m = c->kind == NodeKind::kAlias ? c->target : c;
          if (m->kind != NodeKind::kMapping) return want_map();
          // The check looks at the target m, but the entry c itself is passed on, so that an alias
          // still goes through Expand and its cycle check and accounting.
          ZARN_TRY(UnmarshalInto(c, map, depth));
        }
        return {};
      default:
        return want_map();
    }
  }

 private:
  const DecodeOptions& options_;
  long decode_count_ = 0;
  long alias_count_ = 0;
  int alias_depth_ = 0;
  size_t alias_bytes_ = 0;
  // The aliases being expanded right now, outermost first; Expand pushes and pops them.
  std::vector<const Node*> active_aliases_;
  std::vector<std::string> type_errors_;
};

// Decodes the first document while it is read, without a node tree for the whole of it: only
// anchored nodes and the values of merge keys are kept as nodes, because aliases and merges
// decode them (again) later, as yaml.v2 does. A decoding failure is held until the document has
// been read to its end, since yaml.v2 reads the whole document before decoding and its parse
// errors come first.
class StreamDecoder : public EventSink {
 public:
  explicit StreamDecoder(const DecodeOptions& options) : options_(options) {}

  // The constructor leaves decoder_ and arena_ null, so this must run before the first event.
  // Calling it again drops all progress, including a held failure and the anchors whose nodes
  // belong to the old arena.
  void Reset() override {
    decoder_ = std::make_unique<V2Decoder>(options_);
    arena_ = std::make_unique<Document::Arena>();
    anchors_.clear();
    frames_.clear();
    capture_.reset();
    root_ = Value();
    error_ = Error();
    merge_next_ = false;
    documents_ = 0;
  }

  Result<void> StartDocument() override {
    ++documents_;
    // Decode on the tree route counts this step as well, which keeps the alias ratio the same on
    // both routes.
    Hold(decoder_->Step());  // the document node
    return {};
  }
  Result<void> EndDocument() override { return {}; }

  Result<void> OnEvent(const yaml_event_t& ev) override {
    // The order matters: after a failure nothing may be decoded any more, and a running capture
    // must receive all events of its node, nested aliases included.
    if (error_) return Skip(ev);
    if (capture_) return Capture(ev);
    if (ev.type == YAML_ALIAS_EVENT) {
      std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
      auto it = anchors_.find(name);
      if (it == anchors_.end()) {
        // Returned directly instead of held, because an unknown anchor ranks as a parse error and
        // ends the reading.
        return std::unexpected(Errorf("yaml: unknown anchor '{}' referenced", name));
      }
      Node* alias = new (arena_->Allocate(sizeof(Node), alignof(Node))) Node();
      alias->kind = NodeKind::kAlias;
      alias->line = static_cast<uint32_t>(ev.start_mark.line);
      alias->value = arena_->Copy(name.data(), name.size());
      alias->target = it->second;
      // The alias may be a merge value, a key or a plain value; NodeDone decides which.
      Hold(NodeDone(alias));
      return {};
    }
    // An anchored node may be decoded again through an alias, and a merge value needs its kind
    // checked before it is applied, so both are collected as trees first.
    if (AnchorOf(ev) != nullptr || merge_next_) {
      capture_ = std::make_unique<NodeBuilder>(*arena_, anchors_);
      return Capture(ev);
    }
    switch (ev.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        std::string_view tag = s.tag != nullptr ? reinterpret_cast<const char*>(s.tag) : "";
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        // A quoted "<<" without a tag does not have plain_implicit set and stays an ordinary key.
        if (InKeyPosition() && text == "<<" && (s.plain_implicit || tag == kMergeTag)) {
          merge_next_ = true;  // the key itself is not decoded
          return {};
        }
        // The lambda catches the early returns of the macros, so a failure is held here rather
        // than returned from OnEvent. The step comes before the scalar is resolved, as in
        // Unmarshal.
        Hold([&]() -> Result<void> {
          ZARN_TRY(decoder_->Step());
          ZARN_ASSIGN_OR_RETURN(Value v, decoder_->Scalar(tag, text, s.plain_implicit != 0));
          return Deliver(std::move(v), static_cast<uint32_t>(ev.start_mark.line));
        }());
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Counted when the collection opens, before its children, in the same order as on the tree
        // route.
        Hold(decoder_->Step());
        Frame f;
        f.line = static_cast<uint32_t>(ev.start_mark.line);
        if (ev.type == YAML_MAPPING_START_EVENT) f.map = std::make_unique<MapBuilder>();
        frames_.push_back(std::move(f));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame is popped first so that Deliver hands the finished collection to its parent,
        // or to root_ when none is left. The line passed on is where the collection began, which
        // is the one strict errors name.
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        Value v = f.map ? f.map->Take() : Value::NewList(std::move(f.items));
        Hold(Deliver(std::move(v), f.line));
        return {};
      }
      default:
        return {};
    }
  }

  Result<Value> Take() {
    if (error_) return std::unexpected(error_);
    ZARN_TRY(decoder_->TypeErrors());
    // Still nil from Reset when the input held no document.
    return std::move(root_);
  }

 private:
  struct Frame {
    std::unique_ptr<MapBuilder> map;  // null for a sequence
    std::vector<Value> items;
    // Waits here, with have_key set, until the value arrives and the pair can be stored.
    Value key;
    bool have_key = false;
    uint32_t line = 0;
  };

  // Keeps the first decoding failure; reading goes on.
  void Hold(Result<void> r) {
    // Once error_ is set, OnEvent sends the remaining events to Skip, so this failure is the one
    // Take returns.
    if (!r && !error_) error_ = r.error();
  }

  bool InKeyPosition() const {
    return !frames_.empty() && frames_.back().map && !frames_.back().have_key;
  }

  Result<void> Capture(const yaml_event_t& ev) {
    // Feed answers null until the node is complete. Its own failures are returned at once, while
    // those from decoding the finished node are held.
    ZARN_ASSIGN_OR_RETURN(const Node* n, capture_->Feed(ev));
    if (n != nullptr) {
      capture_.reset();
      Hold(NodeDone(n));
    }
    return {};
  }

  // A node kept as a tree is complete: a merge value, a merge key, or a value to decode.
  Result<void> NodeDone(const Node* n) {
    // The number of open collections equals the depth V2Decoder would have here: 0 for the root, 1
    // for an entry of a root map.
    int depth = static_cast<int>(frames_.size());
    if (merge_next_) {
      merge_next_ = false;
      // A frame with a map is sure to be open, because merge_next_ is only set in key position.
      return decoder_->Merge(n, *frames_.back().map, depth);
    }
    // Reached when the "<<" key carries an anchor and was therefore captured instead of handled as
    // a plain scalar event.
    if (InKeyPosition() && IsMergeKey(n)) {
      merge_next_ = true;
      return {};
    }
    ZARN_ASSIGN_OR_RETURN(Value v, decoder_->Unmarshal(n, depth));
    return Deliver(std::move(v), n->line);
  }

  // In a map frame, calls alternate: the first brings a key, which is checked and parked, and the
  // second brings its value and stores the pair. A list frame just appends.
  Result<void> Deliver(Value v, uint32_t line) {
    if (frames_.empty()) {
      // Only the first document is decoded; later ones are not read at all.
      if (documents_ == 1) root_ = std::move(v);
      return {};
    }
    Frame& f = frames_.back();
    if (!f.map) {
      f.items.push_back(std::move(v));
      return {};
    }
    if (!f.have_key) {
      ZARN_TRY(V2Decoder::CheckKey(v));
      f.key = std::move(v);
      f.have_key = true;
      return {};
    }
    f.have_key = false;
    decoder_->SetIndex(line, *f.map, std::move(f.key), std::move(v));
    return {};
  }

  // After a decoding failure the rest of the document is only read for its parse errors, which
  // include aliases of unknown anchors.
  Result<void> Skip(const yaml_event_t& ev) {
    // Only the names of anchors matter from here on, so they all point at one dummy node. It is
    // static because anchors_ keeps its address after the call.
    static const Node kPlaceholder;
    if (const yaml_char_t* anchor = AnchorOf(ev)) {
      anchors_.emplace(reinterpret_cast<const char*>(anchor), &kPlaceholder);
    }
    if (ev.type == YAML_ALIAS_EVENT) {
      std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
      if (!anchors_.contains(name)) {
        return std::unexpected(Errorf("yaml: unknown anchor '{}' referenced", name));
      }
    }
    return {};
  }

  const DecodeOptions& options_;
  std::unique_ptr<V2Decoder> decoder_;
  std::unique_ptr<Document::Arena> arena_;
  AnchorTable anchors_;
  std::vector<Frame> frames_;
  std::unique_ptr<NodeBuilder> capture_;
  Value root_;
  Error error_;
  bool merge_next_ = false;
  int documents_ = 0;
};

std::string FormatFloatV(double f) { return golang::FormatFloat(f, 'g', -1); }

Value ToStringMapValue(const Value& v);

// Builds a new map and leaves the input untouched. Keys whose FormatScalar texts coincide collapse
// into one entry, and the later one wins. A value that is not a map gives an empty map.
Value ToStringMapEntries(const Value& m) {
  Value out = Value::NewMap();
  auto& items = out.AsMap()->items;
  if (m.kind() == Kind::kAnyMap) {
    for (const auto& [k, x] : m.AsAnyMap()->items) items[FormatScalar(k)] = ToStringMapValue(x);
  } else if (m.kind() == Kind::kMap) {
    for (const auto& [k, x] : m.AsMap()->items) items[k] = ToStringMapValue(x);
  }
  return out;
}

// Scalars pass through unchanged, while nil and host objects become strings. Lists are rebuilt so
// that maps nested in them are converted too, and the new list has the default element type.
Value ToStringMapValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kFloat64:
      return v;
    case Kind::kAnyMap:
    case Kind::kMap:
      return ToStringMapEntries(v);
    case Kind::kList: {
      std::vector<Value> items;
      items.reserve(v.AsList()->items.size());
      for (const Value& x : v.AsList()->items) items.push_back(ToStringMapValue(x));
      return Value::NewList(std::move(items));
    }
    default:
      return Value(FormatScalar(v));
  }
}

void DumpTo(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::kNil:
      out += "nil";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "bool(true)" : "bool(false)";
      return;
    case Kind::kInt:
      out += "int(" + std::to_string(v.AsInt()) + ")";
      return;
    case Kind::kInt64:
      out += "int64(" + std::to_string(v.AsInt()) + ")";
      return;
    case Kind::kUint64:
      out += "uint64(" + std::to_string(v.AsUint64()) + ")";
      return;
    case Kind::kFloat64:
      out += "float64(" + FormatFloatV(v.AsFloat()) + ")";
      return;
    case Kind::kString:
      out += "string(" + golang::Quote(v.AsString()) + ")";
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& item : v.AsList()->items) {
        if (!first) out += ", ";
        first = false;
        DumpTo(item, out);
      }
      out += ']';
      return;
    }
    case Kind::kMap:
    case Kind::kAnyMap: {
      std::vector<std::pair<std::string, std::string>> entries;
      // Each key and value is rendered on its own first, because the entries are sorted by that
      // text before being joined.
      auto add = [&](const Value& k, const Value& x) {
        std::string ks, xs;
        DumpTo(k, ks);
        DumpTo(x, xs);
        entries.emplace_back(std::move(ks), std::move(xs));
      };
      if (v.kind() == Kind::kMap) {
        for (const auto& [k, x] : v.AsMap()->items) add(Value(k), x);
        // The prefix tells the two map kinds apart: map{string("a"): int(1)} has string keys by
        // type, {string("a"): int(1)} does not.
        out += "map";
      } else {
        for (const auto& [k, x] : v.AsAnyMap()->items) add(k, x);
      }
      // Makes the output independent of insertion order. The order is textual, not numeric:
      // int(10) comes before int(2).
      std::stable_sort(entries.begin(), entries.end());
      out += '{';
      bool first = true;
      for (const auto& [k, x] : entries) {
        if (!first) out += ", ";
        first = false;
        out += k + ": " + x;
      }
      out += '}';
      return;
    }
    case Kind::kObject:
      out += v.AsObject()->TypeName();
      return;
  }
}

}  // namespace

Result<Value> DecodeV2(const Node* root, const DecodeOptions& options) {
  V2Decoder decoder(options);
  return decoder.Decode(root);
}

Result<Value> UnmarshalV2(std::string_view text, const DecodeOptions& options) {
  StreamDecoder decoder(options);
  // A read error returns here, before Take can report a decoding failure held from earlier in the
  // text.
  ZARN_TRY(ReadEvents(text, options.limits, 1, decoder));
  return decoder.Take();
}

Value ToStringMapRecursive(const Value& yaml_map) { return ToStringMapEntries(yaml_map); }

std::string FormatScalar(const Value& v) {
  std::string out;
  value::AppendGoValue(out, v);
  return out;
}

std::string DumpValue(const Value& v) {
  std::string out;
  DumpTo(v, out);
  return out;
}

}  // namespace zarn::yaml
