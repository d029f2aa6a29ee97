/*
 * Checks the readiness rules for Kubernetes objects, feeding literal JSON to one rule function per
 * kind. Most tests hand RunTable a list of named objects and a lambda that wraps the rule, and it
 * compares the rule's answer with the expected one. Deployments are covered in steps instead:
 * first the allowance for unavailable pods, then the readiness check that depends on it, then the
 * choice of the ReplicaSet that belongs to the current template.
 */
#include "platform/kube/ready.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::kube {
namespace {

using nlohmann::json;

json J(const char* text) { return json::parse(text); }

struct Case {
  std::string name;
  json object;
  bool want;
};

// Uses EXPECT, so one wrong row doesn't hide the others, and the trace puts the row's name into
// the failure message.
void RunTable(const std::vector<Case>& cases, const std::function<bool(const json&)>& rule) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule(c.object), c.want);
  }
}

TEST(ReadyTest, PodsClaimsServicesAndCRDs) {
  // The condition of type Ready decides. A true PodScheduled beside a false Ready doesn't make the
  // pod ready, and a missing status reads as not ready.
  RunTable(
      {{"ready condition", J(R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})"),
        true},
       {"ready false",
        J(R"({"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"PodScheduled","status":"True"}]}})"),
        false},
       {"no status", J("{}"), false}},
      [](const json& o) { return PodReady(o); });
  RunTable({{"bound", J(R"({"status":{"phase":"Bound"}})"), true},
            {"pending", J(R"({"status":{"phase":"Pending"}})"), false}},
           [](const json& o) { return VolumeReady(o); });
  // A service needs some clusterIP, and the headless value "None" counts as one. ExternalName is
  // exempt. A LoadBalancer with a clusterIP still waits until it has an ingress entry or external
  // IPs.
  RunTable(
      {{"cluster IP", J(R"({"spec":{"clusterIP":"10.0.0.3"}})"), true},
       {"headless", J(R"({"spec":{"clusterIP":"None"}})"), true},
       {"no IP yet", J(R"({"spec":{"type":"NodePort"}})"), false},
       {"external name", J(R"({"spec":{"type":"ExternalName"}})"), true},
       {"load balancer without ingress",
        J(R"({"spec":{"type":"LoadBalancer","clusterIP":"10.0.0.3"},"status":{"loadBalancer":{}}})"),
        false},
       {"load balancer with ingress",
        J(R"({"spec":{"type":"LoadBalancer","clusterIP":"10.0.0.3"},"status":{"loadBalancer":{"ingress":[{"ip":"1.2.3.4"}]}}})"),
        true},
       {"load balancer with external IPs",
        J(R"({"spec":{"type":"LoadBalancer","clusterIP":"10.0.0.3","externalIPs":["1.2.3.4"]}})"),
        true}},
      [](const json& o) { return ServiceReady(o); });
  // Refused names count as ready: NamesAccepted being False is a final answer, so waiting for
  // Established would not end.
  RunTable({{"established",
             J(R"({"status":{"conditions":[{"type":"Established","status":"True"}]}})"), true},
            {"names not accepted",
             J(R"({"status":{"conditions":[{"type":"NamesAccepted","status":"False"}]}})"), true},
            {"pending", J(R"({"status":{"conditions":[{"type":"Established","status":"False"}]}})"),
             false}},
           [](const json& o) { return CRDReady(o); });
}

TEST(ReadyTest, Jobs) {
  // The lambda dereferences the result unchecked, so rows here must be jobs for which JobReady
  // returns a value. A job past its failure limit yields an error and is tested separately below.
  // Two failures with backoffLimit 2 are still within the limit.
  RunTable({{"completed", J(R"({"spec":{"completions":2},"status":{"succeeded":2}})"), true},
            {"one of two", J(R"({"spec":{"completions":2},"status":{"succeeded":1}})"), false},
            {"no completions: conditions are not read", J(R"({"status":{}})"), true},
            {"failures up to the limit", J(R"({"spec":{"backoffLimit":2},"status":{"failed":2}})"),
             true}},
           [](const json& o) { return *JobReady(o); });
  std::vector<std::string> lines;
  // With no backoffLimit given, seven failures are too many. The result is an error, not false, so
  // a waiting caller can stop, and the same message goes to the log callback with a capital
  // letter.
  auto failed = JobReady(J(R"({"metadata":{"namespace":"ns","name":"j"},"status":{"failed":7}})"),
                         [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "job is failed: ns/j");
  EXPECT_EQ(lines, std::vector<std::string>{"Job is failed: ns/j"});
}

TEST(ReadyTest, StatefulSetsAndDaemonSets) {
  // With a partition, replicas minus partition pods must be updated. For 3 replicas, partition 2
  // needs 1 and the row has 1, so it passes although the revisions differ; partition 1 needs 2, so
  // the same count of 1 fails. Without a partition the current and update revisions must agree as
  // well.
  RunTable(
      {{"rolled out",
        J(R"({"metadata":{"generation":2},"spec":{"replicas":3},"status":{"observedGeneration":2,"updatedReplicas":3,"readyReplicas":3,"currentRevision":"r2","updateRevision":"r2"}})"),
        true},
       {"stale generation",
        J(R"({"metadata":{"generation":3},"spec":{"replicas":3},"status":{"observedGeneration":2,"updatedReplicas":3,"readyReplicas":3}})"),
        false},
       {"one not ready",
        J(R"({"metadata":{"generation":2},"spec":{"replicas":3},"status":{"observedGeneration":2,"updatedReplicas":3,"readyReplicas":2,"currentRevision":"r2","updateRevision":"r2"}})"),
        false},
       {"revisions differ",
        J(R"({"metadata":{"generation":2},"spec":{"replicas":3},"status":{"observedGeneration":2,"updatedReplicas":3,"readyReplicas":3,"currentRevision":"r1","updateRevision":"r2"}})"),
        false},
       {"partitioned: revisions not compared",
        J(R"({"metadata":{"generation":2},"spec":{"replicas":3,"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"partition":2}}},"status":{"observedGeneration":2,"updatedReplicas":1,"readyReplicas":3,"currentRevision":"r1","updateRevision":"r2"}})"),
        true},
       {"partitioned, below",
        J(R"({"metadata":{"generation":2},"spec":{"replicas":3,"updateStrategy":{"rollingUpdate":{"partition":1}}},"status":{"observedGeneration":2,"updatedReplicas":1,"readyReplicas":3}})"),
        false},
       {"replicas default to 1", J(R"({"status":{"updatedReplicas":1,"readyReplicas":1}})"), true},
       {"OnDelete skips counts",
        J(R"({"spec":{"replicas":3,"updateStrategy":{"type":"OnDelete"}}})"), true}},
      [](const json& o) { return StatefulSetReady(o); });
  // Ready pods must reach desired minus maxUnavailable. With 4 desired and the default of 1, 3
  // ready pass and 2 fail. With "30%", 1.2 rounds up to 2, so 2 ready are enough. The allowance
  // covers readiness only: 3 of 4 updated fails even with 4 ready.
  RunTable(
      {{"all ready",
        J(R"({"status":{"desiredNumberScheduled":4,"updatedNumberScheduled":4,"numberReady":4}})"),
        true},
       {"default maxUnavailable 1",
        J(R"({"status":{"desiredNumberScheduled":4,"updatedNumberScheduled":4,"numberReady":3}})"),
        true},
       {"two down",
        J(R"({"status":{"desiredNumberScheduled":4,"updatedNumberScheduled":4,"numberReady":2}})"),
        false},
       {"percent rounds up",
        J(R"({"spec":{"updateStrategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":"30%"}}},"status":{"desiredNumberScheduled":4,"updatedNumberScheduled":4,"numberReady":2}})"),
        true},
       {"not all updated",
        J(R"({"status":{"desiredNumberScheduled":4,"updatedNumberScheduled":3,"numberReady":4}})"),
        false},
       {"OnDelete",
        J(R"({"spec":{"updateStrategy":{"type":"OnDelete"}},"status":{"desiredNumberScheduled":4}})"),
        true}},
      [](const json& o) { return DaemonSetReady(o); });
}

TEST(ReadyTest, DeploymentMaxUnavailableAndReplicaCounts) {
  struct MU {
    const char* spec;
    int64_t want;
  };
  // Percentages round down here, unlike for DaemonSets: 55% of 10 is 5.5 and gives 5. An absolute
  // value is capped at the replica count, so 5 of 2 becomes 2. When surge and unavailable are both
  // 0 the result is raised to 1, since a rollout could otherwise not move.
  std::vector<MU> mus = {
      {R"({"replicas":4})", 1},  // 25% of 4, rounded down
      {R"({"replicas":3})", 0},  // 25% of 3 rounds down to 0, surge 1
      {R"({"replicas":0})", 0},
      {R"({"replicas":3,"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":0,"maxUnavailable":0}}})",
       1},
      {R"({"replicas":10,"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxSurge":1,"maxUnavailable":"55%"}}})",
       5},
      {R"({"replicas":2,"strategy":{"type":"RollingUpdate","rollingUpdate":{"maxUnavailable":5}}})",
       2},
      {R"({"replicas":4,"strategy":{"type":"Recreate"}})", 0},
  };
  for (const MU& m : mus) {
    SCOPED_TRACE(m.spec);
    EXPECT_EQ(DeploymentMaxUnavailable(json{{"spec", J(m.spec)}}), m.want);
  }
  // Four replicas with the default 25% allow one unavailable pod, so the ReplicaSet needs at least
  // 3 ready: 3 passes and 2, set next, fails.
  json dep =
      J(R"({"metadata":{"generation":2},"spec":{"replicas":4},"status":{"observedGeneration":2}})");
  json rs =
      J(R"({"metadata":{"generation":1},"status":{"observedGeneration":1,"readyReplicas":3}})");
  EXPECT_TRUE(DeploymentReady(rs, dep));
  rs["status"]["readyReplicas"] = 2;
  EXPECT_FALSE(DeploymentReady(rs, dep));
  // Ready pods are now at the full 4, so the two failures that follow can come only from a
  // generation not yet observed, first the deployment's and then the ReplicaSet's.
  rs["status"]["readyReplicas"] = 4;
  dep["status"]["observedGeneration"] = 1;
  EXPECT_FALSE(DeploymentReady(rs, dep));
  dep["status"]["observedGeneration"] = 2;
  rs["metadata"]["generation"] = 2;
  EXPECT_FALSE(DeploymentReady(rs, dep));
}

TEST(ReadyTest, NewReplicaSetIsTheOldestOwnedWithTheSameTemplate) {
  // The deployment's template has no pod-template-hash label, while the ReplicaSets built below
  // do. A match therefore depends on that label being left out of the comparison.
  json dep = J(
      R"({"metadata":{"uid":"d1"},"spec":{"template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"c","image":"v2"}]}}}})");
  auto rs = [](const char* name, const char* uid, bool controller, const char* ts,
               const char* image) {
    // In these initialiser lists the extra pair of braces around the owner reference and the
    // container makes a one-element array; without it the value would be a plain object.
    return json{{"metadata",
                 {{"name", name},
                  {"creationTimestamp", ts},
                  {"ownerReferences", {{{"uid", uid}, {"controller", controller}}}}}},
                {"spec",
                 {{"template",
                   {{"metadata", {{"labels", {{"app", "web"}, {"pod-template-hash", "h"}}}}},
                    {"spec", {{"containers", {{{"name", "c"}, {"image", image}}}}}}}}}}};
  };
  // The first three entries each fail one test: another image, another owner uid, an owner
  // reference that isn't the controller. Two candidates remain, and the later one is listed first,
  // so picking by position would return "newer" in place of "new".
  json sets = json::array({rs("old", "d1", true, "2024-01-01T00:00:00Z", "v1"),
                           rs("other-owner", "d2", true, "2024-01-01T00:00:00Z", "v2"),
                           rs("not-controller", "d1", false, "2024-01-01T00:00:00Z", "v2"),
                           rs("newer", "d1", true, "2024-01-03T00:00:00Z", "v2"),
                           rs("new", "d1", true, "2024-01-02T00:00:00Z", "v2")});
  const json* found = FindNewReplicaSet(dep, sets);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["metadata"]["name"], "new");
  // No ReplicaSet carries image v3, so the result is null and not the nearest or latest one.
  dep["spec"]["template"]["spec"]["containers"][0]["image"] = "v3";
  EXPECT_EQ(FindNewReplicaSet(dep, sets), nullptr);
}

}  // namespace
}  // namespace zarn::kube
