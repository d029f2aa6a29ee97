"""The resource types the emulator serves: built-in groups plus the custom resources of created
CustomResourceDefinitions, with the discovery and OpenAPI documents kubectl reads."""

import threading

ALL_VERBS = ["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"]
SUB_VERBS = ["get", "patch", "update"]

# group, version, plural, singular, kind, namespaced, short names, categories, subresources
_BUILTIN = [
    ("", "v1", "namespaces", "namespace", "Namespace", False, ["ns"], [], ["status", "finalize"]),
    ("", "v1", "configmaps", "configmap", "ConfigMap", True, ["cm"], [], []),
    ("", "v1", "secrets", "secret", "Secret", True, [], [], []),
    ("", "v1", "services", "service", "Service", True, ["svc"], ["all"], ["status"]),
    ("", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", True, ["sa"], [], []),
    ("", "v1", "pods", "pod", "Pod", True, ["po"], ["all"], ["status"]),
    ("", "v1", "persistentvolumeclaims", "persistentvolumeclaim", "PersistentVolumeClaim", True,
     ["pvc"], [], ["status"]),
    ("", "v1", "persistentvolumes", "persistentvolume", "PersistentVolume", False, ["pv"], [],
     ["status"]),
    ("", "v1", "endpoints", "endpoints", "Endpoints", True, ["ep"], [], []),
    ("", "v1", "events", "event", "Event", True, ["ev"], [], []),
    ("", "v1", "limitranges", "limitrange", "LimitRange", True, ["limits"], [], []),
    ("", "v1", "resourcequotas", "resourcequota", "ResourceQuota", True, ["quota"], [],
     ["status"]),
    ("", "v1", "replicationcontrollers", "replicationcontroller", "ReplicationController", True,
     ["rc"], ["all"], ["status"]),
    ("", "v1", "nodes", "node", "Node", False, ["no"], [], ["status"]),
    ("apps", "v1", "deployments", "deployment", "Deployment", True, ["deploy"], ["all"],
     ["status", "scale"]),
    ("apps", "v1", "statefulsets", "statefulset", "StatefulSet", True, ["sts"], ["all"],
     ["status", "scale"]),
    ("apps", "v1", "daemonsets", "daemonset", "DaemonSet", True, ["ds"], ["all"], ["status"]),
    ("apps", "v1", "replicasets", "replicaset", "ReplicaSet", True, ["rs"], ["all"],
     ["status", "scale"]),
    ("apps", "v1", "controllerrevisions", "controllerrevision", "ControllerRevision", True, [], [],
     []),
    ("batch", "v1", "jobs", "job", "Job", True, [], ["all"], ["status"]),
    ("batch", "v1", "cronjobs", "cronjob", "CronJob", True, ["cj"], ["all"], ["status"]),
    ("networking.k8s.io", "v1", "ingresses", "ingress", "Ingress", True, ["ing"], [], ["status"]),
    ("networking.k8s.io", "v1", "ingressclasses", "ingressclass", "IngressClass", False, [], [],
     []),
    ("networking.k8s.io", "v1", "networkpolicies", "networkpolicy", "NetworkPolicy", True,
     ["netpol"], [], []),
    ("rbac.authorization.k8s.io", "v1", "roles", "role", "Role", True, [], [], []),
    ("rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", True, [], [],
     []),
    ("rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", False, [], [],
     []),
    ("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "clusterrolebinding",
     "ClusterRoleBinding", False, [], [], []),
    ("policy", "v1", "poddisruptionbudgets", "poddisruptionbudget", "PodDisruptionBudget", True,
     ["pdb"], [], ["status"]),
    ("autoscaling", "v2", "horizontalpodautoscalers", "horizontalpodautoscaler",
     "HorizontalPodAutoscaler", True, ["hpa"], ["all"], ["status"]),
    ("autoscaling", "v1", "horizontalpodautoscalers", "horizontalpodautoscaler",
     "HorizontalPodAutoscaler", True, ["hpa"], ["all"], ["status"]),
    ("apiextensions.k8s.io", "v1", "customresourcedefinitions", "customresourcedefinition",
     "CustomResourceDefinition", False, ["crd", "crds"], ["api-extensions"], ["status"]),
    ("storage.k8s.io", "v1", "storageclasses", "storageclass", "StorageClass", False, ["sc"], [],
     []),
    ("storage.k8s.io", "v1", "csidrivers", "csidriver", "CSIDriver", False, [], [], []),
    ("coordination.k8s.io", "v1", "leases", "lease", "Lease", True, [], [], []),
]

# Kinds whose spec changes bump metadata.generation (custom resources always do).
_GENERATION_KINDS = {
    "Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job", "CronJob", "Ingress",
    "NetworkPolicy", "PodDisruptionBudget", "HorizontalPodAutoscaler", "CustomResourceDefinition",
    "ReplicationController", "IngressClass",
}

# DELETE of these answers with the deleted object instead of a Status.
_DELETE_RETURNS_OBJECT = {"Pod", "PersistentVolumeClaim", "ServiceAccount", "ResourceQuota"}


class Resource:
    def __init__(self, group, version, plural, singular, kind, namespaced, short_names=(),
                 categories=(), subresources=(), custom=False):
        self.group = group
        self.version = version
        self.plural = plural
        self.singular = singular
        self.kind = kind
        self.namespaced = namespaced
        self.short_names = list(short_names)
        self.categories = list(categories)
        self.subresources = list(subresources)
        self.custom = custom
        self.generation = custom or kind in _GENERATION_KINDS
        self.delete_returns_object = kind in _DELETE_RETURNS_OBJECT

    @property
    def api_version(self):
        return f"{self.group}/{self.version}" if self.group else self.version

    @property
    def group_resource(self):
        """The name errors use: plural, then .group for named groups."""
        return f"{self.plural}.{self.group}" if self.group else self.plural

    @property
    def group_kind(self):
        return f"{self.kind}.{self.group}" if self.group else self.kind

    @property
    def storage_key(self):
        """Objects are stored once per group and plural, whichever version is asked for."""
        return (self.group, self.plural)

    def has_status(self):
        return "status" in self.subresources


class Catalog:
    """Thread-safe: custom resources come and go with their definitions."""

    def __init__(self):
        self._lock = threading.Lock()
        self._builtin = [Resource(*row) for row in _BUILTIN]
        self._custom = {}  # CRD name -> [Resource]

    def reset(self):
        with self._lock:
            self._custom = {}

    def resources(self):
        with self._lock:
            out = list(self._builtin)
            for rs in self._custom.values():
                out.extend(rs)
            return out

    def find(self, group, version, plural):
        for r in self.resources():
            if r.group == group and r.version == version and r.plural == plural:
                return r
        return None

    def find_kind(self, group, version, kind):
        for r in self.resources():
            if r.group == group and r.version == version and r.kind == kind:
                return r
        return None

    def group_versions(self):
        """[(group, [versions most preferred first])] in a stable order, core first."""
        order = []
        seen = {}
        for r in self.resources():
            if r.group not in seen:
                seen[r.group] = []
                order.append(r.group)
            if r.version not in seen[r.group]:
                seen[r.group].append(r.version)
        return [(g, seen[g]) for g in order]

    def set_crd(self, crd):
        """Serves (or stops serving, when crd is None) the versions of a definition."""
        name = crd["metadata"]["name"]
        spec = crd.get("spec") or {}
        names = spec.get("names") or {}
        out = []
        for v in spec.get("versions") or []:
            if not v.get("served", True):
                continue
            subs = []
            if (v.get("subresources") or spec.get("subresources") or {}).get("status") is not None:
                subs.append("status")
            if (v.get("subresources") or spec.get("subresources") or {}).get("scale") is not None:
                subs.append("scale")
            out.append(Resource(spec.get("group", ""), v.get("name", ""), names.get("plural", ""),
                                names.get("singular") or names.get("kind", "").lower(),
                                names.get("kind", ""), spec.get("scope") != "Cluster",
                                names.get("shortNames") or [], names.get("categories") or [], subs,
                                custom=True))
        # The storage version first, so that it is the preferred one.
        out.sort(key=lambda r: 0 if _is_storage(spec, r.version) else 1)
        with self._lock:
            self._custom[name] = out

    def drop_crd(self, name):
        with self._lock:
            return self._custom.pop(name, [])


def _is_storage(spec, version):
    for v in spec.get("versions") or []:
        if v.get("name") == version:
            return bool(v.get("storage"))
    return False


AGGREGATED_TYPE = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList"


def wants_aggregated(accept):
    """True when the Accept list names the v2 aggregated discovery document."""
    for part in (accept or "").split(","):
        params = {}
        for p in part.split(";")[1:]:
            if "=" in p:
                k, v = p.split("=", 1)
                params[k.strip()] = v.strip()
        if (params.get("g") == "apidiscovery.k8s.io" and params.get("v") == "v2"
                and params.get("as") == "APIGroupDiscoveryList"):
            return True
    return False


def _legacy_resource(r):
    out = [{"name": r.plural, "singularName": r.singular, "namespaced": r.namespaced,
            "kind": r.kind, "verbs": ALL_VERBS}]
    if r.short_names:
        out[0]["shortNames"] = r.short_names
    if r.categories:
        out[0]["categories"] = r.categories
    for s in r.subresources:
        entry = {"name": f"{r.plural}/{s}", "singularName": "", "namespaced": r.namespaced,
                 "kind": r.kind, "verbs": SUB_VERBS}
        if s == "scale":
            entry.update(group="autoscaling", version="v1", kind="Scale")
        if s == "finalize":
            entry["verbs"] = ["update"]
        out.append(entry)
    return out


def resource_list(catalog, group, version):
    rs = [r for r in catalog.resources() if r.group == group and r.version == version]
    if not rs:
        return None
    resources = []
    for r in rs:
        resources.extend(_legacy_resource(r))
    gv = f"{group}/{version}" if group else version
    return {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv,
            "resources": resources}


def api_versions():
    return {"kind": "APIVersions", "versions": ["v1"],
            "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                            "serverAddress": "127.0.0.1:6443"}]}


def _group_doc(group, versions):
    vs = [{"groupVersion": f"{group}/{v}", "version": v} for v in versions]
    return {"name": group, "versions": vs, "preferredVersion": vs[0]}


def api_group_list(catalog):
    return {"kind": "APIGroupList", "apiVersion": "v1",
            "groups": [_group_doc(g, vs) for g, vs in catalog.group_versions() if g]}


def api_group(catalog, group):
    for g, vs in catalog.group_versions():
        if g == group and g:
            doc = _group_doc(g, vs)
            doc.update(kind="APIGroup", apiVersion="v1")
            return doc
    return None


def aggregated(catalog, core):
    """The v2 aggregated document of /api (core=True) or /apis."""
    items = []
    for g, vs in catalog.group_versions():
        if (g == "") != core:
            continue
        versions = []
        for v in vs:
            resources = []
            for r in catalog.resources():
                if r.group != g or r.version != v:
                    continue
                entry = {"resource": r.plural, "singularResource": r.singular,
                         "scope": "Namespaced" if r.namespaced else "Cluster",
                         "responseKind": {"group": "", "version": "", "kind": r.kind},
                         "verbs": ALL_VERBS}
                if r.short_names:
                    entry["shortNames"] = r.short_names
                if r.categories:
                    entry["categories"] = r.categories
                subs = []
                for s in r.subresources:
                    kind = {"group": "", "version": "", "kind": r.kind}
                    if s == "scale":
                        kind = {"group": "autoscaling", "version": "v1", "kind": "Scale"}
                    subs.append({"subresource": s, "responseKind": kind,
                                 "verbs": ["update"] if s == "finalize" else SUB_VERBS})
                if subs:
                    entry["subresources"] = subs
                resources.append(entry)
            versions.append({"version": v, "freshness": "Current", "resources": resources})
        items.append({"metadata": {"name": g, "creationTimestamp": None}, "versions": versions})
    return {"kind": "APIGroupDiscoveryList", "apiVersion": "apidiscovery.k8s.io/v2",
            "metadata": {}, "items": items}


OPENAPI_HASH = "0123456789ABCDEF"


def openapi_index(catalog):
    paths = {}
    for g, vs in catalog.group_versions():
        for v in vs:
            p = f"api/{v}" if not g else f"apis/{g}/{v}"
            paths[p] = {"serverRelativeURL": f"/openapi/v3/{p}?hash={OPENAPI_HASH}"}
    return {"paths": paths}


def openapi_document(catalog, rel):
    """The per group-version document: one PATCH operation per kind that takes fieldValidation,
    which is what tells kubectl that the server validates and it need not."""
    parts = rel.strip("/").split("/")
    if parts[:1] == ["api"] and len(parts) == 2:
        group, version = "", parts[1]
    elif parts[:1] == ["apis"] and len(parts) == 3:
        group, version = parts[1], parts[2]
    else:
        return None
    rs = [r for r in catalog.resources() if r.group == group and r.version == version]
    if not rs:
        return None
    prefix = f"/api/{version}" if not group else f"/apis/{group}/{version}"
    params = [{"name": n, "in": "query", "schema": {"type": "string"}}
              for n in ("dryRun", "fieldManager", "fieldValidation", "force")]
    paths = {}
    for r in rs:
        p = (f"{prefix}/namespaces/{{namespace}}/{r.plural}/{{name}}" if r.namespaced
             else f"{prefix}/{r.plural}/{{name}}")
        paths[p] = {"patch": {
            "x-kubernetes-group-version-kind": {"group": group, "version": version,
                                                "kind": r.kind},
            "x-kubernetes-action": "patch", "parameters": params,
            "responses": {"200": {"description": "OK"}}}}
    return {"openapi": "3.0.0", "info": {"title": "Kubernetes", "version": "v1.32.0"},
            "paths": paths, "components": {"schemas": {}}}
