/*
 * Decides whether a deployed object has settled by comparing the counts, conditions and
 * generations in its status with its spec. IsReady passes kinds without a rule, fetches the object
 * and hands it to the rule for its kind; ReplicaSets, ReplicationControllers and Deployments take
 * a second request for what they own. False means not yet, while an error comes from a request, a
 * selector or a Job past its failure limit.
 */
#include "platform/kube/ready.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "platform/kube/label_selector.h"

namespace zarn::kube {

namespace {

std::string NsName(const nlohmann::json& o) {
  return StringAt(o, {"metadata", "namespace"}) + "/" + StringAt(o, {"metadata", "name"});
}

void Log(const LogFunc& log, const std::string& line) {
  if (log) log(line);
}

// With generation 3 and observedGeneration 2 the counts in the status may still describe the old
// spec, so the rules call this before they read them. If both fields are absent they read as 0 and
// match.
bool GenerationObserved(const nlohmann::json& o, const char* kind, const LogFunc& log) {
  int64_t observed = IntAt(o, {"status", "observedGeneration"});
  int64_t generation = IntAt(o, {"metadata", "generation"});
  if (observed != generation) {
    Log(log, fmt::format("{} is not ready: {}. observedGeneration ({}) does not match spec "
                         "generation ({}).",
                         kind, NsName(o), observed, generation));
    return false;
  }
  return true;
}

// An int-or-percent field scaled against `total`; nullopt when it is neither.
std::optional<int64_t> Scaled(const nlohmann::json* v, int64_t total, bool round_up) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number()) return static_cast<int64_t>(v->get<double>());
  if (!v->is_string()) return std::nullopt;
  std::string s = v->get<std::string>();
  if (!s.ends_with("%")) return std::nullopt;
  int64_t pct = 0;
  // The range stops short of the percent sign and the parse must use all of it, so "12.5%" and a
  // bare "%" give nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size() - 1, pct);
  if (ec != std::errc() || p != s.data() + s.size() - 1) return std::nullopt;
  // 25% of 10 is 2.5, which becomes 3 rounded up and 2 rounded down.
  double scaled = static_cast<double>(pct) * static_cast<double>(total) / 100.0;
  return static_cast<int64_t>(round_up ? std::ceil(scaled) : std::floor(scaled));
}

bool HasCondition(const nlohmann::json& o, const std::string& type, const std::string& status) {
  const nlohmann::json* conds = Find(o, {"status", "conditions"});
  if (conds == nullptr || !conds->is_array()) return false;
  return std::any_of(conds->begin(), conds->end(), [&](const nlohmann::json& c) {
    return StringAt(c, {"type"}) == type && StringAt(c, {"status"}) == status;
  });
}

// Works on a copy, so the caller's object keeps its label. The Deployment controller adds the hash
// to the ReplicaSet's template, and if it stayed the two templates would not compare equal.
nlohmann::json TemplateWithoutHash(const nlohmann::json& o) {
  const nlohmann::json* t = Find(o, {"spec", "template"});
  nlohmann::json out = t == nullptr ? nlohmann::json::object() : *t;
  if (out.is_object() && out.contains("metadata") && out["metadata"].is_object() &&
      out["metadata"].contains("labels") && out["metadata"]["labels"].is_object()) {
    out["metadata"]["labels"].erase("pod-template-hash");
    // A labels map that held just the hash must go too, since an empty map and a missing key
    // compare unequal.
    if (out["metadata"]["labels"].empty()) out["metadata"].erase("labels");
  }
  return out;
}

}  // namespace

bool PodReady(const nlohmann::json& pod, const LogFunc& log) {
  if (HasCondition(pod, "Ready", "True")) return true;
  Log(log, fmt::format("Pod is not ready: {}", NsName(pod)));
  return false;
}

Result<bool> JobReady(const nlohmann::json& job, const LogFunc& log) {
  // The comparison is strict: with the default limit, six failures still pass and the seventh
  // gives an error. It comes first so that a Job past its limit is reported as failed, not as
  // unfinished.
  if (IntAt(job, {"status", "failed"}) > IntAt(job, {"spec", "backoffLimit"}, 6)) {
    Log(log, fmt::format("Job is failed: {}", NsName(job)));
    return std::unexpected(Errorf("job is failed: {}", NsName(job)));
  }
  // Without spec.completions the Job passes whatever its succeeded count; with completions 3 and
  // succeeded 2 it is not ready yet.
  const nlohmann::json* completions = Find(job, {"spec", "completions"});
  if (completions != nullptr &&
      IntAt(job, {"status", "succeeded"}) < IntAt(job, {"spec", "completions"})) {
    Log(log, fmt::format("Job is not completed: {}", NsName(job)));
    return false;
  }
  return true;
}

bool ServiceReady(const nlohmann::json& svc, const LogFunc& log) {
  std::string type = StringAt(svc, {"spec", "type"}, "ClusterIP");
  // An ExternalName Service is a DNS alias without a cluster IP, so it has to leave before the
  // next test.
  if (type == "ExternalName") return true;
  // A headless Service has the text "None" here, which is not empty and passes.
  if (StringAt(svc, {"spec", "clusterIP"}).empty()) {
    Log(log, fmt::format("Service does not have cluster IP address: {}", NsName(svc)));
    return false;
  }
  if (type == "LoadBalancer") {
    const nlohmann::json* ips = Find(svc, {"spec", "externalIPs"});
    if (ips != nullptr && ips->is_array() && !ips->empty()) return true;
    // The API server omits an empty ingress list, so presence is what counts.
    if (Find(svc, {"status", "loadBalancer", "ingress"}) == nullptr) {
      Log(log,
          fmt::format("Service does not have load balancer ingress IP address: {}", NsName(svc)));
      return false;
    }
  }
  return true;
}

bool VolumeReady(const nlohmann::json& claim, const LogFunc& log) {
  if (StringAt(claim, {"status", "phase"}) == "Bound") return true;
  Log(log, fmt::format("PersistentVolumeClaim is not bound: {}", NsName(claim)));
  return false;
}

bool DaemonSetReady(const nlohmann::json& ds, const LogFunc& log) {
  if (!GenerationObserved(ds, "DaemonSet", log)) return false;
  // Under OnDelete, pods are replaced when someone deletes them, so a wait for updated counts
  // might not end.
  if (StringAt(ds, {"spec", "updateStrategy", "type"}, "RollingUpdate") != "RollingUpdate") {
    return true;
  }
  int64_t desired = IntAt(ds, {"status", "desiredNumberScheduled"});
  int64_t updated = IntAt(ds, {"status", "updatedNumberScheduled"});
  if (updated != desired) {
    Log(log, fmt::format("DaemonSet is not ready: {}. {} out of {} expected pods have been "
                         "scheduled",
                         NsName(ds), updated, desired));
    return false;
  }
  const nlohmann::json* mu =
      Find(ds, {"spec", "updateStrategy", "rollingUpdate", "maxUnavailable"});
  nlohmann::json fallback = 1;  // the server's default
  // With desired 5 and "30%", 1.5 rounds up to 2 and 3 ready pods are enough. A value Scaled
  // cannot read counts as desired, which makes expected 0.
  int64_t max_unavailable = Scaled(mu ? mu : &fallback, desired, true).value_or(desired);
  int64_t expected = desired - max_unavailable;
  int64_t ready = IntAt(ds, {"status", "numberReady"});
  if (ready < expected) {
    Log(log, fmt::format("DaemonSet is not ready: {}. {} out of {} expected pods are ready",
                         NsName(ds), ready, expected));
    return false;
  }
  return true;
}

bool StatefulSetReady(const nlohmann::json& sts, const LogFunc& log) {
  if (!GenerationObserved(sts, "StatefulSet", log)) return false;
  std::string strategy = StringAt(sts, {"spec", "updateStrategy", "type"}, "RollingUpdate");
  if (strategy != "RollingUpdate") {
    Log(log, fmt::format("StatefulSet skipped ready check: {}. updateStrategy is {}", NsName(sts),
                         strategy));
    return true;
  }
  int64_t partition = IntAt(sts, {"spec", "updateStrategy", "rollingUpdate", "partition"});
  int64_t replicas = IntAt(sts, {"spec", "replicas"}, 1);
  // Pods with an ordinal below the partition keep the old revision: 5 replicas with partition 2
  // expect 3 updated pods. A partition above replicas makes this negative, and the next test
  // passes.
  int64_t expected = replicas - partition;
  int64_t updated = IntAt(sts, {"status", "updatedReplicas"});
  if (updated < expected) {
    Log(log, fmt::format("StatefulSet is not ready: {}. {} out of {} expected pods have been "
                         "scheduled",
                         NsName(sts), updated, expected));
    return false;
  }
  int64_t ready = IntAt(sts, {"status", "readyReplicas"});
  // Pods below the partition must be ready as well, hence replicas and not expected. A surplus
  // also fails this test.
  if (ready != replicas) {
    Log(log, fmt::format("StatefulSet is not ready: {}. {} out of {} expected pods are ready",
                         NsName(sts), ready, replicas));
    return false;
  }
  std::string current = StringAt(sts, {"status", "currentRevision"});
  std::string update = StringAt(sts, {"status", "updateRevision"});
  // A partition above 0 can leave two revisions in place, so they are compared only for a full
  // rollout.
  if (partition == 0 && current != update) {
    Log(log, fmt::format("StatefulSet is not ready: {}. currentRevision {} does not yet match "
                         "updateRevision {}",
                         NsName(sts), current, update));
    return false;
  }
  return true;
}

// Serves ReplicationControllers and a Deployment's ReplicaSet too. The kind goes into the message
// alone, and the temporary string behind c_str() lives until the call has returned.
bool ReplicaSetReady(const nlohmann::json& rs, const LogFunc& log) {
  return GenerationObserved(rs, StringAt(rs, {"kind"}, "ReplicaSet").c_str(), log);
}

bool CRDReady(const nlohmann::json& crd) {
  const nlohmann::json* conds = Find(crd, {"status", "conditions"});
  if (conds == nullptr || !conds->is_array()) return false;
  for (const auto& c : *conds) {
    std::string type = StringAt(c, {"type"});
    std::string status = StringAt(c, {"status"});
    if (type == "Established" && status == "True") return true;
    // Refused names end the wait as well, so a definition whose names clash with another's returns
    // true even when it is not Established.
    if (type == "NamesAccepted" && status == "False") return true;
  }
  return false;
}

int64_t DeploymentMaxUnavailable(const nlohmann::json& dep) {
  int64_t replicas = IntAt(dep, {"spec", "replicas"}, 1);
  if (StringAt(dep, {"spec", "strategy", "type"}, "RollingUpdate") != "RollingUpdate" ||
      replicas == 0) {
    return 0;
  }
  static const nlohmann::json kDefault = "25%";
  const nlohmann::json* surge = Find(dep, {"spec", "strategy", "rollingUpdate", "maxSurge"});
  const nlohmann::json* unavail =
      Find(dep, {"spec", "strategy", "rollingUpdate", "maxUnavailable"});
  // With 3 replicas and the defaults, 0.75 gives surge 1 and unavailable 0, so all 3 pods must be
  // ready. With 10 replicas the results are 3 and 2, so 8 are enough.
  auto s = Scaled(surge ? surge : &kDefault, replicas, true);
  auto u = Scaled(unavail ? unavail : &kDefault, replicas, false);
  if (!s || !u) return 0;  // refused by validation on a real server
  // With both at 0 a rolling update could neither add nor remove a pod. The cap below keeps the
  // caller's expected count from going negative: maxUnavailable 5 with 3 replicas gives 3.
  int64_t max_unavailable = (*s == 0 && *u == 0) ? 1 : *u;
  return std::min(max_unavailable, replicas);
}

bool DeploymentReady(const nlohmann::json& rs, const nlohmann::json& dep, const LogFunc& log) {
  if (!ReplicaSetReady(rs, log)) return false;
  if (!GenerationObserved(dep, "Deployment", log)) return false;
  // Ready pods are counted on the new ReplicaSet, so pods of an earlier one do not help.
  int64_t expected = IntAt(dep, {"spec", "replicas"}, 1) - DeploymentMaxUnavailable(dep);
  int64_t ready = IntAt(rs, {"status", "readyReplicas"});
  if (ready < expected) {
    Log(log, fmt::format("Deployment is not ready: {}. {} out of {} expected pods are ready",
                         NsName(dep), ready, expected));
    return false;
  }
  return true;
}

// The result points into replica_sets, so the caller must keep that array alive and unchanged
// while using it.
const nlohmann::json* FindNewReplicaSet(const nlohmann::json& dep,
                                        const nlohmann::json& replica_sets) {
  std::string uid = StringAt(dep, {"metadata", "uid"});
  nlohmann::json want = TemplateWithoutHash(dep);
  std::vector<const nlohmann::json*> owned;
  for (const auto& rs : replica_sets) {
    const nlohmann::json* refs = Find(rs, {"metadata", "ownerReferences"});
    if (refs == nullptr || !refs->is_array()) continue;
    bool controlled = std::any_of(refs->begin(), refs->end(), [&](const nlohmann::json& r) {
      return BoolAt(r, {"controller"}) && StringAt(r, {"uid"}) == uid;
    });
    if (controlled) owned.push_back(&rs);
  }
  // Timestamps in the API's fixed UTC form sort as text in time order. The name breaks ties within
  // one second, so the choice does not depend on the list's order.
  std::stable_sort(owned.begin(), owned.end(),
                   [](const nlohmann::json* a, const nlohmann::json* b) {
                     std::string ta = StringAt(*a, {"metadata", "creationTimestamp"});
                     std::string tb = StringAt(*b, {"metadata", "creationTimestamp"});
                     if (ta != tb) return ta < tb;
                     return StringAt(*a, {"metadata", "name"}) < StringAt(*b, {"metadata", "name"});
                   });
  for (const nlohmann::json* rs : owned) {
    if (TemplateWithoutHash(*rs) == want) return rs;
  }
  return nullptr;
}

Result<bool> ReadyChecker::PodsReady(const nlohmann::json& owner, const std::string& ns) {
  const nlohmann::json* sel = Find(owner, {"spec", "selector"});
  nlohmann::json selector = sel == nullptr ? nlohmann::json() : *sel;
  // A ReplicationController's selector is a plain map.
  if (selector.is_object() && !selector.contains("matchLabels") &&
      !selector.contains("matchExpressions")) {
    // For example {"app":"web"} becomes {"matchLabels":{"app":"web"}}, the form FromJSON reads.
    selector = {{"matchLabels", selector}};
  }
  ZARN_ASSIGN_OR_RETURN(LabelSelector ls, LabelSelector::FromJSON(selector));
  // With no pods to wait for the owner passes, whereas the Deployment branch of IsReady answers
  // false to such a selector.
  if (ls.MatchesNothing()) return true;
  ZARN_ASSIGN_OR_RETURN(
      nlohmann::json pods,
      client_.List("v1", "Pod", {.namespace_name = ns, .label_selector = ls.String()}));
  // An empty list passes. The loop stops at the first pod that is not ready, so the log names one
  // pod per call.
  for (const auto& pod : pods) {
    if (!PodReady(pod, options_.log)) return false;
  }
  return true;
}

Result<bool> ReadyChecker::IsReady(const ObjectRef& ref) {
  const std::string& kind = ref.kind;
  static const char* kChecked[] = {"Pod",         "Job",
                                   "Deployment",  "PersistentVolumeClaim",
                                   "Service",     "DaemonSet",
                                   "StatefulSet", "ReplicationController",
                                   "ReplicaSet",  "CustomResourceDefinition"};
  // Other kinds pass without a request, whether or not the object exists. A kind given a rule
  // below must be listed here too, or the rule is not reached.
  if (std::none_of(std::begin(kChecked), std::end(kChecked),
                   [&](const char* k) { return kind == k; })) {
    return true;
  }
  // Tested ahead of Get, so a Job that is not waited for costs no request and its failure does not
  // surface.
  if (kind == "Job" && !options_.wait_for_jobs) return true;
  ZARN_ASSIGN_OR_RETURN(nlohmann::json obj, client_.Get(ref));
  const LogFunc& log = options_.log;
  std::string ns = StringAt(obj, {"metadata", "namespace"});
  if (kind == "Pod") return PodReady(obj, log);
  if (kind == "Job") return JobReady(obj, log);
  if (kind == "PersistentVolumeClaim") return VolumeReady(obj, log);
  if (kind == "Service") return ServiceReady(obj, log);
  if (kind == "DaemonSet") return DaemonSetReady(obj, log);
  if (kind == "StatefulSet") return StatefulSetReady(obj, log);
  if (kind == "CustomResourceDefinition") return CRDReady(obj);
  if (kind == "ReplicaSet" || kind == "ReplicationController") {
    if (!ReplicaSetReady(obj, log)) return false;
    return PodsReady(obj, ns);
  }
  // Deployment
  if (BoolAt(obj, {"spec", "paused"})) return options_.paused_as_ready;
  const nlohmann::json* sel = Find(obj, {"spec", "selector"});
  ZARN_ASSIGN_OR_RETURN(LabelSelector ls,
                        LabelSelector::FromJSON(sel == nullptr ? nlohmann::json() : *sel));
  if (ls.MatchesNothing()) return false;
  ZARN_ASSIGN_OR_RETURN(
      nlohmann::json sets,
      client_.List("apps/v1", "ReplicaSet", {.namespace_name = ns, .label_selector = ls.String()}));
  // rs points into sets, which has to stay in scope until DeploymentReady returns.
  const nlohmann::json* rs = FindNewReplicaSet(obj, sets);
  if (rs == nullptr) {
    Log(log, fmt::format("Deployment is not ready: {}. no new ReplicaSet yet", NsName(obj)));
    return false;
  }
  return DeploymentReady(*rs, obj, log);
}

}  // namespace zarn::kube
