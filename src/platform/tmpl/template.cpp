/*
 * Keeps a template as two shared records: one for its own name, delimiters and tree, one for the
 * namespace, which holds the table of names, the functions, the missing-key choice and the limits.
 * Copying a handle copies two pointers, so a change made through one copy shows in the other. Text
 * becomes trees in tmpl::Parse, and AddParseTree decides which of them enter the table; Lookup and
 * execution by name then read that table. Functions have to be registered before a text that uses
 * them is parsed, because the parser asks for known names while it reads.
 */
#include "platform/tmpl/template.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/golang/quote.h"
#include "platform/golang/unicode.h"
#include "platform/golang/utf8.h"
#include "platform/tmpl/exec_internal.h"

namespace zarn::tmpl {
namespace {

// Go's goodName: a letter or underscore first, then letters, digits and underscores.
bool GoodName(std::string_view name) {
  if (name.empty()) return false;
  bool first = true;
  while (!name.empty()) {
    auto [r, w] = golang::DecodeRune(name);
    name.remove_prefix(w);
    // An underscore is accepted in any position, so this branch does nothing but skip the checks.
    // A digit passes only after the first rune: "a1" and "_1" are good names, "1a" is not.
    if (r == '_') {
    } else if (first && !golang::IsLetter(r)) {
      return false;
    } else if (!golang::IsLetter(r) && !golang::IsDigit(r)) {
      return false;
    }
    first = false;
  }
  return true;
}

// How a text is parsed in a namespace: with the template's delimiters, knowing the namespace's
// functions and the built-ins.
ParseOptions OptionsFor(const std::string& left, const std::string& right,
                        std::shared_ptr<const FuncMap> funcs) {
  ParseOptions opts;
  opts.left_delim = left;
  opts.right_delim = right;
  // The callback owns a reference to the function map as it was when the options were built. Funcs
  // installs a new map instead of editing this one, so the set of names cannot shift under a
  // running parse.
  opts.has_function = [funcs = std::move(funcs)](std::string_view name) {
    return funcs->contains(name) || Builtins().contains(name);
  };
  return opts;
}

}  // namespace

// The new record is not yet in the namespace table. Until AddParseTree puts it there, looking up
// the template's own name does not find this record.
Template Template::New(std::string name) {
  auto data = std::make_shared<Data>();
  data->name = std::move(name);
  return Template(std::move(data), std::make_shared<Common>());
}

// The delimiters are copied at this moment, so a later Delims call on either template leaves the
// other alone. The name may already be in use: the existing entry stays in the table until a tree
// is added for the new one.
Template Template::NewAssociated(std::string name) const {
  auto data = std::make_shared<Data>();
  data->name = std::move(name);
  data->left_delim = data_->left_delim;
  data->right_delim = data_->right_delim;
  return Template(std::move(data), common_);
}

const std::string& Template::Name() const { return data_->name; }

Template& Template::Delims(std::string left, std::string right) {
  data_->left_delim = std::move(left);
  data_->right_delim = std::move(right);
  return *this;
}

// All entries are checked before any is merged, so one bad name or empty function leaves the
// namespace as it was.
Result<void> Template::Funcs(const FuncMap& funcs) {
  for (const auto& [name, fn] : funcs) {
    if (!GoodName(name)) {
      return std::unexpected(
          Errorf("function name {} is not a valid identifier", golang::Quote(name)));
    }
    if (!fn.impl) return std::unexpected(Errorf("value for {} not a function", name));
    if (fn.sig.variadic && fn.sig.params.empty()) {
      return std::unexpected(Errorf("variadic function {} has no parameters", name));
    }
  }
  // Merges into a copy because clones, overlays and parse options may hold the same map. Editing
  // it in place would leak the new functions into them.
  auto merged = std::make_shared<FuncMap>(*common_->funcs);
  for (const auto& [name, fn] : funcs) (*merged)[name] = fn;
  common_->funcs = std::move(merged);
  return {};
}

Result<void> Template::Option(std::string_view opt) {
  if (opt.empty()) return std::unexpected(PlainError("empty option string"));
  size_t eq = opt.find('=');
  if (eq != std::string_view::npos && opt.substr(0, eq) == "missingkey") {
    std::string_view v = opt.substr(eq + 1);
    if (v == "invalid" || v == "default") {
      common_->missing_key = MissingKey::kInvalid;
      return {};
    }
    if (v == "zero") {
      common_->missing_key = MissingKey::kZero;
      return {};
    }
    if (v == "error") {
      common_->missing_key = MissingKey::kError;
      return {};
    }
  }
  return std::unexpected(PlainError("unrecognized option: " + std::string(opt)));
}

// The limits sit in the shared namespace record and so apply to all its templates. Clones and
// overlays took their own copy when they were made and do not follow a later change.
void Template::SetLimits(const ExecLimits& limits) { common_->limits = limits; }
const ExecLimits& Template::Limits() const { return common_->limits; }

Result<void> Template::Parse(std::string_view text) {
  ParseOptions opts = OptionsFor(data_->left_delim, data_->right_delim, common_->funcs);
  // A syntax error returns here, before the namespace has been touched.
  ZARN_ASSIGN_OR_RETURN(auto trees, tmpl::Parse(data_->name, text, opts));
  for (auto& [name, tree] : trees) ZARN_TRY(AddParseTree(name, tree));
  return {};
}

std::optional<Template::ParseAtFailure> Template::ParseAll(
    const std::vector<std::pair<std::string, std::string_view>>& texts, int threads) {
  ParseOptions opts = OptionsFor(data_->left_delim, data_->right_delim, common_->funcs);
  // Parsing reads nothing of the namespace but its functions, which do not change meanwhile.
  using Trees = Result<std::map<std::string, std::shared_ptr<Tree>>>;
  // One slot per text, filled by whichever thread draws that index. No two threads write the same
  // slot, so the results need no lock, and the joins below make them visible to this thread.
  std::vector<std::optional<Trees>> parsed(texts.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < texts.size(); i = next++) {
      parsed[i] = tmpl::Parse(texts[i].first, texts[i].second, opts);
    }
  };
  std::vector<std::thread> workers;
  // At most one extra thread per two texts: 8 threads and 5 texts give min(7, 2) = 2 extra, 3 with
  // the caller. A single text starts none. The test for threads > 1 also keeps zero or a negative
  // count from turning into a huge unsigned number.
  size_t extra = threads > 1 ? std::min<size_t>(threads - 1, texts.size() / 2) : 0;
  for (size_t i = 0; i < extra; ++i) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  // Merging in index order makes the outcome independent of thread timing. If texts 2 and 4 both
  // fail, index 2 is reported even when 4 failed first, and the tree already parsed for text 3 is
  // dropped.
  for (size_t i = 0; i < texts.size(); ++i) {
    Trees& trees = *parsed[i];
    if (!trees) return ParseAtFailure{i, trees.error()};
    Template nt = NewAssociated(texts[i].first);
    for (auto& [name, tree] : *trees) {
      if (auto r = nt.AddParseTree(name, std::move(tree)); !r) return ParseAtFailure{i, r.error()};
    }
  }
  return std::nullopt;
}

// For another name this makes a fresh record rather than changing the registered one, so handles
// looked up earlier keep their old tree while new lookups find the new record.
Result<Template> Template::AddParseTree(std::string_view name, std::shared_ptr<const Tree> tree) {
  Template nt = name == data_->name ? *this : NewAssociated(std::string(name));
  bool associated = true;
  const std::shared_ptr<Data>* old = common_->Find(name);
  // An empty body does not displace a definition that has a tree. If "a" holds text and a later
  // file named "a" contains only defines, the table keeps the first "a".
  if (old != nullptr && IsEmptyTree(tree->root.get()) && (*old)->tree) {
    associated = false;
  } else {
    common_->tmpl[std::string(name)] = nt.data_;
  }
  // A record left out of the table still receives the empty tree if it had none, so the returned
  // handle has a tree. A handle that already had one keeps it.
  if (associated || nt.data_->tree == nullptr) nt.data_->tree = std::move(tree);
  return nt;
}

std::optional<Template> Template::Lookup(std::string_view name) const {
  const std::shared_ptr<Data>* data = common_->Find(name);
  if (data == nullptr) return std::nullopt;
  return Template(*data, common_);
}

std::vector<Template> Template::Templates() const {
  std::vector<Template> out;
  for (const auto& [name, data] : common_->All()) out.push_back(Template(data, common_));
  return out;
}

std::string Template::DefinedTemplates() const {
  std::string out;
  for (const auto& [name, data] : common_->All()) {
    // Records without a parsed tree are left out, so the list can be shorter than Templates().
    if (!data->tree || !data->tree->root) continue;
    out += out.empty() ? "; defined templates are: " : ", ";
    out += golang::Quote(name);
  }
  return out;
}

Template Template::Clone() const {
  // Like Go, the clone starts with default options; functions, templates and limits are copied.
  auto common = std::make_shared<Common>();
  // Sharing the pointer is enough to separate the two namespaces, since Funcs replaces the map and
  // does not modify it.
  common->funcs = common_->funcs;
  common->limits = common_->limits;
  auto self = std::make_shared<Data>(*data_);
  for (const auto& [name, data] : common_->All()) {
    // The entry with this template's name must be the same record as the returned handle. With a
    // second copy there, parsing through the handle could leave it out of step with lookups by
    // name. The other records are copied, while their trees, which are const, stay shared.
    common->tmpl[name] = name == data_->name ? self : std::make_shared<Data>(*data);
  }
  return Template(std::move(self), std::move(common));
}

Template Template::Overlay() const {
  auto common = std::make_shared<Common>();
  // The reference to the lower namespace keeps it alive as long as the overlay exists. The
  // overlay's own table starts empty, and additions are written to that table.
  common->base = common_;
  common->funcs = common_->funcs;
  common->limits = common_->limits;
  // A copy of this template's own record, so that parsing through the overlay's handle cannot
  // change the template below.
  return Template(std::make_shared<Data>(*data_), std::move(common));
}

Result<void> Template::Execute(std::string& out, const Value& data) const {
  return ExecuteTemplateTree(*this, out, data);
}

// On failure only the error is returned; partial output is lost, unlike with Execute.
Result<std::string> Template::ExecuteToString(const Value& data) const {
  std::string out;
  ZARN_TRY(Execute(out, data));
  return out;
}

Result<void> Template::ExecuteTemplate(std::string& out, std::string_view name,
                                       const Value& data) const {
  std::optional<Template> t = Lookup(name);
  if (!t) {
    return std::unexpected(Errorf("template: no template {} associated with template {}",
                                  golang::Quote(name), golang::Quote(data_->name)));
  }
  return t->Execute(out, data);
}

std::shared_ptr<const Tree> Template::tree() const { return data_->tree; }

// Decides by wording alone, so changing the executor's messages can break it. A text starting with
// "template: a:1:2: executing" and the quoted name counts; "template: a:1: unexpected" does not,
// nor does a message with another prefix in front of "template: ".
bool IsExecError(const Error& err) {
  if (!err) return false;
  std::string text = err.Text();
  return text.starts_with("template: ") && (text.find(": executing \"") != std::string::npos ||
                                            text.ends_with("is an incomplete or empty template"));
}

}  // namespace zarn::tmpl
