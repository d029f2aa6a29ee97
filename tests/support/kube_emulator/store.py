"""The object store: every object in memory, keyed by group, plural, namespace and name, with the
metadata a server sets, optimistic concurrency, field ownership, deletion and a bounded event log
for watches. One lock guards everything; watchers wait on its condition.

A stored object is never changed in place: every write stores a new copy, so lists and the event
log can hand out the stored objects to be serialised after the lock is released."""

import bisect
import collections
import json
import re
import threading
import uuid

import errors
import merge
from merge import clone
import workloads
from errors import ApiError
from workloads import now

DEFAULT_NAMESPACES = ("default", "kube-system", "kube-public", "kube-node-lease")
PROTECTED_NAMESPACES = ("default", "kube-system", "kube-public")
_SUBDOMAIN = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$")
_LABEL = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
_SUBDOMAIN_MSG = ("a lowercase RFC 1123 subdomain must consist of lower case alphanumeric "
                  "characters, '-' or '.', and must start and end with an alphanumeric character "
                  "(e.g. 'example.com', regex used for validation is "
                  "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')")
_LABEL_MSG = ("a lowercase RFC 1123 label must consist of lower case alphanumeric characters or "
              "'-', and must start and end with an alphanumeric character (e.g. 'my-name',  or "
              "'123-abc', regex used for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')")


def _spec_part(obj):
    return {k: v for k, v in obj.items() if k not in ("metadata", "status", "apiVersion", "kind")}


class Store:
    def __init__(self, catalog, termination_delay=0.2, event_log=50000):
        self.catalog = catalog
        self.event_log = event_log
        self.termination_delay = termination_delay
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.auto_ready = False
        self.reset()

    # --- state -----------------------------------------------------------------------------

    def reset(self):
        with self.lock:
            self.catalog.reset()
            self.objects = collections.defaultdict(dict)  # (group, plural) -> {(ns, name): obj}
            self.rv = 100
            self.events = collections.deque(maxlen=self.event_log)  # (rv, key, type, obj)
            self.auto_ready = False
            ns = self.catalog.find("", "v1", "namespaces")
            for name in DEFAULT_NAMESPACES:
                self.create(ns, None, {"apiVersion": "v1", "kind": "Namespace",
                                       "metadata": {"name": name}}, {}, None)
            self.changed.notify_all()

    def _next_rv(self):
        self.rv += 1
        return str(self.rv)

    def _emit(self, res, etype, obj):
        self.events.append((int(obj["metadata"]["resourceVersion"]), res.storage_key, etype, obj))
        self.changed.notify_all()

    def _out(self, res, obj):
        """What a request gets: a shallow copy, as stored objects are never changed."""
        return dict(obj, apiVersion=res.api_version, kind=res.kind)

    # --- reads -----------------------------------------------------------------------------

    def get(self, res, ns, name):
        with self.lock:
            obj = self.objects[res.storage_key].get((ns or "", name))
            if obj is None:
                raise errors.not_found(res, name)
            return self._out(res, obj)

    def list(self, res, ns, label_reqs, field_reqs, match_labels, match_fields, limit=0,
             after=None):
        """(items, collection resourceVersion, key of the last item when more remain, how many
        remain). Items carry no kind/apiVersion for built-ins. They are the stored objects
        themselves: callers must not change them. `after` continues a list after that key."""
        with self.lock:
            bucket = self.objects[res.storage_key]
            keys = sorted(k for k in bucket if not ns or k[0] == ns)
            if after is not None:
                keys = keys[bisect.bisect_right(keys, after):]
            items = []
            last = None
            for i, k in enumerate(keys):
                obj = bucket[k]
                if label_reqs and not match_labels(label_reqs, obj["metadata"].get("labels")):
                    continue
                if field_reqs and not match_fields(field_reqs, obj):
                    continue
                if limit and len(items) == limit:
                    rest = sum(1 for k2 in keys[i:] if _matches(bucket[k2], label_reqs,
                                                                 field_reqs, match_labels,
                                                                 match_fields))
                    return items, str(self.rv), last, rest
                if res.custom:
                    obj = dict(obj, apiVersion=res.api_version, kind=res.kind)
                items.append(obj)
                last = k
            return items, str(self.rv), None, 0

    def namespace_phase(self, ns):
        obj = self.objects[("", "namespaces")].get(("", ns))
        return None if obj is None else obj.get("status", {}).get("phase", "Active")

    # --- writes ----------------------------------------------------------------------------

    def _check_namespace(self, res, ns, name):
        if not res.namespaced:
            return
        phase = self.namespace_phase(ns)
        nsres = self.catalog.find("", "v1", "namespaces")
        if phase is None:
            raise errors.not_found(nsres, ns)
        if phase == "Terminating":
            raise errors.forbidden(
                res, name,
                f"unable to create new content in namespace {ns} because it is being terminated",
                [{"reason": "NamespaceTerminating",
                  "message": f"namespace {ns} is being terminated",
                  "field": "metadata.namespace"}])

    def _validate(self, res, obj):
        meta = obj.get("metadata") or {}
        name = meta.get("name", "")
        causes = []
        if not name:
            causes.append(("FieldValueRequired", "metadata.name",
                           "Required value: name or generateName is required"))
        elif res.kind == "Namespace" and (len(name) > 63 or not _LABEL.match(name)):
            causes.append(("FieldValueInvalid", "metadata.name",
                           f'Invalid value: "{name}": {_LABEL_MSG}'))
        elif len(name) > 253 or not _SUBDOMAIN.match(name):
            causes.append(("FieldValueInvalid", "metadata.name",
                           f'Invalid value: "{name}": {_SUBDOMAIN_MSG}'))
        if res.kind == "CustomResourceDefinition" and name:
            spec = obj.get("spec") or {}
            want = f"{(spec.get('names') or {}).get('plural', '')}.{spec.get('group', '')}"
            if name != want:
                causes.append(("FieldValueInvalid", "metadata.name",
                               f'Invalid value: "{name}": must be spec.names.plural+"."'
                               f'+spec.group'))
        for key in ("labels", "annotations"):
            m = meta.get(key)
            if m is not None and (not isinstance(m, dict)
                                  or not all(isinstance(v, str) for v in m.values())):
                causes.append(("FieldValueInvalid", f"metadata.{key}",
                               "Invalid value: must be a map of strings"))
        if causes:
            raise errors.invalid(res, name, causes)

    def _body_meta(self, res, ns, body, name=None):
        if not isinstance(body, dict):
            raise errors.bad_request("the body of the request was not a JSON object")
        meta = body.get("metadata")
        if meta is None or not isinstance(meta, dict):
            meta = body["metadata"] = {}
        if res.namespaced:
            if meta.get("namespace") and meta["namespace"] != ns:
                raise errors.bad_request("the namespace of the provided object does not match "
                                         "the namespace sent on the request")
            meta["namespace"] = ns
        else:
            meta.pop("namespace", None)
        if name is not None and meta.get("name") and meta["name"] != name:
            raise errors.bad_request(f"the name of the object ({meta['name']}) does not match "
                                     f"the name on the URL ({name})")
        if name is not None and not meta.get("name"):
            meta["name"] = name
        return meta

    def _record_update(self, res, old, new, manager, subresource=None):
        """Gives `manager` an Update entry owning the fields this write changed, taking them
        from other managers."""
        if not manager:
            return
        new_fields = merge.field_set(_owned_view(new))
        old_fields = merge.field_set(_owned_view(old)) if old else set()
        changed = set()
        for p in new_fields:
            try:
                if old is None or merge.get_path(old, p) != merge.get_path(new, p):
                    changed.add(p)
            except KeyError:
                changed.add(p)
        if not changed and old is not None:
            new["metadata"]["managedFields"] = clone(
                old["metadata"].get("managedFields") or [])
            return
        entries = []
        mine = set()
        for e in new["metadata"].get("managedFields") or []:
            fs = merge.decode_fields(e.get("fieldsV1")) - changed
            fs &= new_fields | (old_fields - changed)
            if (e.get("manager") == manager and e.get("operation") == "Update"
                    and e.get("subresource") == subresource):
                mine |= fs
                continue
            if fs:
                e = dict(e, fieldsV1=merge.encode_fields(fs))
                entries.append(e)
        mine |= changed
        entry = {"manager": manager, "operation": "Update", "apiVersion": res.api_version,
                 "time": now(), "fieldsType": "FieldsV1", "fieldsV1": merge.encode_fields(mine)}
        if subresource:
            entry["subresource"] = subresource
        entries.append(entry)
        new["metadata"]["managedFields"] = entries

    def create(self, res, ns, body, params, manager, apply_entry=None):
        with self.lock:
            body = clone(body)
            meta = self._body_meta(res, ns, body)
            if not meta.get("name") and meta.get("generateName"):
                meta["name"] = meta["generateName"] + uuid.uuid4().hex[:5]
            self._validate(res, body)
            name = meta["name"]
            bucket = self.objects[res.storage_key]
            key = (ns or "", name)
            if key in bucket:
                old = bucket[key]
                prefix = ("object is being deleted: "
                          if old["metadata"].get("deletionTimestamp") else "")
                raise errors.already_exists(res, name, prefix)
            self._check_namespace(res, ns, name)
            obj = body
            obj["apiVersion"] = res.api_version
            obj["kind"] = res.kind
            for f in ("uid", "resourceVersion", "creationTimestamp", "deletionTimestamp",
                      "generation", "managedFields", "selfLink"):
                meta.pop(f, None)
            meta["uid"] = str(uuid.uuid4())
            meta["creationTimestamp"] = now()
            if res.generation:
                meta["generation"] = 1
            if res.has_status() and res.kind != "Namespace":
                obj.pop("status", None)
            workloads.apply_defaults(res.kind, obj)
            self._allocate(res, obj)
            if apply_entry is not None:
                meta["managedFields"] = [apply_entry]
            else:
                self._record_update(res, None, obj, manager)
            if self.auto_ready:
                self._make_ready(res, obj)
            if res.kind == "CustomResourceDefinition":
                _crd_status(obj)
            if params.get("dryRun") == "All":
                return self._out(res, obj)
            meta["resourceVersion"] = self._next_rv()
            return self._store(res, key, obj, "ADDED")

    def _allocate(self, res, obj):
        if res.kind == "Service":
            spec = obj.setdefault("spec", {})
            if spec.get("type") != "ExternalName" and not spec.get("clusterIP"):
                n = self.rv
                spec["clusterIP"] = f"10.96.{(n >> 8) & 255}.{n & 255}"
            if spec.get("clusterIP"):
                spec.setdefault("clusterIPs", [spec["clusterIP"]])

    def _commit(self, res, old, new, params, subresource=None):
        """Stores `new` in place of `old` (both full objects) unless nothing changed."""
        meta = new["metadata"]
        old_meta = old["metadata"]
        for f in ("uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds"):
            if f in old_meta:
                meta[f] = old_meta[f]
            else:
                meta.pop(f, None)
        if res.namespaced:
            meta["namespace"] = old_meta.get("namespace")
        if res.generation:
            meta["generation"] = old_meta.get("generation", 1)
            if _spec_part(new) != _spec_part(old):
                meta["generation"] += 1
        if res.kind == "Namespace":
            new["spec"] = clone(old.get("spec", {}))
            new["status"] = clone(old.get("status", {}))
        workloads.apply_defaults(res.kind, new)
        self._allocate(res, new)
        if self.auto_ready and subresource is None:
            self._make_ready(res, new, old.get("status"))
        if res.kind == "CustomResourceDefinition" and not new.get("status"):
            _crd_status(new)
        meta["resourceVersion"] = old_meta["resourceVersion"]
        if _same(new, old):
            return self._out(res, old)
        if params.get("dryRun") == "All":
            return self._out(res, new)
        meta["resourceVersion"] = self._next_rv()
        key = (meta.get("namespace") or "", meta["name"])
        if meta.get("deletionTimestamp") and not meta.get("finalizers"):
            self.objects[res.storage_key].pop(key, None)
            self._emit(res, "DELETED", new)
            self._after_delete(res, new, "Background")
            return self._out(res, new)
        return self._store(res, key, new, "MODIFIED")

    def _store(self, res, key, obj, event):
        """Keeps `obj` under `key`, tells the watchers and lets the controllers react."""
        self.objects[res.storage_key][key] = obj
        self._emit(res, event, obj)
        if res.kind == "CustomResourceDefinition":
            self.catalog.set_crd(obj)
        if self.auto_ready and res.kind == "Deployment":
            self._sync_replica_set(obj)
        return self._out(res, obj)

    def _existing(self, res, ns, name):
        obj = self.objects[res.storage_key].get((ns or "", name))
        if obj is None:
            raise errors.not_found(res, name)
        return obj

    def _merge_status(self, res, old, new, subresource):
        """The main resource cannot write status, a status subresource writes only status."""
        if subresource == "status":
            out = clone(old)
            if "status" in new:
                out["status"] = new["status"]
            else:
                out.pop("status", None)
            out["metadata"]["managedFields"] = new["metadata"].get("managedFields")
            return out
        if res.has_status():
            if "status" in old:
                new["status"] = clone(old["status"])
            else:
                new.pop("status", None)
        return new

    def update(self, res, ns, name, body, params, manager, subresource=None):
        with self.lock:
            body = clone(body)
            self._body_meta(res, ns, body, name)
            old = self._existing(res, ns, name)
            self._validate(res, body)
            rv = body["metadata"].get("resourceVersion")
            if rv and rv != old["metadata"]["resourceVersion"]:
                raise errors.conflict(res, name, errors.STALE)
            if subresource == "finalize" and res.kind == "Namespace":
                new = clone(old)
                new["spec"] = clone(body.get("spec") or {})
                return self._finalize_namespace(res, old, new, params)
            body["metadata"]["managedFields"] = clone(
                old["metadata"].get("managedFields") or [])
            new = self._merge_status(res, old, body, subresource)
            new["apiVersion"] = res.api_version
            new["kind"] = res.kind
            self._record_update(res, old, new, manager, subresource)
            return self._commit(res, old, new, params, subresource)

    def patch(self, res, ns, name, ctype, patch, params, manager, subresource=None):
        with self.lock:
            try:
                old = self._existing(res, ns, name)
            except ApiError:
                if ctype == "application/apply-patch+yaml" and subresource is None:
                    return self._apply_create(res, ns, name, patch, params, manager)
                raise
            if ctype == "application/apply-patch+yaml":
                return self._apply(res, ns, name, old, patch, params, manager, subresource)
            if ctype == "application/json-patch+json":
                try:
                    new = merge.json_patch(old, patch)
                except merge.JsonPatchError as e:
                    raise ApiError(422, "Invalid", str(e)) from None
            elif ctype == "application/merge-patch+json":
                if not isinstance(patch, dict):
                    raise errors.bad_request("the merge patch is not a JSON object")
                new = merge.merge_patch(old, patch)
            else:
                if not isinstance(patch, dict):
                    raise errors.bad_request("the strategic merge patch is not a JSON object")
                new = merge.strategic_merge_patch(old, patch)
            if not isinstance(new, dict):
                raise errors.bad_request("the patched object is not a JSON object")
            meta = new.setdefault("metadata", {})
            if not isinstance(meta, dict):
                raise errors.bad_request("metadata must be an object")
            rv = meta.get("resourceVersion")
            if rv and rv != old["metadata"]["resourceVersion"]:
                raise errors.conflict(res, name, errors.STALE)
            if meta.get("name", name) != name:
                raise errors.bad_request(f"the name of the object ({meta.get('name')}) does not "
                                         f"match the name on the URL ({name})")
            meta["name"] = name
            self._validate(res, new)
            new = self._merge_status(res, old, new, subresource)
            self._record_update(res, old, new, manager, subresource)
            return self._commit(res, old, new, params, subresource)

    # --- scale subresource ------------------------------------------------------------------

    def _scale_of(self, res, obj):
        meta = obj["metadata"]
        spec = obj.get("spec") or {}
        out = {"kind": "Scale", "apiVersion": "autoscaling/v1",
               "metadata": {k: meta[k] for k in ("name", "namespace", "uid", "resourceVersion",
                                                  "creationTimestamp") if k in meta},
               "spec": {"replicas": spec.get("replicas", 1)},
               "status": {"replicas": (obj.get("status") or {}).get("replicas", 0)}}
        labels = (spec.get("selector") or {}).get("matchLabels") or {}
        if labels:
            out["status"]["selector"] = ",".join(f"{k}={v}" for k, v in sorted(labels.items()))
        return out

    def scale(self, res, ns, name, method, ctype, body, params, manager):
        """GET, PUT or PATCH of the scale subresource: only spec.replicas can change."""
        with self.lock:
            old = self._existing(res, ns, name)
            current = self._scale_of(res, old)
            if method == "GET":
                return current
            if method == "PUT":
                wanted = body
            elif ctype == "application/json-patch+json":
                try:
                    wanted = merge.json_patch(current, body)
                except merge.JsonPatchError as e:
                    raise ApiError(422, "Invalid", str(e)) from None
            elif ctype == "application/merge-patch+json":
                wanted = merge.merge_patch(current, body)
            else:
                wanted = merge.strategic_merge_patch(current, body)
            if not isinstance(wanted, dict):
                raise errors.bad_request("the scale is not a JSON object")
            rv = (wanted.get("metadata") or {}).get("resourceVersion")
            if rv and rv != old["metadata"]["resourceVersion"]:
                raise errors.conflict(res, name, errors.STALE)
            replicas = (wanted.get("spec") or {}).get("replicas", 0)
            if not isinstance(replicas, int) or replicas < 0:
                raise ApiError(422, "Invalid", f'Scale.autoscaling "{name}" is invalid: '
                               f"spec.replicas: Invalid value: {json.dumps(replicas)}: must be "
                               "greater than or equal to 0")
            new = clone(old)
            new.setdefault("spec", {})["replicas"] = replicas
            self._record_update(res, old, new, manager, "scale")
            return self._scale_of(res, self._commit(res, old, new, params, "scale"))

    # --- server-side apply -----------------------------------------------------------------

    def _check_apply_body(self, res, ns, name, body):
        if not isinstance(body, dict):
            raise errors.bad_request("the apply configuration is not an object")
        meta = body.get("metadata") or {}
        if meta.get("managedFields"):
            raise errors.bad_request("metadata.managedFields must be nil")
        if body.get("apiVersion") != res.api_version or body.get("kind") != res.kind:
            raise errors.bad_request(
                f"the API version in the data ({body.get('apiVersion')}) does not match the "
                f"expected API version ({res.api_version})"
                if body.get("apiVersion") != res.api_version else
                f"the kind in the data ({body.get('kind')}) does not match the expected kind "
                f"({res.kind})")
        self._body_meta(res, ns, body, name)

    def _apply_entry(self, res, manager, fields):
        return {"manager": manager, "operation": "Apply", "apiVersion": res.api_version,
                "time": now(), "fieldsType": "FieldsV1", "fieldsV1": merge.encode_fields(fields)}

    def _apply_create(self, res, ns, name, body, params, manager):
        body = clone(body)
        self._check_apply_body(res, ns, name, body)
        fields = merge.field_set(_owned_view(body))
        out = self.create(res, ns, body, params, None, self._apply_entry(res, manager, fields))
        out["_created"] = True
        return out

    def _apply(self, res, ns, name, old, body, params, manager, subresource):
        body = clone(body)
        self._check_apply_body(res, ns, name, body)
        if res.has_status() and subresource is None:
            body.pop("status", None)
        applied = merge.field_set(_owned_view(body))
        force = params.get("force") == "true"
        entries = clone(old["metadata"].get("managedFields") or [])
        previous = set()
        others = []
        for e in entries:
            fs = merge.decode_fields(e.get("fieldsV1"))
            if e.get("manager") == manager and e.get("operation") == "Apply":
                previous = fs
            else:
                others.append((e, fs))
        conflicts = []
        for e, fs in others:
            for p in sorted(applied & fs):
                try:
                    live = merge.get_path(old, p)
                except KeyError:
                    continue
                try:
                    want = merge.get_path(body, p)
                except KeyError:
                    continue
                if live != want and not (p[-1][0] == "k"):
                    conflicts.append((e, p))
        if conflicts and not force:
            raise _apply_conflict(conflicts)
        new = merge.apply_merge(old, body)
        owned_by_others = set()
        for _, fs in others:
            owned_by_others |= fs
        for p in sorted(previous - applied - owned_by_others, key=len, reverse=True):
            merge.remove_path(new, p)
        kept = []
        for e, fs in others:
            if force:
                fs = fs - {p for ce, p in conflicts if ce is e}
            if fs:
                kept.append(dict(e, fieldsV1=merge.encode_fields(fs)))
        kept.append(self._apply_entry(res, manager, applied))
        if _same_fields(kept, entries):
            kept = entries
        new["metadata"]["managedFields"] = kept
        new = self._merge_status(res, old, new, subresource)
        return self._commit(res, old, new, params, subresource)

    # --- deletion --------------------------------------------------------------------------

    def delete(self, res, ns, name, options, params):
        with self.lock:
            old = self._existing(res, ns, name)
            dry = params.get("dryRun") == "All" or "All" in (options.get("dryRun") or [])
            pre = options.get("preconditions") or {}
            if pre.get("uid") and pre["uid"] != old["metadata"]["uid"]:
                raise errors.conflict(res, name, "Precondition failed: UID in precondition: "
                                      f"{pre['uid']}, UID in object meta: {old['metadata']['uid']}")
            if pre.get("resourceVersion") and pre["resourceVersion"] != \
                    old["metadata"]["resourceVersion"]:
                raise errors.conflict(res, name, errors.STALE)
            policy = (options.get("propagationPolicy") or params.get("propagationPolicy")
                      or "Background")
            if res.kind == "Namespace":
                return self._delete_namespace(res, old, dry)
            if old["metadata"].get("finalizers") or old["metadata"].get("deletionTimestamp"):
                if old["metadata"].get("deletionTimestamp"):
                    return self._out(res, old)
                new = clone(old)
                new["metadata"]["deletionTimestamp"] = now()
                new["metadata"]["deletionGracePeriodSeconds"] = 0
                if dry:
                    return self._out(res, new)
                new["metadata"]["resourceVersion"] = self._next_rv()
                self.objects[res.storage_key][(ns or "", name)] = new
                self._emit(res, "MODIFIED", new)
                return self._out(res, new)
            if dry:
                return self._deleted_answer(res, old)
            if policy == "Foreground":
                # The object as the garbage collector first sees it: marked, with the
                # foregroundDeletion finalizer. Its dependents go at once here, so it does too.
                answer = clone(old)
                answer["metadata"]["deletionTimestamp"] = now()
                answer["metadata"]["deletionGracePeriodSeconds"] = 0
                answer["metadata"]["finalizers"] = ["foregroundDeletion"]
                self._remove(res, old, policy)
                answer["metadata"]["resourceVersion"] = str(self.rv)
                return self._out(res, answer)
            self._remove(res, old, policy)
            return self._deleted_answer(res, old)

    def _deleted_answer(self, res, obj):
        if res.delete_returns_object:
            return self._out(res, obj)
        d = {"name": obj["metadata"]["name"]}
        if res.group:
            d["group"] = res.group
        d["kind"] = res.plural
        d["uid"] = obj["metadata"]["uid"]
        return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Success",
                "details": d}

    def _remove(self, res, obj, policy):
        meta = obj["metadata"]
        gone = self.objects[res.storage_key].pop((meta.get("namespace") or "", meta["name"]), None)
        if gone is None:
            return
        gone = clone(gone)
        gone["metadata"]["resourceVersion"] = self._next_rv()
        self._emit(res, "DELETED", gone)
        self._after_delete(res, gone, policy)

    def _after_delete(self, res, obj, policy):
        if res.kind == "CustomResourceDefinition":
            for r in self.catalog.drop_crd(obj["metadata"]["name"]):
                for child in list(self.objects[r.storage_key].values()):
                    self._remove(r, child, "Background")
        uid = obj["metadata"]["uid"]
        for r in self.catalog.resources():
            for child in list(self.objects[r.storage_key].values()):
                refs = child["metadata"].get("ownerReferences") or []
                if not any(ref.get("uid") == uid for ref in refs):
                    continue
                if policy == "Orphan":
                    new = clone(child)
                    new["metadata"]["ownerReferences"] = [x for x in refs if x.get("uid") != uid]
                    if not new["metadata"]["ownerReferences"]:
                        del new["metadata"]["ownerReferences"]
                    new["metadata"]["resourceVersion"] = self._next_rv()
                    key = (new["metadata"].get("namespace") or "", new["metadata"]["name"])
                    self.objects[r.storage_key][key] = new
                    self._emit(r, "MODIFIED", new)
                else:
                    self._remove(r, child, policy)

    def _delete_namespace(self, res, old, dry):
        name = old["metadata"]["name"]
        if name in PROTECTED_NAMESPACES:
            raise errors.forbidden(res, name, "this namespace may not be deleted")
        if old["metadata"].get("deletionTimestamp"):
            raise errors.conflict(res, name,
                                  "The system is ensuring all content is removed from this "
                                  "namespace.  Upon completion, this namespace will "
                                  "automatically be purged by the system.")
        new = clone(old)
        new["metadata"]["deletionTimestamp"] = now()
        new["status"] = {"phase": "Terminating"}
        if dry:
            return self._out(res, new)
        new["metadata"]["resourceVersion"] = self._next_rv()
        self.objects[res.storage_key][("", name)] = new
        self._emit(res, "MODIFIED", new)
        uid = new["metadata"]["uid"]
        timer = threading.Timer(self.termination_delay, self._purge_namespace, (res, name, uid))
        timer.daemon = True
        timer.start()
        return self._out(res, new)

    def _purge_namespace(self, res, name, uid):
        with self.lock:
            ns = self.objects[res.storage_key].get(("", name))
            if ns is None or ns["metadata"]["uid"] != uid:
                return
            for r in self.catalog.resources():
                if not r.namespaced:
                    continue
                for key in [k for k in self.objects[r.storage_key] if k[0] == name]:
                    obj = self.objects[r.storage_key].get(key)
                    if obj is not None:
                        self._remove(r, obj, "Background")
            new = clone(ns)
            new["spec"] = {"finalizers": []}
            self._finalize_namespace(res, ns, new, {})

    def _finalize_namespace(self, res, old, new, params):
        if params.get("dryRun") == "All":
            return self._out(res, new)
        name = old["metadata"]["name"]
        if new["metadata"].get("deletionTimestamp") and not new["spec"].get("finalizers") \
                and not new["metadata"].get("finalizers"):
            self._remove(res, new, "Background")
            return self._out(res, new)
        new["metadata"]["resourceVersion"] = self._next_rv()
        self.objects[res.storage_key][("", name)] = new
        self._emit(res, "MODIFIED", new)
        return self._out(res, new)

    # --- readiness -------------------------------------------------------------------------

    def _make_ready(self, res, obj, old_status=None):
        status = workloads.ready_status(res.kind, obj)
        if status is None:
            return
        # The same status apart from its clock readings is no change.
        if old_status is not None and _untimed(old_status) == _untimed(status):
            status = clone(old_status)
        obj["status"] = status

    def _sync_replica_set(self, deploy):
        rs_res = self.catalog.find("apps", "v1", "replicasets")
        want = workloads.owned_replica_set(deploy)
        ns = deploy["metadata"].get("namespace")
        uid = deploy["metadata"]["uid"]
        bucket = self.objects[rs_res.storage_key]
        for key, rs in list(bucket.items()):
            if key[0] != ns or rs["metadata"]["name"] == want["metadata"]["name"]:
                continue
            refs = rs["metadata"].get("ownerReferences") or []
            if any(r.get("uid") == uid for r in refs) and (rs.get("spec") or {}).get("replicas"):
                new = clone(rs)
                new["spec"]["replicas"] = 0
                new["status"] = {"observedGeneration": new["metadata"].get("generation", 1),
                                 "replicas": 0}
                self._commit(rs_res, rs, new, {}, "status")
        existing = bucket.get((ns, want["metadata"]["name"]))
        if existing is None:
            created = self.create(rs_res, ns, want, {}, "kube-controller-manager")
            existing = bucket[(ns, created["metadata"]["name"])]
        new = clone(existing)
        new["spec"]["replicas"] = want["spec"]["replicas"]
        new["metadata"]["generation"] = existing["metadata"].get("generation", 1)
        if _spec_part(new) != _spec_part(existing):
            new["metadata"]["generation"] += 1
        new["status"] = workloads.ready_status("ReplicaSet", new)
        self._commit(rs_res, existing, new, {}, "status")

    def mark_ready(self, res, ns, name, failed=False):
        with self.lock:
            old = self._existing(res, ns, name)
            new = clone(old)
            if failed:
                if res.kind != "Job":
                    raise errors.bad_request(f"{res.kind} is not a Job")
                new["status"] = workloads.failed_job_status(new)
            else:
                status = workloads.ready_status(res.kind, new)
                if status is None:
                    raise errors.bad_request(f"no ready status is known for {res.kind}")
                new["status"] = status
            out = self._commit(res, old, new, {}, "status")
            if res.kind == "Deployment" and not failed:
                self._sync_replica_set(self._existing(res, ns, name))
            return out


def _matches(obj, label_reqs, field_reqs, match_labels, match_fields):
    if label_reqs and not match_labels(label_reqs, obj["metadata"].get("labels")):
        return False
    return not field_reqs or match_fields(field_reqs, obj)


def _untimed(value):
    if isinstance(value, dict):
        return {k: _untimed(v) for k, v in value.items() if not k.endswith("Time")}
    if isinstance(value, list):
        return [_untimed(v) for v in value]
    return value


def _owned_view(obj):
    """The part of an object that field ownership covers."""
    return {k: v for k, v in obj.items() if k not in ("apiVersion", "kind")}


def _same(a, b):
    def strip(o):
        o = clone(o)
        for e in o.get("metadata", {}).get("managedFields") or []:
            e.pop("time", None)
        return o
    return strip(a) == strip(b)


def _same_fields(a, b):
    def key(entries):
        return [(e.get("manager"), e.get("operation"), e.get("subresource"),
                 json.dumps(e.get("fieldsV1"), sort_keys=True)) for e in entries]
    return sorted(key(a)) == sorted(key(b))


def _manager_text(entry):
    text = json.dumps(entry.get("manager", ""))
    if entry.get("subresource"):
        text += f' with subresource "{entry["subresource"]}"'
    if entry.get("operation") == "Update":
        text += f" using {entry.get('apiVersion')}"
        if entry.get("time"):
            text += f" at {entry['time']}"
    return text


def _apply_conflict(conflicts):
    causes = [{"reason": "FieldManagerConflict",
               "message": f"conflict with {_manager_text(e)}",
               "field": merge.path_string(p)} for e, p in conflicts]
    if len(conflicts) == 1:
        e, p = conflicts[0]
        msg = f"Apply failed with 1 conflict: conflict with {_manager_text(e)}: " \
              f"{merge.path_string(p)}"
    else:
        by = {}
        for e, p in conflicts:
            by.setdefault(_manager_text(e), []).append(merge.path_string(p))
        lines = []
        for m in sorted(by):
            lines.append(f"conflicts with {m}:")
            lines.extend(f"- {p}" for p in by[m])
        msg = f"Apply failed with {len(conflicts)} conflicts: " + "\n".join(lines)
    return ApiError(409, "Conflict", msg, {"causes": causes})


def _crd_status(obj):
    spec = obj.get("spec") or {}
    t = now()
    obj["status"] = {
        "conditions": [
            {"type": "NamesAccepted", "status": "True", "reason": "NoConflicts",
             "message": "no conflicts found", "lastTransitionTime": t},
            {"type": "Established", "status": "True", "reason": "InitialNamesAccepted",
             "message": "the initial names have been accepted", "lastTransitionTime": t}],
        "acceptedNames": spec.get("names") or {},
        "storedVersions": [v.get("name") for v in spec.get("versions") or [] if v.get("storage")]}
