"""Table answers for kubectl's human-readable output: a Name column, a few columns for common
kinds, and Age, with each row's object as partial metadata (or whole, or none)."""

from datetime import datetime, timezone

TABLE_TYPE = "application/json;as=Table;v=v1;g=meta.k8s.io"


def wants_table(accept):
    for part in (accept or "").split(","):
        params = dict(p.strip().split("=", 1) for p in part.split(";")[1:] if "=" in p)
        if params.get("as") == "Table" and params.get("g") == "meta.k8s.io" and \
                params.get("v") in ("v1", "v1beta1"):
            return True
    return False


def human_duration(seconds):
    """Ages as kubectl shows them: 45s, 3m20s, 17m, 5h3m, 30h, 3d4h, 45d, 2y30d."""
    s = int(seconds)
    if s < -1:
        return "<invalid>"
    if s < 0:
        return "0s"
    if s < 120:
        return f"{s}s"
    m = s // 60
    if m < 10:
        return f"{m}m{s % 60}s" if s % 60 else f"{m}m"
    if m < 180:
        return f"{m}m"
    h = s // 3600
    if h < 8:
        return f"{h}h{m % 60}m" if m % 60 else f"{h}h"
    if h < 48:
        return f"{h}h"
    if h < 192:
        return f"{h // 24}d{h % 24}h" if h % 24 else f"{h // 24}d"
    if h < 24 * 365 * 2:
        return f"{h // 24}d"
    y = h // (24 * 365)
    if y < 8:
        d = (h // 24) % 365
        return f"{y}y{d}d" if d else f"{y}y"
    return f"{y}y"


def _age(obj):
    ts = (obj.get("metadata") or {}).get("creationTimestamp")
    if not ts:
        return "<unknown>"
    created = datetime.strptime(ts, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    return human_duration((datetime.now(timezone.utc) - created).total_seconds())


def _ports(spec):
    out = []
    for p in spec.get("ports") or []:
        text = f"{p.get('port')}"
        if p.get("nodePort"):
            text += f":{p['nodePort']}"
        out.append(f"{text}/{p.get('protocol', 'TCP')}")
    return ",".join(out) or "<none>"


def _pod_ready(obj):
    statuses = (obj.get("status") or {}).get("containerStatuses") or []
    total = len((obj.get("spec") or {}).get("containers") or [])
    return f"{sum(1 for s in statuses if s.get('ready'))}/{total}"


# kind -> [(column name, type, cell function)]
_COLUMNS = {
    "ConfigMap": [("Data", "integer",
                   lambda o: len(o.get("data") or {}) + len(o.get("binaryData") or {}))],
    "Secret": [("Type", "string", lambda o: o.get("type", "Opaque")),
               ("Data", "integer", lambda o: len(o.get("data") or {}))],
    "Namespace": [("Status", "string", lambda o: (o.get("status") or {}).get("phase", ""))],
    "Deployment": [
        ("Ready", "string", lambda o: f"{(o.get('status') or {}).get('readyReplicas', 0)}/"
                                      f"{(o.get('spec') or {}).get('replicas', 1)}"),
        ("Up-to-date", "integer", lambda o: (o.get("status") or {}).get("updatedReplicas", 0)),
        ("Available", "integer", lambda o: (o.get("status") or {}).get("availableReplicas", 0))],
    "Pod": [("Ready", "string", _pod_ready),
            ("Status", "string", lambda o: (o.get("status") or {}).get("phase", "")),
            ("Restarts", "string", lambda o: "0")],
    "Service": [
        ("Type", "string", lambda o: (o.get("spec") or {}).get("type", "ClusterIP")),
        ("Cluster-IP", "string", lambda o: (o.get("spec") or {}).get("clusterIP", "<none>")),
        ("External-IP", "string", lambda o: ",".join(
            i.get("ip") or i.get("hostname", "") for i in
            ((o.get("status") or {}).get("loadBalancer") or {}).get("ingress") or [])
            or "<none>"),
        ("Port(s)", "string", lambda o: _ports(o.get("spec") or {}))],
}


def table(res, objects, list_meta, include):
    cols = _COLUMNS.get(res.kind, []) if not res.custom else []
    defs = [{"name": "Name", "type": "string", "format": "name",
             "description": "Name must be unique within a namespace.", "priority": 0}]
    defs += [{"name": n, "type": t, "format": "", "description": "", "priority": 0}
             for n, t, _ in cols]
    defs.append({"name": "Age", "type": "string", "format": "",
                 "description": "CreationTimestamp is a timestamp representing the server time "
                                "when this object was created.", "priority": 0})
    rows = []
    for obj in objects:
        row = {"cells": [obj["metadata"]["name"]] + [f(obj) for _, _, f in cols] + [_age(obj)]}
        if include == "Object":
            row["object"] = dict(obj, apiVersion=res.api_version, kind=res.kind)
        elif include != "None":
            row["object"] = {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                             "metadata": obj["metadata"]}
        rows.append(row)
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": list_meta,
            "columnDefinitions": defs, "rows": rows}
