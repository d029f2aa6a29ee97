#!/usr/bin/env python3
"""Checks the OpenAPI document of the service: its structure, its routes, and real answers.

  check_openapi.py lint DOC
      The document is valid YAML, declares OpenAPI 3.0.x, every local $ref resolves, every
      operation has an operationId (unique) and responses with well-formed status codes, and
      every {variable} of a path has a required path parameter (and no path parameter is
      declared that the path lacks).

  check_openapi.py routes DOC ROUTES_FILE [--both-ways]
      ROUTES_FILE has one "METHOD PATH" a line, as the router registers them (blank lines and
      lines starting with # are skipped). Each must be documented with that method and path;
      with --both-ways each documented operation must also be in the file.

  check_openapi.py answers DOC ANSWERS_FILE
      ANSWERS_FILE has one JSON object a line: {"method": "GET", "path": "/api/v2/...",
      "status": 200, "body": <the parsed JSON body, or null when there was none>}. Each answer
      must match a documented path template and method, its status must be documented, and
      its body must validate against the documented schema (OpenAPI 3.0 schemas are turned
      into JSON Schema draft 4: nullable becomes a type union, int32/int64 formats become
      bounds, #/components/schemas refs are resolved).

Exit status: 0 when everything holds, 1 when something does not (each difference is printed),
2 for bad usage or an unreadable input file.

Needs only python3-yaml and python3-jsonschema.
"""
import argparse
import copy
import json
import re
import sys

import jsonschema
import yaml

try:  # jsonschema 4.18 and later resolve references with the referencing package
    from referencing.exceptions import Unresolvable as REF_ERROR
except ImportError:
    REF_ERROR = jsonschema.exceptions.RefResolutionError

HTTP_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
STATUS_KEY = re.compile(r"^([1-5][0-9][0-9]|[1-5]XX|default)$")
VARIABLE = re.compile(r"\{([^{}/]+)\}")
INT_BOUNDS = {"int32": (-(2**31), 2**31 - 1), "int64": (-(2**63), 2**63 - 1)}


class InputError(Exception):
    """An input file that cannot be read or parsed at all (exit status 2)."""


# --- loading -----------------------------------------------------------------------------


def load_document(path):
    """Returns (document, problems). The document is None when it cannot be used at all."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}") from e
    try:
        doc = yaml.safe_load(text)
    except yaml.YAMLError as e:
        return None, [f"not valid YAML: {e}"]
    if not isinstance(doc, dict):
        return None, ["the document is not a mapping"]
    return doc, []


def resolve_pointer(doc, ref):
    """Follows a local reference ("#/a/b"); raises KeyError when it leads nowhere."""
    if not isinstance(ref, str) or not ref.startswith("#"):
        raise KeyError(f"not a local reference: {ref!r}")
    node = doc
    if ref in ("#", "#/"):
        return node
    if not ref.startswith("#/"):
        raise KeyError(f"not a JSON pointer: {ref!r}")
    for raw in ref[2:].split("/"):
        token = raw.replace("~1", "/").replace("~0", "~")
        if isinstance(node, dict) and token in node:
            node = node[token]
        elif isinstance(node, list) and token.isdigit() and int(token) < len(node):
            node = node[int(token)]
        else:
            raise KeyError(f"unresolved $ref {ref!r}")
    return node


def deref(doc, node, seen=None):
    """A $ref object replaced by what it points at (following chains)."""
    seen = seen or set()
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if ref in seen:
            raise KeyError(f"$ref cycle at {ref!r}")
        seen.add(ref)
        node = resolve_pointer(doc, ref)
    return node


def operations(doc):
    """(path, method, operation, path item) for every documented operation."""
    paths = doc.get("paths")
    if not isinstance(paths, dict):
        return
    for path, item in paths.items():
        if not isinstance(item, dict):
            continue
        for method in HTTP_METHODS:
            op = item.get(method)
            if isinstance(op, dict):
                yield path, method, op, item


# --- lint --------------------------------------------------------------------------------


def walk_refs(node, where="#"):
    if isinstance(node, dict):
        for key, value in node.items():
            child = f"{where}/{str(key).replace('~', '~0').replace('/', '~1')}"
            if key == "$ref" and isinstance(value, str):
                yield where, value
            else:
                yield from walk_refs(value, child)
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from walk_refs(value, f"{where}/{i}")


def lint(doc):
    problems = []
    version = doc.get("openapi")
    if not isinstance(version, str) or not re.fullmatch(r"3\.0\.\d+", version):
        problems.append(f"openapi: {version!r} is not a 3.0.x version (write it as a quoted text)")
    info = doc.get("info")
    if not isinstance(info, dict) or not info.get("title") or not info.get("version"):
        problems.append("info: needs a title and a version")
    if not isinstance(doc.get("paths"), dict) or not doc["paths"]:
        problems.append("paths: missing or empty")

    for where, ref in walk_refs(doc):
        try:
            resolve_pointer(doc, ref)
        except KeyError as e:
            problems.append(f"{where}: {e.args[0]}")

    seen_ids = {}
    for path, method, op, item in operations(doc):
        name = f"{method.upper()} {path}"
        if not path.startswith("/"):
            problems.append(f"{name}: the path does not start with /")
        op_id = op.get("operationId")
        if not isinstance(op_id, str) or not op_id:
            problems.append(f"{name}: no operationId")
        elif op_id in seen_ids:
            problems.append(f"{name}: operationId {op_id} is also used by {seen_ids[op_id]}")
        else:
            seen_ids[op_id] = name
        responses = op.get("responses")
        if not isinstance(responses, dict) or not responses:
            problems.append(f"{name}: no responses")
        else:
            for code, response in responses.items():
                if not isinstance(code, str):
                    problems.append(f"{name}: response code {code!r} must be a quoted text")
                elif not STATUS_KEY.match(code):
                    problems.append(f"{name}: response code {code!r} is not a status")
                try:
                    response = deref(doc, response)
                except KeyError:
                    continue  # reported with the $refs
                if not isinstance(response, dict) or "description" not in response:
                    problems.append(f"{name}: response {code} has no description")
        problems.extend(check_path_parameters(doc, path, method, op, item))
    return problems


def declared_parameters(doc, op, item):
    """The parameters of an operation, those of its path item included, by (in, name)."""
    params = {}
    for source in (item.get("parameters"), op.get("parameters")):
        for p in source or []:
            try:
                p = deref(doc, p)
            except KeyError:
                continue
            if isinstance(p, dict) and "name" in p and "in" in p:
                params[(p["in"], p["name"])] = p
    return params


def check_path_parameters(doc, path, method, op, item):
    name = f"{method.upper()} {path}"
    problems = []
    variables = VARIABLE.findall(path)
    for var in sorted(set(v for v in variables if variables.count(v) > 1)):
        problems.append(f"{name}: path variable {{{var}}} appears more than once")
    params = declared_parameters(doc, op, item)
    for var in variables:
        p = params.get(("path", var))
        if p is None:
            problems.append(f"{name}: path variable {{{var}}} has no path parameter")
        elif p.get("required") is not True:
            problems.append(f"{name}: path parameter {var} must be required: true")
    for where, var in params:
        if where == "path" and var not in variables:
            problems.append(f"{name}: path parameter {var} is not in the path")
    return problems


# --- routes ------------------------------------------------------------------------------


def read_routes(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}") from e
    routes = []
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != 2 or fields[0].lower() not in HTTP_METHODS:
            raise InputError(f"{path}:{number}: expected 'METHOD PATH', got {line!r}")
        routes.append((fields[0].upper(), fields[1]))
    return routes


def template_shape(path):
    return VARIABLE.sub("{}", path)


def compare_routes(doc, routes, both_ways):
    documented = {(m.upper(), p) for p, m, _, _ in operations(doc)}
    shapes = {}
    for method, path in documented:
        shapes.setdefault((method, template_shape(path)), []).append(path)
    problems = []
    for method, path in sorted(set(routes)):
        if (method, path) in documented:
            continue
        hint = ""
        near = shapes.get((method, template_shape(path)))
        if near:
            hint = f" (documented with other variable names: {', '.join(sorted(near))})"
        elif any(p == path for _, p in documented):
            others = sorted(m for m, p in documented if p == path)
            hint = f" (the path is documented for {', '.join(others)} only)"
        problems.append(f"not documented: {method} {path}{hint}")
    if both_ways:
        registered = set(routes)
        for method, path in sorted(documented - registered):
            problems.append(f"documented but not a route of the service: {method} {path}")
    return problems


# --- answers -----------------------------------------------------------------------------


def template_regex(path):
    pieces = []
    last = 0
    for m in VARIABLE.finditer(path):
        pieces.append(re.escape(path[last : m.start()]))
        pieces.append("[^/]+")
        last = m.end()
    pieces.append(re.escape(path[last:]))
    return re.compile("^" + "".join(pieces) + "$")


def match_path(doc, concrete):
    """The documented template that a concrete path matches; literal segments win."""
    concrete = concrete.split("?", 1)[0].split("#", 1)[0]
    candidates = []
    for template in (doc.get("paths") or {}):
        if template_regex(template).match(concrete):
            variables = len(VARIABLE.findall(template))
            literal = len(VARIABLE.sub("", template))
            candidates.append((variables, -literal, template))
    return min(candidates)[2] if candidates else None


def to_json_schema(node):
    """An OpenAPI 3.0 schema object as a JSON Schema draft 4 schema."""
    if isinstance(node, list):
        return [to_json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        ref = node["$ref"]
        if isinstance(ref, str) and ref.startswith("#/components/schemas/"):
            ref = "#/definitions/" + ref[len("#/components/schemas/") :]
        return {"$ref": ref}
    out = {}
    for key, value in node.items():
        if key in ("properties", "patternProperties", "definitions"):
            out[key] = {name: to_json_schema(s) for name, s in value.items()}
        elif key in ("items", "additionalProperties", "not"):
            out[key] = to_json_schema(value) if isinstance(value, (dict, list)) else value
        elif key in ("allOf", "anyOf", "oneOf"):
            out[key] = [to_json_schema(s) for s in value]
        elif key in ("nullable", "discriminator", "readOnly", "writeOnly", "xml",
                     "externalDocs", "example", "deprecated") or key.startswith("x-"):
            continue
        else:
            out[key] = copy.deepcopy(value)
    bounds = INT_BOUNDS.get(node.get("format")) if node.get("type") == "integer" else None
    if bounds:
        out.setdefault("minimum", bounds[0])
        out.setdefault("maximum", bounds[1])
    if node.get("nullable") is True:
        if "enum" in out and None not in out["enum"]:
            out["enum"] = list(out["enum"]) + [None]
        if "type" in out:
            types = out["type"] if isinstance(out["type"], list) else [out["type"]]
            out["type"] = types + ["null"] if "null" not in types else types
        elif "enum" not in out:
            out = {"anyOf": [{"type": "null"}, out]}
    return out


class AnswerChecker:
    def __init__(self, doc):
        self.doc = doc
        schemas = (doc.get("components") or {}).get("schemas") or {}
        self.definitions = {name: to_json_schema(s) for name, s in schemas.items()}

    def validator(self, schema):
        root = to_json_schema(schema)
        if "$ref" in root:
            root = {"allOf": [root]}
        root["definitions"] = self.definitions
        return jsonschema.Draft4Validator(root)

    def check(self, answer):
        """The problems of one answer (an empty list when it conforms)."""
        method = str(answer.get("method", "")).lower()
        path = answer.get("path")
        status = answer.get("status")
        if method not in HTTP_METHODS or not isinstance(path, str):
            return ["needs a method and a path"]
        try:
            status = int(status)
        except (TypeError, ValueError):
            return [f"status {status!r} is not a number"]
        template = match_path(self.doc, path)
        if template is None:
            return ["no documented path matches"]
        item = self.doc["paths"][template]
        op = item.get(method) if isinstance(item, dict) else None
        if not isinstance(op, dict):
            return [f"{method.upper()} is not documented for {template}"]
        responses = op.get("responses") or {}
        response = None
        for key in (str(status), f"{str(status)[0]}XX", "default"):
            if key in responses:
                response = responses[key]
                break
        if response is None:
            documented = ", ".join(str(k) for k in responses)
            return [f"status {status} is not documented for {op.get('operationId', template)} "
                    f"(documented: {documented})"]
        response = deref(self.doc, response)
        content = response.get("content") or {}
        body = answer.get("body")
        if not content:
            if body is not None:
                return [f"status {status} is documented without a body, but one was sent"]
            return []
        media = next((m for m in content if "json" in m), next(iter(content)))
        schema = (content[media] or {}).get("schema")
        if schema is None:
            return []
        errors = sorted(self.validator(schema).iter_errors(body), key=lambda e: list(e.path))
        return [f"at {json_path(e.path)}: {e.message}" for e in errors]


def json_path(steps):
    out = "$"
    for p in steps:
        out += f"[{p}]" if isinstance(p, int) else f".{p}"
    return out


def read_answers(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}") from e
    answers = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            answer = json.loads(line)
        except json.JSONDecodeError as e:
            raise InputError(f"{path}:{number}: not JSON: {e}") from e
        if not isinstance(answer, dict):
            raise InputError(f"{path}:{number}: not a JSON object")
        answers.append((number, answer))
    return answers


def check_answers(doc, answers):
    """(number checked, list of failure lines)."""
    checker = AnswerChecker(doc)
    failures = []
    for number, answer in answers:
        try:
            problems = checker.check(answer)
        except (KeyError, REF_ERROR) as e:
            problems = [f"the document cannot be followed: {e}"]
        for problem in problems:
            failures.append(f"line {number}: {str(answer.get('method', '')).upper()} "
                            f"{answer.get('path')} {answer.get('status')}: {problem}")
    return len(answers), failures


# --- command line ------------------------------------------------------------------------


def report(title, problems):
    if problems:
        print(f"{title}: {len(problems)} problem(s)")
        for p in problems:
            print(f"  {p}")
        return 1
    print(f"{title}: ok")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="Checks the service's OpenAPI document.")
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("lint", help="structural checks of the document")
    p.add_argument("doc")
    p = sub.add_parser("routes", help="the router's routes against the document")
    p.add_argument("doc")
    p.add_argument("routes_file")
    p.add_argument("--both-ways", action="store_true",
                   help="also fail on documented operations that the file lacks")
    p = sub.add_parser("answers", help="recorded answers against the documented schemas")
    p.add_argument("doc")
    p.add_argument("answers_file")
    args = parser.parse_args(argv)

    try:
        doc, problems = load_document(args.doc)
        if doc is None:
            return report(f"{args.command} {args.doc}", problems)
        if args.command == "lint":
            return report(f"lint {args.doc}", lint(doc))
        if args.command == "routes":
            routes = read_routes(args.routes_file)
            return report(f"routes {args.routes_file} ({len(routes)} routes)",
                          compare_routes(doc, routes, args.both_ways))
        answers = read_answers(args.answers_file)
        checked, failures = check_answers(doc, answers)
        failed_lines = len({f.split(":", 1)[0] for f in failures})
        code = report(f"answers {args.answers_file}", failures)
        print(f"answers: {checked - failed_lines} passed, {failed_lines} failed")
        return code
    except InputError as e:
        print(f"error: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
