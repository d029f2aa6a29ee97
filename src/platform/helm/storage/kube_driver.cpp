// The Secret and ConfigMap drivers of storage_driver.h over the Kubernetes client.

#include <algorithm>

#include "platform/golang/base64.h"
#include "platform/golang/quote.h"
#include "platform/golang/strconv.h"
#include "platform/golang/time_instant.h"
#include "platform/helm/storage/release_record.h"
#include "platform/helm/storage/storage_driver.h"
#include "platform/kube/client.h"
#include "platform/kube/rest_client.h"

namespace zarn::helm {
namespace {

std::string UnixNow() { return std::to_string(golang::Time::Now().sec); }

// Copies the string labels only: a label of another JSON type is left out, and an object without
// labels gives an empty map.
std::map<std::string, std::string> LabelsOf(const nlohmann::json& item) {
  std::map<std::string, std::string> out;
  const nlohmann::json* labels = kube::Find(item, {"metadata", "labels"});
  if (labels && labels->is_object()) {
    for (const auto& [k, v] : labels->items()) {
      if (v.is_string()) out.emplace(k, v.get<std::string>());
    }
  }
  return out;
}

// Kubernetes' label value rule: at most 63 characters, alphanumerics with '-', '_' and '.'
// inside.
std::string LabelValueProblems(std::string_view v) {
  // An empty result means the value is valid. Length and characters are tested separately, so a
  // value that is both too long and malformed reports both problems, joined by "; ".
  std::string errs;
  if (v.size() > 63) errs = "must be no more than 63 characters";
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  bool ok = true;
  // An empty value is valid, and front() and back() below must not be called on an empty view.
  if (!v.empty()) {
    ok = alnum(v.front()) && alnum(v.back());
    for (char c : v) ok = ok && (alnum(c) || c == '-' || c == '_' || c == '.');
  }
  if (!ok) {
    if (!errs.empty()) errs += "; ";
    errs +=
        "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' "
        "or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
        "'my_value',  or '12345', regex used for validation is "
        "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
  }
  return errs;
}

}  // namespace

// With an empty namespace the list calls cover all namespaces, and ReleaseObject falls back to the
// release's own namespace.
KubeDriver::KubeDriver(Kind kind, kube::Client* client, std::string namespace_name)
    : kind_(kind), client_(client), namespace_(std::move(namespace_name)) {}

// Builds the object that Create and Update send. Labels are laid down in three passes, each
// overwriting the one before: the caller's, the release's, then the four storage labels. A release
// label called "owner" or "version" therefore cannot displace the values that the list methods
// select and group by.
Result<nlohmann::json> KubeDriver::ReleaseObject(Kind kind, const std::string& namespace_name,
                                                 const std::string& key, const Release& rel,
                                                 const std::map<std::string, std::string>& labels) {
  // The status label below is read from info, so a release without it is refused before anything
  // is encoded.
  if (!rel.info) return std::unexpected(PlainError("release has no info"));
  ZARN_ASSIGN_OR_RETURN(std::string record, EncodeRelease(rel));
  nlohmann::json lbs = nlohmann::json::object();
  for (const auto& [k, v] : labels) lbs[k] = v;
  for (const auto& [k, v] : rel.labels) lbs[k] = v;
  lbs["name"] = rel.name;
  lbs["owner"] = "helm";
  lbs["status"] = rel.Status();
  lbs["version"] = std::to_string(rel.version);
  nlohmann::json obj = {
      {"apiVersion", "v1"},
      {"kind", kind == Kind::kSecret ? "Secret" : "ConfigMap"},
      {"metadata",
       {{"name", key},
        {"namespace", namespace_name.empty() ? rel.namespace_name : namespace_name},
        {"labels", std::move(lbs)}}},
  };
  // A Secret's data field must hold base64, so the encoded record is wrapped once more there; a
  // ConfigMap takes the record text as it is. DecodeItem undoes exactly this and has to change
  // along with it.
  if (kind == Kind::kSecret) {
    obj["type"] = kSecretReleaseType;
    obj["data"] = {{"release", golang::Base64Encode(record)}};
  } else {
    obj["data"] = {{"release", std::move(record)}};
  }
  // When neither the driver nor the release names a namespace, the key is removed so that no empty
  // namespace is sent.
  if (obj["metadata"]["namespace"].get<std::string>().empty()) obj["metadata"].erase("namespace");
  return obj;
}

namespace {

// The record text of an object: a Secret's data is base64 once more.
Result<Release> DecodeItem(const nlohmann::json& item, bool secret) {
  std::string data = kube::StringAt(item, {"data", "release"});
  if (secret) {
    ZARN_ASSIGN_OR_RETURN(data, golang::Base64Decode(data));
  }
  return DecodeRelease(data);
}

}  // namespace

// A missing object becomes ErrReleaseNotFound, which callers can tell from other failures; those
// keep their cause and gain the quoted key.
Result<Release> KubeDriver::Get(const std::string& key) {
  kube::ObjectRef ref{"v1", Name(), namespace_, key};
  auto obj = client_->Get(ref);
  if (!obj) {
    if (kube::IsStatus(obj.error(), kube::StatusReason::kNotFound)) {
      return std::unexpected(ErrReleaseNotFound());
    }
    return std::unexpected(PlainWrap(obj.error(), "get: failed to get " + golang::Quote(key)));
  }
  auto rel = DecodeItem(*obj, kind_ == Kind::kSecret);
  if (!rel) {
    return std::unexpected(
        PlainWrap(rel.error(), "get: failed to decode data " + golang::Quote(key)));
  }
  // The storage labels are filtered out here, whereas the list methods return the full label set.
  rel->labels = FilterSystemLabels(LabelsOf(*obj));
  return rel;
}

Result<nlohmann::json> KubeDriver::ListObjects(const std::string& selector,
                                               const std::string& what) {
  kube::ListOptions options;
  options.namespace_name = namespace_;
  options.all_namespaces = namespace_.empty();
  options.label_selector = selector;
  auto items = client_->List("v1", Name(), options);
  if (!items) return std::unexpected(PlainWrap(items.error(), what));
  return items;
}

// Unreadable records are dropped, so the result can be shorter than items and even empty for a
// non-empty list.
std::vector<Release> KubeDriver::DecodeAll(const nlohmann::json& items) const {
  std::vector<Release> out;
  out.reserve(items.size());
  for (const nlohmann::json& item : items) {
    // Helm logs and skips a record it cannot read.
    auto rel = DecodeItem(item, kind_ == Kind::kSecret);
    if (!rel) continue;
    rel->labels = LabelsOf(item);
    out.push_back(std::move(*rel));
  }
  return out;
}

// none_is_not_found looks at the objects fetched, not at those decoded: if objects match but none
// can be read, the result is an empty vector and not ErrReleaseNotFound.
Result<std::vector<Release>> KubeDriver::ListWithSelector(const std::string& selector,
                                                          const std::string& what,
                                                          bool none_is_not_found) {
  ZARN_ASSIGN_OR_RETURN(nlohmann::json items, ListObjects(selector, what));
  if (none_is_not_found && items.empty()) return std::unexpected(ErrReleaseNotFound());
  return DecodeAll(items);
}

Result<std::vector<Release>> KubeDriver::List(const std::function<bool(const Release&)>& filter) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Release> all,
                        ListWithSelector("owner=helm", "list: failed to list", false));
  if (!filter) return all;
  std::vector<Release> out;
  for (Release& r : all) {
    // The filter must see the release before the move empties it.
    if (filter(r)) out.push_back(std::move(r));
  }
  return out;
}

// Decodes one record per release when the labels can be relied on: with revisions 1 to 10 stored,
// only 10 is decoded. Whenever the labels are incomplete, tie or disagree with a record, it gives
// up the shortcut and decodes everything through KeepLatestPerRelease, so labels affect the cost
// and not the choice of release.
Result<std::vector<Release>> KubeDriver::ListLatest() {
  ZARN_ASSIGN_OR_RETURN(nlohmann::json items, ListObjects("owner=helm", "list: failed to list"));
  // Decoding is most of a list's work, and storage writes the name and version labels with
  // every record: group the objects by namespace and name label, newest version label first.
  struct Candidate {
    int64_t revision;
    // Points into items, which must stay alive and unmodified until the loops below are done.
    const nlohmann::json* item;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Candidate>> releases;
  for (const nlohmann::json& item : items) {
    const nlohmann::json* labels = kube::Find(item, {"metadata", "labels"});
    const nlohmann::json* name = labels ? kube::Find(*labels, {"name"}) : nullptr;
    const nlohmann::json* version = labels ? kube::Find(*labels, {"version"}) : nullptr;
    Result<int64_t> revision = std::unexpected(PlainError("no version label"));
    if (version != nullptr && version->is_string()) {
      revision = golang::ParseInt(version->get_ref<const std::string&>(), 10, 64);
    }
    // An object with no usable name or revision could belong to any group and be its newest, so
    // one such object sends the whole list down the slow path.
    if (name == nullptr || !name->is_string() || !revision) {
      return KeepLatestPerRelease(DecodeAll(items));
    }
    releases[{kube::StringAt(item, {"metadata", "namespace"}), name->get<std::string>()}].push_back(
        {*revision, &item});
  }
  std::vector<Release> out;
  out.reserve(releases.size());
  for (auto& [key, candidates] : releases) {
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.revision > b.revision; });
    // Sorting puts equal revisions side by side, so comparing with the next candidate finds a tie.
    // Ties below the first readable record are not reached: for 5, 4, 4 with a readable 5, the
    // loop ends at 5.
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Two objects claiming one revision: which one Helm shows depends on the list order.
      if (i + 1 < candidates.size() && candidates[i + 1].revision == candidates[i].revision) {
        return KeepLatestPerRelease(DecodeAll(items));
      }
      auto rel = DecodeItem(*candidates[i].item, kind_ == Kind::kSecret);
      if (!rel) continue;  // skipped, as List skips it; the next older one stands in
      // The labels chose this record, so its own name, namespace and revision must confirm them; a
      // mismatch means that the grouping or the order may be wrong for other objects too.
      if (rel->name != key.second || rel->namespace_name != key.first ||
          rel->version != candidates[i].revision) {
        return KeepLatestPerRelease(DecodeAll(items));
      }
      rel->labels = LabelsOf(*candidates[i].item);
      out.push_back(std::move(*rel));
      // Older revisions stay undecoded. A release whose candidates are all unreadable ends the
      // loop without an entry.
      break;
    }
  }
  return out;
}

// The status label serves as a cheap filter ahead of decoding. An object with no string label is
// still decoded, and the status inside the record has the last word, so a stale label cannot let a
// wrong release in.
Result<std::vector<Release>> KubeDriver::ListWithStatus(std::string_view status) {
  ZARN_ASSIGN_OR_RETURN(nlohmann::json items, ListObjects("owner=helm", "list: failed to list"));
  std::vector<Release> out;
  for (const nlohmann::json& item : items) {
    const nlohmann::json* label = kube::Find(item, {"metadata", "labels", "status"});
    if (label != nullptr && label->is_string() && label->get_ref<const std::string&>() != status) {
      continue;
    }
    auto rel = DecodeItem(item, kind_ == Kind::kSecret);
    if (!rel || rel->Status() != status) continue;
    rel->labels = LabelsOf(item);
    out.push_back(std::move(*rel));
  }
  return out;
}

// Joins the labels in key order, so name and owner give "name=web,owner=helm". Every value is
// checked before any request is made, and finding no object is reported as ErrReleaseNotFound.
Result<std::vector<Release>> KubeDriver::Query(const std::map<std::string, std::string>& labels) {
  std::string selector;
  for (const auto& [k, v] : labels) {
    if (std::string errs = LabelValueProblems(v); !errs.empty()) {
      return std::unexpected(Errorf("invalid label value: {}: {}", golang::Quote(v), errs));
    }
    if (!selector.empty()) selector += ",";
    selector += k + "=" + v;
  }
  return ListWithSelector(selector, "query: failed to query with labels", true);
}

// createdAt goes in as a base label, so a createdAt among the release's own labels wins. The key
// is the object's name, and a name already taken comes back as ErrReleaseExists.
Result<void> KubeDriver::Create(const std::string& key, const Release& rel) {
  auto obj = ReleaseObject(kind_, namespace_, key, rel, {{"createdAt", UnixNow()}});
  if (!obj) {
    return std::unexpected(
        PlainWrap(obj.error(), "create: failed to encode release " + golang::Quote(rel.name)));
  }
  auto created = client_->Create(*obj);
  if (!created) {
    if (kube::IsStatus(created.error(), kube::StatusReason::kAlreadyExists)) {
      return std::unexpected(ErrReleaseExists());
    }
    return std::unexpected(PlainWrap(created.error(), "create: failed to create"));
  }
  return {};
}

Result<void> KubeDriver::Update(const std::string& key, const Release& rel) {
  // Helm sends a fresh object: the labels come from the release only, plus modifiedAt (which a
  // modifiedAt among the release's labels overrides, as in Helm).
  std::map<std::string, std::string> base = rel.labels;
  // base already holds the release's labels, but ReleaseObject lays them over it again, and that
  // second pass is what lets the release's own modifiedAt win.
  base["modifiedAt"] = UnixNow();
  auto obj = ReleaseObject(kind_, namespace_, key, rel, base);
  if (!obj) {
    return std::unexpected(
        PlainWrap(obj.error(), "update: failed to encode release " + golang::Quote(rel.name)));
  }
  auto updated = client_->Update(*obj);
  if (!updated) return std::unexpected(PlainWrap(updated.error(), "update: failed to update"));
  return {};
}

// The record is read first because the caller gets it back. If it is missing or cannot be decoded,
// Get's error is returned and nothing is deleted.
Result<Release> KubeDriver::Delete(const std::string& key) {
  ZARN_ASSIGN_OR_RETURN(Release rel, Get(key));
  kube::ObjectRef ref{"v1", Name(), namespace_, key};
  ZARN_TRY(client_->Delete(ref));
  return rel;
}

}  // namespace zarn::helm
