"""API errors answered as Status objects."""


class ApiError(Exception):
    def __init__(self, code, reason, message, details=None):
        super().__init__(message)
        self.code = code
        self.reason = reason
        self.message = message
        self.details = details

    def status(self):
        out = {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
               "message": self.message, "reason": self.reason}
        if self.details is not None:
            out["details"] = self.details
        out["code"] = self.code
        return out


def _details(res, name):
    d = {"name": name} if name else {}
    if res.group:
        d["group"] = res.group
    d["kind"] = res.plural
    return d


def not_found(res, name):
    return ApiError(404, "NotFound", f'{res.group_resource} "{name}" not found', _details(res, name))


def already_exists(res, name, prefix=""):
    return ApiError(409, "AlreadyExists", f'{prefix}{res.group_resource} "{name}" already exists',
                    _details(res, name))


def conflict(res, name, why):
    return ApiError(409, "Conflict",
                    f'Operation cannot be fulfilled on {res.group_resource} "{name}": {why}',
                    _details(res, name))


STALE = "the object has been modified; please apply your changes to the latest version and try again"


def forbidden(res, name, why, causes=None):
    d = _details(res, name)
    if causes:
        d["causes"] = causes
    return ApiError(403, "Forbidden", f'{res.group_resource} "{name}" is forbidden: {why}', d)


def invalid(res, name, causes):
    """causes: [(type, field, message)] where message is the text after 'field: '."""
    text = ", ".join(f"{field}: {msg}" for _, field, msg in causes)
    d = {"name": name}
    if res.group:
        d["group"] = res.group
    d["kind"] = res.kind
    d["causes"] = [{"reason": t, "message": m, "field": f} for t, f, m in causes]
    return ApiError(422, "Invalid", f'{res.group_kind} "{name}" is invalid: {text}', d)


def bad_request(message):
    return ApiError(400, "BadRequest", message)
