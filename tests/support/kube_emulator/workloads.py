"""Server defaults of the workload kinds and the status a controller would report once they are
ready (or a Job has failed), shaped so that Helm's readiness rules and kstatus pass."""

import hashlib
import json

from datetime import datetime, timezone


def now():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def apply_defaults(kind, obj):
    spec = obj.setdefault("spec", {}) if kind in _SPEC_KINDS else obj.get("spec")
    if kind == "Namespace":
        name = obj["metadata"]["name"]
        obj["metadata"].setdefault("labels", {})["kubernetes.io/metadata.name"] = name
        spec = obj.setdefault("spec", {})
        spec.setdefault("finalizers", ["kubernetes"])
        obj.setdefault("status", {}).setdefault("phase", "Active")
    elif kind == "Deployment":
        spec.setdefault("replicas", 1)
        spec.setdefault("strategy", {"type": "RollingUpdate",
                                     "rollingUpdate": {"maxUnavailable": "25%", "maxSurge": "25%"}})
        spec.setdefault("progressDeadlineSeconds", 600)
        spec.setdefault("revisionHistoryLimit", 10)
    elif kind == "StatefulSet":
        spec.setdefault("replicas", 1)
        spec.setdefault("updateStrategy", {"type": "RollingUpdate",
                                           "rollingUpdate": {"partition": 0}})
        spec.setdefault("podManagementPolicy", "OrderedReady")
        spec.setdefault("revisionHistoryLimit", 10)
    elif kind == "DaemonSet":
        spec.setdefault("updateStrategy", {"type": "RollingUpdate",
                                           "rollingUpdate": {"maxUnavailable": 1, "maxSurge": 0}})
        spec.setdefault("revisionHistoryLimit", 10)
    elif kind == "ReplicaSet":
        spec.setdefault("replicas", 1)
    elif kind == "Job":
        spec.setdefault("backoffLimit", 6)
        if "completions" not in spec and "parallelism" not in spec:
            spec["completions"] = 1
            spec["parallelism"] = 1
        spec.setdefault("parallelism", 1)
    elif kind == "Service":
        spec.setdefault("type", "ClusterIP")
        spec.setdefault("sessionAffinity", "None")
        for p in spec.get("ports") or []:
            if isinstance(p, dict):
                p.setdefault("protocol", "TCP")
                if "port" in p:
                    p.setdefault("targetPort", p["port"])
    elif kind == "Pod":
        obj.setdefault("status", {}).setdefault("phase", "Pending")
    elif kind == "PersistentVolumeClaim":
        obj.setdefault("status", {}).setdefault("phase", "Pending")


_SPEC_KINDS = {"Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job"}


def template_hash(template):
    digest = hashlib.sha256(json.dumps(template, sort_keys=True).encode()).hexdigest()
    alphabet = "bcdfghjklmnpqrstvwxz2456789"
    n = int(digest[:16], 16)
    out = []
    for _ in range(10):
        out.append(alphabet[n % len(alphabet)])
        n //= len(alphabet)
    return "".join(out)


def ready_status(kind, obj):
    """The status of a ready object of this kind, or None when the kind has none to set."""
    spec = obj.get("spec") or {}
    gen = obj["metadata"].get("generation", 1)
    t = now()
    if kind == "Deployment":
        n = spec.get("replicas", 1)
        return {"observedGeneration": gen, "replicas": n, "updatedReplicas": n,
                "readyReplicas": n, "availableReplicas": n,
                "conditions": [
                    {"type": "Available", "status": "True", "reason": "MinimumReplicasAvailable",
                     "message": "Deployment has minimum availability.", "lastUpdateTime": t,
                     "lastTransitionTime": t},
                    {"type": "Progressing", "status": "True", "reason": "NewReplicaSetAvailable",
                     "message": f'ReplicaSet "{obj["metadata"]["name"]}-'
                                f'{template_hash(spec.get("template"))}" has successfully '
                                "progressed.", "lastUpdateTime": t, "lastTransitionTime": t}]}
    if kind == "StatefulSet":
        n = spec.get("replicas", 1)
        rev = obj["metadata"]["name"] + "-" + template_hash(spec.get("template"))
        return {"observedGeneration": gen, "replicas": n, "readyReplicas": n,
                "currentReplicas": n, "updatedReplicas": n, "availableReplicas": n,
                "currentRevision": rev, "updateRevision": rev, "collisionCount": 0}
    if kind == "DaemonSet":
        return {"observedGeneration": gen, "currentNumberScheduled": 1, "desiredNumberScheduled": 1,
                "numberAvailable": 1, "numberMisscheduled": 0, "numberReady": 1,
                "updatedNumberScheduled": 1}
    if kind in ("ReplicaSet", "ReplicationController"):
        n = spec.get("replicas", 1)
        return {"observedGeneration": gen, "replicas": n, "fullyLabeledReplicas": n,
                "readyReplicas": n, "availableReplicas": n}
    if kind == "Pod":
        conds = [{"type": c, "status": "True", "lastProbeTime": None, "lastTransitionTime": t}
                 for c in ("Initialized", "Ready", "ContainersReady", "PodScheduled")]
        return {"phase": "Running", "conditions": conds, "hostIP": "127.0.0.1",
                "podIP": "10.244.0.10", "startTime": t}
    if kind == "PersistentVolumeClaim":
        return {"phase": "Bound", "accessModes": spec.get("accessModes", ["ReadWriteOnce"]),
                "capacity": (spec.get("resources") or {}).get("requests", {})}
    if kind == "Service":
        if spec.get("type") == "LoadBalancer":
            return {"loadBalancer": {"ingress": [{"ip": "127.0.0.1"}]}}
        return {"loadBalancer": {}}
    if kind == "Job":
        n = spec.get("completions") or 1
        return {"startTime": t, "completionTime": t, "succeeded": n, "ready": 0,
                "conditions": [
                    {"type": "SuccessCriteriaMet", "status": "True", "reason": "CompletionsReached",
                     "message": "Reached expected number of succeeded pods",
                     "lastProbeTime": t, "lastTransitionTime": t},
                    {"type": "Complete", "status": "True", "reason": "CompletionsReached",
                     "message": "Reached expected number of succeeded pods",
                     "lastProbeTime": t, "lastTransitionTime": t}]}
    return None


def failed_job_status(obj):
    spec = obj.get("spec") or {}
    t = now()
    limit = spec.get("backoffLimit", 6)
    msg = "Job has reached the specified backoff limit"
    return {"startTime": t, "failed": limit + 1, "ready": 0,
            "conditions": [
                {"type": "FailureTarget", "status": "True", "reason": "BackoffLimitExceeded",
                 "message": msg, "lastProbeTime": t, "lastTransitionTime": t},
                {"type": "Failed", "status": "True", "reason": "BackoffLimitExceeded",
                 "message": msg, "lastProbeTime": t, "lastTransitionTime": t}]}


def owned_replica_set(deploy):
    """The ReplicaSet a Deployment controller would make for the current template."""
    spec = deploy.get("spec") or {}
    template = json.loads(json.dumps(spec.get("template") or {}))
    h = template_hash(template)
    meta = template.setdefault("metadata", {})
    labels = dict(meta.get("labels") or {})
    labels["pod-template-hash"] = h
    meta["labels"] = labels
    selector = json.loads(json.dumps(spec.get("selector") or {}))
    selector.setdefault("matchLabels", {})["pod-template-hash"] = h
    dm = deploy["metadata"]
    n = spec.get("replicas", 1)
    return {"apiVersion": "apps/v1", "kind": "ReplicaSet",
            "metadata": {"name": f"{dm['name']}-{h}", "namespace": dm.get("namespace"),
                         "labels": labels,
                         "annotations": {"deployment.kubernetes.io/revision": "1"},
                         "ownerReferences": [{"apiVersion": "apps/v1", "kind": "Deployment",
                                              "name": dm["name"], "uid": dm["uid"],
                                              "controller": True, "blockOwnerDeletion": True}]},
            "spec": {"replicas": n, "selector": selector, "template": template}}
