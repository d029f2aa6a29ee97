"""Label selectors (the list-parameter grammar) and field selectors."""

import re

_KEY = re.compile(r"^([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*/)?"
                  r"[A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?$")
_VALUE = re.compile(r"^([A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])?)?$")


class SelectorError(ValueError):
    pass


def _split_top(text):
    """Splits at commas outside parentheses."""
    parts, depth, cur = [], 0, []
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(ch)
    parts.append("".join(cur))
    return parts


def _check_key(key):
    if len(key.split("/")[-1]) > 63 or not _KEY.match(key):
        raise SelectorError(f"invalid label key \"{key}\"")
    return key


def _check_value(value):
    if len(value) > 63 or not _VALUE.match(value):
        raise SelectorError(f"invalid label value: \"{value}\"")
    return value


def parse_labels(text):
    """A list of (key, op, values) requirements; ops: in, notin, exists, !exists, gt, lt.
    = and == become in with one value, != becomes notin."""
    reqs = []
    if not text or not text.strip():
        return reqs
    for raw in _split_top(text):
        part = raw.strip()
        if not part:
            raise SelectorError("found ',', expected: identifier")
        m = re.match(r"^(\S+?)\s+(in|notin)\s*\((.*)\)$", part)
        if m:
            values = [_check_value(v.strip()) for v in m.group(3).split(",")]
            reqs.append((_check_key(m.group(1)), m.group(2), set(values)))
            continue
        m = re.match(r"^([^=!<>\s]+)\s*(==|=|!=|<|>)\s*(.*)$", part)
        if m:
            key, op, value = _check_key(m.group(1)), m.group(2), m.group(3).strip()
            if op in ("<", ">"):
                if not re.match(r"^-?\d+$", value):
                    raise SelectorError(f"for 'Gt', 'Lt' operators, the value must be an integer")
                reqs.append((key, "gt" if op == ">" else "lt", int(value)))
            else:
                reqs.append((key, "notin" if op == "!=" else "in", {_check_value(value)}))
            continue
        if part.startswith("!"):
            reqs.append((_check_key(part[1:].strip()), "!exists", None))
            continue
        if re.search(r"\s", part):
            raise SelectorError(f"unable to parse requirement: \"{part}\"")
        reqs.append((_check_key(part), "exists", None))
    return reqs


def labels_match(reqs, labels):
    labels = labels or {}
    for key, op, arg in reqs:
        present = key in labels
        if op == "in" and not (present and labels[key] in arg):
            return False
        if op == "notin" and present and labels[key] in arg:
            return False
        if op == "exists" and not present:
            return False
        if op == "!exists" and present:
            return False
        if op in ("gt", "lt"):
            try:
                n = int(labels.get(key, ""))
            except ValueError:
                return False
            if (op == "gt" and not n > arg) or (op == "lt" and not n < arg):
                return False
    return True


def parse_fields(text):
    """[(dotted path, equal?, value)]."""
    reqs = []
    if not text or not text.strip():
        return reqs
    for part in text.split(","):
        m = re.match(r"^\s*([^=!\s]+)\s*(==|=|!=)\s*(.*?)\s*$", part)
        if not m:
            raise SelectorError(f"invalid selector: '{text}'; can't understand '{part}'")
        reqs.append((m.group(1), m.group(2) != "!=", m.group(3)))
    return reqs


def fields_match(reqs, obj):
    for path, equal, value in reqs:
        cur = obj
        for p in path.split("."):
            cur = cur.get(p) if isinstance(cur, dict) else None
        have = "" if cur is None else (cur if isinstance(cur, str) else str(cur))
        if (have == value) != equal:
            return False
    return True
