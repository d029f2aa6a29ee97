#pragma once

// Readiness of deployed objects, by the rules Helm 3's --wait applies: Pods need the Ready
// condition; Deployments their newest ReplicaSet with enough ready pods (paused counts as ready);
// StatefulSets, DaemonSets, ReplicaSets their rolled-out counts; PVCs Bound; Services an IP;
// Jobs (only when asked) their completions; CRDs Established. Everything else is ready.
//
// The rules are pure functions over the objects as the server returns them (absent fields read as
// the server's defaults); ReadyChecker fetches what they need.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/kube/client.h"

namespace zarn::kube {

using LogFunc = std::function<void(std::string_view line)>;

// Each rule logs why an object is not ready through `log` (may be empty).
bool PodReady(const nlohmann::json& pod, const LogFunc& log = {});
// An error (`job is failed: ns/name`) once failures exceed spec.backoffLimit (default 6).
[[nodiscard]] Result<bool> JobReady(const nlohmann::json& job, const LogFunc& log = {});
bool ServiceReady(const nlohmann::json& service, const LogFunc& log = {});
bool VolumeReady(const nlohmann::json& claim, const LogFunc& log = {});
bool DaemonSetReady(const nlohmann::json& ds, const LogFunc& log = {});
bool StatefulSetReady(const nlohmann::json& sts, const LogFunc& log = {});
bool ReplicaSetReady(const nlohmann::json& rs, const LogFunc& log = {});  // generation only
bool CRDReady(const nlohmann::json& crd);
// The Deployment's rules given its new ReplicaSet.
bool DeploymentReady(const nlohmann::json& rs, const nlohmann::json& dep, const LogFunc& log = {});
// How many pods a rolling update may take down: 0 unless RollingUpdate with replicas > 0;
// percentages of replicas (maxSurge rounded up, maxUnavailable down); 1 when both give 0.
int64_t DeploymentMaxUnavailable(const nlohmann::json& dep);
// The Deployment's new ReplicaSet among `replica_sets`: controlled by it (ownerReference with
// controller=true and its uid), pod template equal to the Deployment's apart from the
// pod-template-hash label, the oldest of those. Null when there is none.
const nlohmann::json* FindNewReplicaSet(const nlohmann::json& dep,
                                        const nlohmann::json& replica_sets);

struct ReadyOptions {
  bool wait_for_jobs = false;
  bool paused_as_ready = true;
  LogFunc log;
};

class ReadyChecker {
 public:
  ReadyChecker(Client& client, ReadyOptions options)
      : client_(client), options_(std::move(options)) {}

  // Reads the object (and for Deployments and ReplicaSets their ReplicaSets or Pods) and applies
  // its rule.
  [[nodiscard]] Result<bool> IsReady(const ObjectRef& ref);

 private:
  [[nodiscard]] Result<bool> PodsReady(const nlohmann::json& owner, const std::string& ns);

  Client& client_;
  ReadyOptions options_;
};

}  // namespace zarn::kube
