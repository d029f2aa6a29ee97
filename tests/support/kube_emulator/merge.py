"""Patches and server-side apply: JSON merge patch, a strategic merge patch that knows the keyed
lists of the built-in types, JSON patch, and field ownership sets for apply."""

import copy
import json

# Lists merged element by element, keyed by these fields (the rest are replaced whole).
LIST_KEYS = {
    "containers": ("name",), "initContainers": ("name",), "ephemeralContainers": ("name",),
    "env": ("name",), "volumes": ("name",), "volumeMounts": ("mountPath",),
    "volumeDevices": ("devicePath",), "imagePullSecrets": ("name",),
    "hostAliases": ("ip",), "ownerReferences": ("uid",), "conditions": ("type",),
    "topologySpreadConstraints": ("topologyKey", "whenUnsatisfiable"),
    "resourceClaims": ("name",),
}
# Lists of scalars merged as sets.
SET_LISTS = {"finalizers"}


def _list_key(field, parent_path):
    if field == "ports":
        # Container ports are keyed by number and protocol, service ports by port and protocol.
        if parent_path and parent_path[-1] in ("containers", "initContainers",
                                                "ephemeralContainers"):
            return ("containerPort", "protocol")
        if parent_path and parent_path[-1] == "spec":
            return ("port", "protocol")
        return None
    return LIST_KEYS.get(field)


def _key_of(item, keys):
    if not isinstance(item, dict) or keys[0] not in item:
        return None
    out = {}
    for k in keys:
        if k in item:
            out[k] = item[k]
        elif k == "protocol":
            out[k] = "TCP"
    return json.dumps(out, sort_keys=True, separators=(",", ":"))


def merge_patch(target, patch):
    """RFC 7386."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    out = copy.deepcopy(target) if isinstance(target, dict) else {}
    for k, v in patch.items():
        if v is None:
            out.pop(k, None)
        else:
            out[k] = merge_patch(out.get(k), v)
    return out


def strategic_merge_patch(target, patch, path=()):
    """Merge patch plus keyed lists, set lists and the $patch / $retainKeys /
    $deleteFromPrimitiveList / $setElementOrder directives."""
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    if patch.get("$patch") == "replace":
        return {k: copy.deepcopy(v) for k, v in patch.items() if k != "$patch"}
    if patch.get("$patch") == "delete":
        return None
    out = copy.deepcopy(target) if isinstance(target, dict) else {}
    retain = patch.get("$retainKeys")
    for k, v in patch.items():
        if k.startswith("$setElementOrder/") or k in ("$retainKeys", "$patch"):
            continue
        if k.startswith("$deleteFromPrimitiveList/"):
            field = k.split("/", 1)[1]
            if isinstance(out.get(field), list):
                out[field] = [x for x in out[field] if x not in v]
            continue
        if v is None:
            out.pop(k, None)
            continue
        keys = _list_key(k, path)
        if isinstance(v, list) and isinstance(out.get(k), list) and keys:
            out[k] = _merge_keyed(out[k], v, keys, path + (k,))
        elif isinstance(v, list) and isinstance(out.get(k), list) and k in SET_LISTS:
            out[k] = out[k] + [x for x in v if x not in out[k]]
        elif isinstance(v, list) and keys:
            out[k] = [x for x in (strategic_merge_patch(None, i, path + (k,)) if isinstance(i, dict)
                                  else i for i in v) if x is not None]
        else:
            out[k] = strategic_merge_patch(out.get(k), v, path + (k,))
    if isinstance(retain, list):
        out = {k: v for k, v in out.items() if k in retain}
    return out


def _merge_keyed(live, patch, keys, path):
    if any(isinstance(p, dict) and p.get("$patch") == "replace" for p in patch):
        return [copy.deepcopy({k: v for k, v in p.items() if k != "$patch"}) for p in patch
                if not (isinstance(p, dict) and p.get("$patch") == "replace" and len(p) == 1)]
    out = [copy.deepcopy(x) for x in live]
    index = {_key_of(x, keys): i for i, x in enumerate(out)}
    for p in patch:
        key = _key_of(p, keys)
        if key is None:
            out.append(copy.deepcopy(p))
            continue
        if key in index:
            merged = strategic_merge_patch(out[index[key]], p, path)
            out[index[key]] = merged
        elif not (isinstance(p, dict) and p.get("$patch") == "delete"):
            out.append(strategic_merge_patch(None, p, path))
            index[key] = len(out) - 1
    return [x for x in out if x is not None]


class JsonPatchError(ValueError):
    pass


def _pointer(path):
    if path == "":
        return []
    if not path.startswith("/"):
        raise JsonPatchError(f"invalid JSON pointer {path!r}")
    return [p.replace("~1", "/").replace("~0", "~") for p in path[1:].split("/")]


def _walk(doc, parts):
    cur = doc
    for p in parts:
        if isinstance(cur, dict) and p in cur:
            cur = cur[p]
        elif isinstance(cur, list) and p.isdigit() and int(p) < len(cur):
            cur = cur[int(p)]
        else:
            raise JsonPatchError("doc is missing path: \"/" + "/".join(parts) + "\"")
    return cur


def json_patch(doc, ops):
    """RFC 6902."""
    doc = copy.deepcopy(doc)
    if not isinstance(ops, list):
        raise JsonPatchError("json patch must be a list of operations")
    for op in ops:
        kind = op.get("op")
        parts = _pointer(op.get("path", ""))
        if kind in ("add", "replace", "test"):
            if "value" not in op:
                raise JsonPatchError(f"missing value for {kind}")
            value = copy.deepcopy(op["value"])
        elif kind in ("move", "copy"):
            src = _pointer(op.get("from", ""))
            value = copy.deepcopy(_walk(doc, src))
            if kind == "move":
                _remove(doc, src)
        elif kind != "remove":
            raise JsonPatchError(f"Unexpected kind: {kind}")
        if kind == "test":
            if _walk(doc, parts) != value:
                raise JsonPatchError("testing value /" + "/".join(parts) + " failed")
            continue
        if kind == "remove":
            _remove(doc, parts)
            continue
        if not parts:
            doc = value
            continue
        parent = _walk(doc, parts[:-1])
        last = parts[-1]
        if isinstance(parent, dict):
            if kind == "replace" and last not in parent:
                raise JsonPatchError(f"replace operation does not apply: doc is missing key: "
                                     f"{op.get('path')}")
            parent[last] = value
        elif isinstance(parent, list):
            if last == "-":
                parent.append(value)
            elif last.isdigit() and int(last) <= len(parent):
                if kind == "replace":
                    parent[int(last)] = value
                else:
                    parent.insert(int(last), value)
            else:
                raise JsonPatchError(f"invalid index {last}")
        else:
            raise JsonPatchError("doc is missing path: " + op.get("path", ""))
    return doc


def _remove(doc, parts):
    if not parts:
        raise JsonPatchError("cannot remove the whole document")
    parent = _walk(doc, parts[:-1])
    last = parts[-1]
    if isinstance(parent, dict) and last in parent:
        del parent[last]
    elif isinstance(parent, list) and last.isdigit() and int(last) < len(parent):
        del parent[int(last)]
    else:
        raise JsonPatchError("unable to remove nonexistent key: " + last)


# --- field sets for server-side apply ---------------------------------------------------------
#
# A path is a tuple of steps: ("f", name) for a map field, ("k", json key) for an element of a
# keyed list, ("v", json value) for an element of a set list. A set of paths holds leaves and, for
# keyed list elements, the element itself (so that removing ownership can remove the element).

_IDENTITY = {("f", "apiVersion"), ("f", "kind")}
_META_IDENTITY = {"name", "namespace", "uid", "resourceVersion", "generation",
                  "creationTimestamp", "managedFields", "deletionTimestamp", "selfLink"}


def field_set(obj, path=(), names=()):
    out = set()
    if isinstance(obj, dict):
        if not obj and path:
            out.add(path)
        for k, v in obj.items():
            step = ("f", k)
            if not path and step in _IDENTITY:
                continue
            if path == (("f", "metadata"),) and k in _META_IDENTITY:
                continue
            sub = path + (step,)
            keys = _list_key(k, names)
            if isinstance(v, list) and keys and all(_key_of(x, keys) for x in v):
                if not v:
                    out.add(sub)
                for x in v:
                    elem = sub + (("k", _key_of(x, keys)),)
                    out.add(elem)
                    out |= field_set(x, elem, names + (k,))
            elif isinstance(v, list) and k in SET_LISTS:
                if not v:
                    out.add(sub)
                for x in v:
                    out.add(sub + (("v", json.dumps(x, separators=(",", ":"))),))
            elif isinstance(v, dict):
                if not v:
                    out.add(sub)
                else:
                    out |= field_set(v, sub, names + (k,))
            else:
                out.add(sub)
    return out


def get_path(obj, path):
    """The value at path, or a sentinel KeyError when absent."""
    cur = obj
    for kind, name in path:
        if kind == "f":
            if not isinstance(cur, dict) or name not in cur:
                raise KeyError(name)
            cur = cur[name]
        elif kind == "k":
            found = None
            if isinstance(cur, list):
                want = json.loads(name)
                for x in cur:
                    if isinstance(x, dict) and all(x.get(k, "TCP" if k == "protocol" else None) == v
                                                   for k, v in want.items()):
                        found = x
                        break
            if found is None:
                raise KeyError(name)
            cur = found
        else:
            value = json.loads(name)
            if not isinstance(cur, list) or value not in cur:
                raise KeyError(name)
            cur = value
    return cur


def remove_path(obj, path):
    """Removes the field or list element at path if it is there."""
    if not path:
        return
    try:
        parent = get_path(obj, path[:-1])
    except KeyError:
        return
    kind, name = path[-1]
    if kind == "f" and isinstance(parent, dict):
        parent.pop(name, None)
    elif kind == "k" and isinstance(parent, list):
        want = json.loads(name)
        parent[:] = [x for x in parent if not (isinstance(x, dict) and all(
            x.get(k, "TCP" if k == "protocol" else None) == v for k, v in want.items()))]
    elif kind == "v" and isinstance(parent, list):
        value = json.loads(name)
        parent[:] = [x for x in parent if x != value]


def apply_merge(live, body, names=()):
    """Merges an applied configuration into the live object: maps per key, keyed lists per
    element, set lists as sets, other lists replaced."""
    if not isinstance(body, dict) or not isinstance(live, dict):
        return copy.deepcopy(body)
    out = copy.deepcopy(live)
    for k, v in body.items():
        keys = _list_key(k, names)
        if isinstance(v, list) and isinstance(out.get(k), list) and keys and all(
                _key_of(x, keys) for x in v + out[k]):
            merged = [copy.deepcopy(x) for x in out[k]]
            index = {_key_of(x, keys): i for i, x in enumerate(merged)}
            for x in v:
                key = _key_of(x, keys)
                if key in index:
                    merged[index[key]] = apply_merge(merged[index[key]], x, names + (k,))
                else:
                    merged.append(copy.deepcopy(x))
            out[k] = merged
        elif isinstance(v, list) and isinstance(out.get(k), list) and k in SET_LISTS:
            out[k] = out[k] + [x for x in v if x not in out[k]]
        else:
            out[k] = apply_merge(out.get(k), v, names + (k,))
    return out


def path_string(path):
    """How conflicts name a field: .spec.replicas, .spec.containers[name="web"].image."""
    out = []
    for kind, name in path:
        if kind == "f":
            out.append("." + name)
        elif kind == "k":
            items = json.loads(name)
            out.append("[" + ",".join(f"{k}={json.dumps(v)}" for k, v in items.items()) + "]")
        else:
            out.append("[=" + name + "]")
    return "".join(out)


def encode_fields(paths):
    """FieldsV1 of a path set."""
    root = {}
    for path in sorted(paths):
        node = root
        for i, (kind, name) in enumerate(path):
            node = node.setdefault(f"{kind}:{name}", {})
            if kind == "k" and i == len(path) - 1:
                node.setdefault(".", {})
    return root


def decode_fields(fields, prefix=()):
    out = set()
    for key, sub in (fields or {}).items():
        if key == ".":
            out.add(prefix)
            continue
        kind, _, name = key.partition(":")
        path = prefix + ((kind, name),)
        if not sub:
            out.add(path)
        else:
            out |= decode_fields(sub, path)
    return out
