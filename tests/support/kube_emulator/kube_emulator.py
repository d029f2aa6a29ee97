#!/usr/bin/python3
"""A Kubernetes API server emulator for tests, on loopback: discovery, OpenAPI stubs, CRUD,
patches, server-side apply, watches, namespaces with a termination phase, and a control API
under /_emulator/ (readiness, faults, the log of requests received, reset).

Usage: kube_emulator.py [--port 0] [--ready-file F] [--tls DIR] [--kubeconfig F] [--token T]
                        [--user U] [--group G] [--termination-ms N] [--auto-ready]
                        [--event-log N]

Once listening it writes the ready file (JSON: port, control_port, url, token, kubeconfig).
The control API answers on the main port (authenticated like everything else) and on
control_port, plain HTTP on 127.0.0.1 without credentials.
"""

import argparse
import base64
import collections
import datetime
import json
import os
import re
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import catalog as cat  # noqa: E402
import errors  # noqa: E402
import pki  # noqa: E402
import selection  # noqa: E402
import tables  # noqa: E402
from errors import ApiError  # noqa: E402
from store import Store  # noqa: E402

try:
    import yaml
except ImportError:  # only apply bodies that are not JSON need it
    yaml = None

VERSION = {"major": "1", "minor": "32", "gitVersion": "v1.32.0",
           "gitCommit": "0000000000000000000000000000000000000000", "gitTreeState": "clean",
           "buildDate": "2024-12-11T00:00:00Z", "goVersion": "go1.23.4", "compiler": "gc",
           "platform": "linux/amd64"}

REQUEST_LOG = 100000  # the newest requests kept for the control API

PATCH_TYPES = ("application/json-patch+json", "application/merge-patch+json",
               "application/strategic-merge-patch+json", "application/apply-patch+yaml")


class Emulator:
    """State shared by the request threads: the store, faults and the request log."""

    def __init__(self, args):
        self.catalog = cat.Catalog()
        self.store = Store(self.catalog, args.termination_ms / 1000.0, args.event_log)
        self.store.auto_ready = args.auto_ready
        self.token = args.token
        self.tls = bool(args.tls)
        self.lock = threading.Lock()
        self.faults = []
        self.next_fault = 1
        self.requests = collections.deque(maxlen=REQUEST_LOG)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f["method"] and f["method"] != method:
                    continue
                if not re.fullmatch(f["path"], path):
                    continue
                if f["count"] is not None:
                    f["count"] -= 1
                    if f["count"] <= 0:
                        self.faults.remove(f)
                return dict(f)
        return None

    def reset(self):
        with self.lock:
            self.faults = []
            self.requests = collections.deque(maxlen=REQUEST_LOG)
        self.store.reset()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes; with Nagle the body waits for the client's delayed
    # ACK of the headers (about 40 ms per answer on a kept-alive connection).
    disable_nagle_algorithm = True
    server_version = "kube-emulator"
    control_only = False

    def log_message(self, fmt, *args):  # quiet: tests read the request log instead
        pass

    # --- plumbing ---------------------------------------------------------------------------

    def _send(self, code, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (
            body.encode() if isinstance(body, str) else
            json.dumps(body, separators=(",", ":")).encode())
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-cache, private")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _error(self, err):
        self._send(err.code, err.status())

    def _body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(out)
                out.append(self.rfile.read(size))
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _user(self):
        """(auth kind, user) of the request, or None when it has no valid credentials."""
        auth = self.headers.get("Authorization") or ""
        if auth.startswith("Bearer "):
            return ("token", "token-user") if auth[7:].strip() == self.emu.token else None
        if self.emu.tls and isinstance(self.connection, ssl.SSLSocket):
            cert = self.connection.getpeercert()
            if cert:
                cn = [v for rdn in cert.get("subject", ()) for k, v in rdn if k == "commonName"]
                return ("cert", cn[0] if cn else "")
        if auth:
            return None
        return None if self.emu.tls else ("none", "")

    def do_GET(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    def do_PUT(self):
        self._dispatch()

    def do_PATCH(self):
        self._dispatch()

    def do_DELETE(self):
        self._dispatch()

    def do_HEAD(self):
        self._dispatch()

    def _dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True)
                 .items()}
        body = self._body()
        if path.startswith("/_emulator/"):
            if not self.control_only and self._user() is None:
                return self._error(ApiError(401, "Unauthorized", "Unauthorized"))
            return self._control(path, body)
        if self.control_only:
            return self._error(ApiError(404, "NotFound", "the control port serves /_emulator/"))
        who = self._user()
        self.emu.record({"method": self.command, "path": path, "query": url.query,
                         "content_type": self.headers.get("Content-Type") or "",
                         "accept": self.headers.get("Accept") or "",
                         "user_agent": self.headers.get("User-Agent") or "",
                         "auth": who[0] if who else "invalid", "user": who[1] if who else "",
                         "body": body[:65536].decode("utf-8", "replace")})
        fault = self.emu.take_fault(self.command, path)
        if fault:
            if fault["delay_ms"]:
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault["drop"]:
                return self._drop()
            if fault["status"]:
                text = fault["body"]
                if text is None:
                    text = json.dumps(ApiError(fault["status"], "InternalError",
                                               "injected fault").status())
                try:
                    json.loads(text)
                    ctype = "application/json"
                except ValueError:
                    ctype = "text/plain; charset=utf-8"
                return self._send(fault["status"], text.encode(), ctype)
        if who is None:
            return self._error(ApiError(401, "Unauthorized", "Unauthorized"))
        try:
            self._route(path, query, body)
        except ApiError as e:
            self._error(e)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _drop(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "4096")
        self.end_headers()
        self.wfile.write(b'{"kind":"Status","apiVersion":"v1","metad')
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # --- routing -----------------------------------------------------------------------------

    def _route(self, path, query, body):
        c = self.emu.catalog
        accept = self.headers.get("Accept") or ""
        if path in ("/healthz", "/readyz", "/livez"):
            return self._send(200, b"ok", "text/plain; charset=utf-8")
        if path == "/version":
            return self._send(200, VERSION)
        if path in ("/api", "/apis"):
            if self.command != "GET":
                raise ApiError(405, "MethodNotAllowed", "the server does not allow this method")
            if cat.wants_aggregated(accept):
                return self._send(200, cat.aggregated(c, path == "/api"), cat.AGGREGATED_TYPE)
            return self._send(200, cat.api_versions() if path == "/api" else
                              cat.api_group_list(c))
        if path == "/openapi/v3":
            return self._send(200, cat.openapi_index(c))
        if path.startswith("/openapi/v3/"):
            doc = cat.openapi_document(c, path[len("/openapi/v3/"):])
            if doc is None:
                raise _not_found_path()
            return self._send(200, doc)
        parts = [urllib.parse.unquote(p) for p in path.strip("/").split("/")]
        if parts[0] == "api" and len(parts) >= 2:
            group, version, rest = "", parts[1], parts[2:]
        elif parts[0] == "apis" and len(parts) >= 3:
            group, version, rest = parts[1], parts[2], parts[3:]
        elif parts[0] == "apis" and len(parts) == 2:
            doc = cat.api_group(c, parts[1])
            if doc is None:
                raise _not_found_path()
            return self._send(200, doc)
        else:
            raise _not_found_path()
        if not rest:
            doc = cat.resource_list(c, group, version)
            if doc is None:
                raise _not_found_path()
            return self._send(200, doc)
        ns, plural, name, sub = _split_resource_path(rest)
        res = c.find(group, version, plural)
        if res is None or (ns is not None and not res.namespaced):
            raise _not_found_path()
        if sub is not None and sub not in res.subresources:
            raise _not_found_path()
        if res.namespaced and ns is None and name is not None:
            raise _not_found_path()
        self._resource(res, ns, name, sub, query, body)

    def _resource(self, res, ns, name, sub, query, body):
        store = self.emu.store
        method = self.command
        manager = query.get("fieldManager") or (self.headers.get("User-Agent") or "").split("/")[0]
        if len(manager) > 128:
            raise ApiError(422, "Invalid", "PatchOptions.meta.k8s.io \"\" is invalid: "
                           "fieldManager: Too long: may not be more than 128 bytes")
        if name is None:
            if method == "GET" and query.get("watch") in ("true", "1"):
                return self._watch(res, ns, query)
            if method == "GET":
                return self._list(res, ns, query)
            if method == "POST":
                if res.namespaced and ns is None:
                    raise _not_found_path()
                obj = store.create(res, ns, self._json(body), query, manager)
                return self._send(201, obj)
            if method == "DELETE":
                return self._delete_collection(res, ns, query, body)
            raise ApiError(405, "MethodNotAllowed", "the server does not allow this method on "
                           "the requested resource")
        if sub == "scale":
            return self._scale(res, ns, name, query, body, manager)
        if method == "GET":
            obj = store.get(res, ns, name)
            if tables.wants_table(self.headers.get("Accept")):
                return self._send(200, tables.table(res, [obj], {"resourceVersion": obj[
                    "metadata"].get("resourceVersion", "")}, query.get("includeObject")),
                    tables.TABLE_TYPE)
            return self._send(200, obj)
        if method == "PUT":
            return self._send(200, store.update(res, ns, name, self._json(body), query, manager,
                                                sub))
        if method == "PATCH":
            ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
            if ctype not in PATCH_TYPES or (
                    res.custom and ctype == "application/strategic-merge-patch+json"):
                accepted = [t for t in PATCH_TYPES if not (
                    res.custom and t == "application/strategic-merge-patch+json")]
                raise ApiError(415, "UnsupportedMediaType",
                               f"the body of the request was in an unknown format - accepted "
                               f"media types include: {', '.join(accepted)}")
            if ctype == "application/apply-patch+yaml":
                if not query.get("fieldManager"):
                    raise ApiError(422, "Invalid", 'PatchOptions.meta.k8s.io "" is invalid: '
                                   "fieldManager: Required value: is required for apply patch",
                                   {"group": "meta.k8s.io", "kind": "PatchOptions",
                                    "causes": [{"reason": "FieldValueRequired",
                                                "message": "Required value: is required for "
                                                           "apply patch",
                                                "field": "fieldManager"}]})
                patch = self._yaml(body)
            else:
                if query.get("force"):
                    raise ApiError(422, "Invalid", 'PatchOptions.meta.k8s.io "" is invalid: '
                                   "force: Forbidden: may not be specified for non-apply patch")
                patch = self._json(body)
            obj = store.patch(res, ns, name, ctype, patch, query, manager, sub)
            created = obj.pop("_created", False)
            return self._send(201 if created else 200, obj)
        if method == "DELETE":
            options = self._json(body) if body.strip() else {}
            return self._send(200, store.delete(res, ns, name, options, query))
        raise ApiError(405, "MethodNotAllowed", "the server does not allow this method on the "
                       "requested resource")

    def _scale(self, res, ns, name, query, body, manager):
        method = self.command
        if method not in ("GET", "PUT", "PATCH"):
            raise ApiError(405, "MethodNotAllowed", "the server does not allow this method on "
                           "the requested resource")
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        doc = self._json(body) if method != "GET" else None
        self._send(200, self.emu.store.scale(res, ns, name, method, ctype, doc, query, manager))

    def _json(self, body):
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip()
        if "protobuf" in ctype:
            raise ApiError(415, "UnsupportedMediaType",
                           f'the body of the request was in an unknown format - accepted media '
                           f'types include: application/json, application/yaml')
        try:
            return json.loads(body or b"{}")
        except ValueError as e:
            if ctype in ("application/yaml", "application/apply-patch+yaml") and yaml:
                return self._yaml(body)
            raise errors.bad_request(f"couldn't get version/kind; json parse error: {e}")

    def _yaml(self, body):
        try:
            return json.loads(body)
        except ValueError:
            pass
        if yaml is None:
            raise errors.bad_request("YAML bodies need python3-yaml")
        try:
            doc = yaml.safe_load(body)
        except yaml.YAMLError as e:
            raise errors.bad_request(f"error decoding YAML: {e}")
        # Timestamps and dates become strings again, as in a JSON body.
        return json.loads(json.dumps(doc, default=_yaml_scalar))

    def _selectors(self, query):
        try:
            labels = selection.parse_labels(query.get("labelSelector", ""))
            fields = selection.parse_fields(query.get("fieldSelector", ""))
        except selection.SelectorError as e:
            raise errors.bad_request(f"unable to parse requirement: {e}")
        return labels, fields

    def _list(self, res, ns, query):
        labels, fields = self._selectors(query)
        try:
            limit = max(int(query.get("limit") or 0), 0)
        except ValueError:
            raise errors.bad_request(f"invalid limit {query.get('limit')!r}")
        after = None
        if query.get("continue"):
            try:
                token = json.loads(base64.urlsafe_b64decode(query["continue"]))
                after = tuple(token["after"])
            except (ValueError, KeyError, TypeError):
                raise ApiError(400, "BadRequest", "continue key is not valid: illegal base64 "
                               "data")
        items, rv, last, remaining = self.emu.store.list(
            res, ns, labels, fields, selection.labels_match, selection.fields_match, limit, after)
        meta = {"resourceVersion": rv}
        if last is not None:
            token = json.dumps({"rv": rv, "after": list(last)}).encode()
            meta["continue"] = base64.urlsafe_b64encode(token).decode()
            meta["remainingItemCount"] = remaining
        if tables.wants_table(self.headers.get("Accept")):
            return self._send(200, tables.table(res, items, meta, query.get("includeObject")),
                              tables.TABLE_TYPE)
        doc = {"kind": res.kind + "List", "apiVersion": res.api_version, "metadata": meta,
               "items": items}
        self._send(200, doc)

    def _delete_collection(self, res, ns, query, body):
        labels, fields = self._selectors(query)
        options = self._json(body) if body.strip() else {}
        items = self.emu.store.list(res, ns, labels, fields, selection.labels_match,
                                    selection.fields_match)[0]
        done = []
        for item in items:
            m = item["metadata"]
            try:
                self.emu.store.delete(res, m.get("namespace"), m["name"], options, query)
                done.append(item)
            except ApiError:
                pass
        self._send(200, {"kind": res.kind + "List", "apiVersion": res.api_version,
                         "metadata": {"resourceVersion": str(self.emu.store.rv)},
                         "items": done})

    # --- watch -------------------------------------------------------------------------------

    def _chunk(self, obj):
        data = (json.dumps(obj, separators=(",", ":")) + "\n").encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def _watch(self, res, ns, query):
        labels, fields = self._selectors(query)
        store = self.emu.store
        timeout = min(float(query.get("timeoutSeconds") or 1800), 1800)
        deadline = time.monotonic() + timeout
        since = query.get("resourceVersion") or ""

        def wanted(obj):
            m = obj["metadata"]
            if ns and m.get("namespace") != ns:
                return False
            if labels and not selection.labels_match(labels, m.get("labels")):
                return False
            return not fields or selection.fields_match(fields, obj)

        def shown(obj):
            out = dict(obj)
            out["apiVersion"] = res.api_version
            out["kind"] = res.kind
            return out

        initial = []
        expired = False
        with store.lock:
            if since in ("", "0"):
                items, rv = store.list(res, ns, labels, fields, selection.labels_match,
                                       selection.fields_match)[:2]
                initial = [{"type": "ADDED", "object": shown(i)} for i in items]
                last = int(rv)
            else:
                try:
                    last = int(since)
                except ValueError:
                    raise errors.bad_request(f"invalid resource version {since!r}")
                if len(store.events) == store.events.maxlen and last < store.events[0][0] - 1:
                    # The events after `last` are no longer kept: the client must list again.
                    gone = ApiError(410, "Expired", f"too old resource version: {last} "
                                    f"({store.events[0][0] - 1})")
                    initial = [{"type": "ERROR", "object": gone.status()}]
                    expired = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for e in initial:
                self._chunk(e)
            while not expired:
                with store.lock:
                    batch = _events_after(store, res.storage_key, last)
                    while not batch:
                        left = deadline - time.monotonic()
                        if left <= 0:
                            break
                        store.changed.wait(min(left, 1.0))
                        batch = _events_after(store, res.storage_key, last)
                if not batch:
                    break
                for rv, etype, obj in batch:
                    last = rv
                    if wanted(obj):
                        self._chunk({"type": etype, "object": shown(obj)})
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    # --- control ----------------------------------------------------------------------------

    def _control(self, path, body):
        emu = self.emu
        try:
            req = json.loads(body) if body.strip() else {}
        except ValueError:
            return self._send(400, {"error": "body is not JSON"})
        op = path[len("/_emulator/"):].strip("/")
        try:
            if op == "requests" and self.command == "GET":
                with emu.lock:
                    return self._send(200, {"requests": list(emu.requests)})
            if op == "requests" and self.command == "DELETE":
                with emu.lock:
                    emu.requests.clear()
                return self._send(200, {})
            if op == "reset":
                emu.reset()
                return self._send(200, {})
            if op == "auto-ready":
                emu.store.auto_ready = bool(req.get("enabled", True))
                return self._send(200, {})
            if op in ("ready", "fail-job"):
                res = _resource_of(emu.catalog, req)
                obj = emu.store.mark_ready(res, req.get("namespace") or "", req.get("name", ""),
                                           failed=(op == "fail-job"))
                return self._send(200, obj)
            if op == "faults" and self.command == "POST":
                with emu.lock:
                    fault = {"id": emu.next_fault, "method": req.get("method") or "",
                             "path": req.get("path") or ".*",
                             "status": int(req.get("status") or 0),
                             "body": req.get("body"), "delay_ms": int(req.get("delay_ms") or 0),
                             "drop": bool(req.get("drop")),
                             "count": int(req["count"]) if req.get("count") else None}
                    re.compile(fault["path"])
                    emu.next_fault += 1
                    emu.faults.append(fault)
                return self._send(200, {"id": fault["id"]})
            if op == "faults" and self.command == "DELETE":
                with emu.lock:
                    emu.faults = []
                return self._send(200, {})
        except ApiError as e:
            return self._error(e)
        except (re.error, ValueError, TypeError) as e:
            return self._send(400, {"error": str(e)})
        return self._send(404, {"error": f"no control operation {self.command} {op}"})


def _yaml_scalar(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return value.isoformat() + "Z"
    return str(value)


def _events_after(store, key, last):
    """Events of one resource newer than `last`, oldest first (requires store.lock held)."""
    out = []
    for rv, k, etype, obj in reversed(store.events):
        if rv <= last:
            break
        if k == key:
            out.append((rv, etype, obj))
    out.reverse()
    return out


def _resource_of(catalog, req):
    api_version = req.get("apiVersion") or "v1"
    group, _, version = api_version.rpartition("/")
    res = catalog.find_kind(group, version, req.get("kind") or "")
    if res is None:
        raise errors.bad_request(f"no kind {req.get('kind')!r} in {api_version}")
    return res


def _not_found_path():
    return ApiError(404, "NotFound", "the server could not find the requested resource",
                    {})


def _split_resource_path(rest):
    """(namespace or None, plural, name or None, subresource or None)."""
    if rest[0] == "namespaces" and len(rest) >= 3 and rest[2] not in ("status", "finalize"):
        ns, rest = rest[1], rest[2:]
    else:
        ns = None
    plural = rest[0]
    name = rest[1] if len(rest) > 1 else None
    sub = rest[2] if len(rest) > 2 else None
    if len(rest) > 3:
        raise _not_found_path()
    return ns, plural, name, sub


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # Failed handshakes (a client that does not trust our CA) and vanished clients are part
        # of what tests do; other errors get their trace.
        err = sys.exc_info()[1]
        if isinstance(err, (ssl.SSLError, ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready-file")
    p.add_argument("--tls", metavar="DIR")
    p.add_argument("--kubeconfig")
    p.add_argument("--token")
    p.add_argument("--user", default="emulator-admin")
    p.add_argument("--group", default="system:masters")
    p.add_argument("--termination-ms", type=int, default=200)
    p.add_argument("--auto-ready", action="store_true")
    p.add_argument("--event-log", type=int, default=50000,
                   help="events kept for watches; older resource versions get 410 Expired")
    args = p.parse_args()
    if not args.token:
        args.token = secrets.token_hex(16)
    emu = Emulator(args)
    handler = type("MainHandler", (Handler,), {"emu": emu})
    server = Server(("127.0.0.1", args.port), handler)
    files = None
    if args.tls:
        files = pki.make(args.tls, args.user, args.group)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(files["server.crt"], files["server.key"])
        ctx.load_verify_locations(files["ca.crt"])
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.set_alpn_protocols(["http/1.1"])
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    control = Server(("127.0.0.1", 0), type("ControlHandler", (Handler,),
                                            {"emu": emu, "control_only": True}))
    port = server.server_address[1]
    scheme = "https" if args.tls else "http"
    url = f"{scheme}://127.0.0.1:{port}"
    if args.kubeconfig:
        pki.write_kubeconfig(args.kubeconfig, url, args.token, files)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    info = {"port": port, "control_port": control.server_address[1], "url": url,
            "token": args.token, "kubeconfig": args.kubeconfig or ""}
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump(info, f)
        os.replace(tmp, args.ready_file)
    print(json.dumps(info), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
