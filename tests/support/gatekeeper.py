#!/usr/bin/python3
"""A gatekeeper for tests, on 127.0.0.1.

GET  .../api/v1/gatekeeper/nonce                 -> a fresh nonce (text/plain)
POST .../api/v1/gatekeeper/operations/get-key    -> the configured RepoKey as JSON, when the
     multipart form holds exactly the fields token, cert.pem and cert-bundle.crt (plain fields,
     in that order), the token is a PS512 JWT whose signature verifies with the public key of
     cert.pem (any PSS salt length), whose jti is a nonce this server issued and not yet used,
     whose iss is the certificate subject's common name and whose exp lies within the next 60 s.
     Anything else is answered 401 with the reason as text.

Usage: gatekeeper.py CONFIG.json PORT_FILE
CONFIG: {"nonce_status": 200, "answer": {...}, "log": "/path/requests.jsonl"}; with
"answers_raw" (a list of texts), a request whose query holds answer=N is answered with the N-th
text as it is.
The chosen port is written to PORT_FILE once the server listens. Every request is logged as a
JSON line: method, path, status, reason, and for get-key the form fields and decoded claims.
"""

import base64
import email.parser
import email.policy
import json
import os
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

CONFIG = {}
NONCES = set()
LOCK = threading.Lock()


def log(entry):
    with LOCK, open(CONFIG["log"], "a") as f:
        f.write(json.dumps(entry) + "\n")


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def parse_form(content_type, body):
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not msg.is_multipart():
        raise ValueError("not a multipart form")
    fields = []
    for part in msg.iter_parts():
        if part.get_content_disposition() != "form-data":
            raise ValueError("part without form-data disposition")
        if part.get_filename() is not None or part["Content-Type"] is not None:
            raise ValueError("field %s is not a plain field" % part.get_param("name", header="content-disposition"))
        fields.append((part.get_param("name", header="content-disposition"),
                       part.get_payload(decode=True)))
    return fields


def check_key_request(content_type, body):
    """Returns (claims, fields) or raises ValueError with the reason."""
    fields = parse_form(content_type, body)
    names = [n for n, _ in fields]
    if names != ["token", "cert.pem", "cert-bundle.crt"]:
        raise ValueError("form fields %s" % names)
    form = dict(fields)
    token = form["token"].decode()
    cert = x509.load_pem_x509_certificate(form["cert.pem"])
    end = b"-----END CERTIFICATE-----"
    bundle = [b + end for b in form["cert-bundle.crt"].split(end) if b"-----BEGIN" in b]
    if not bundle:
        raise ValueError("no certificate in cert-bundle.crt")
    for pem in bundle:
        x509.load_pem_x509_certificate(pem)
    header = jwt.get_unverified_header(token)
    if header != {"alg": "PS512", "typ": "JWT"}:
        raise ValueError("header %s" % header)
    signing_input, _, signature = token.rpartition(".")
    key = cert.public_key()
    if not isinstance(key, rsa.RSAPublicKey):
        raise ValueError("certificate key is not RSA")
    try:
        key.verify(b64url(signature), signing_input.encode(),
                   padding.PSS(mgf=padding.MGF1(hashes.SHA512()), salt_length=padding.PSS.AUTO),
                   hashes.SHA512())
    except InvalidSignature:
        raise ValueError("bad signature")
    claims = jwt.decode(token, options={"verify_signature": False})
    if sorted(claims) != ["exp", "iss", "jti"]:
        raise ValueError("claims %s" % sorted(claims))
    now = time.time()
    if not (now < claims["exp"] <= now + 61):
        raise ValueError("exp %s not within 60 s of %d" % (claims["exp"], now))
    cn = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[-1].value
    if claims["iss"] != cn:
        raise ValueError("iss %r is not %r" % (claims["iss"], cn))
    with LOCK:
        if claims["jti"] not in NONCES:
            raise ValueError("unknown nonce %r" % claims["jti"])
        NONCES.discard(claims["jti"])
    return claims, {n: v.decode() for n, v in fields}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, content_type="text/plain", entry=None):
        e = {"method": self.command, "path": self.path, "status": status}
        e.update(entry or {})
        log(e)  # before the answer, so that a client that has it finds the request logged
        data = body.encode()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status != 204:
            self.wfile.write(data)

    def do_GET(self):
        if not self.path.split("?")[0].endswith("/api/v1/gatekeeper/nonce"):
            return self.answer(404, "not found")
        status = CONFIG.get("nonce_status", 200)
        nonce = secrets.token_hex(16)
        with LOCK:
            NONCES.add(nonce)
        self.answer(status, nonce if status != 204 else "")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if not self.path.split("?")[0].endswith("/api/v1/gatekeeper/operations/get-key"):
            return self.answer(404, "not found")
        try:
            claims, fields = check_key_request(self.headers.get("Content-Type", ""), body)
        except Exception as e:  # every refusal is an answer, never a dead server
            return self.answer(401, str(e), entry={"reason": str(e)})
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "answer" in query:
            answer = CONFIG["answers_raw"][int(query["answer"][0])]
        else:
            answer = json.dumps(CONFIG["answer"])
        self.answer(200, answer, "application/json",
                    {"claims": claims, "fields": fields, "accept": self.headers.get("Accept")})

    def log_message(self, *args):
        pass


def main():
    with open(sys.argv[1]) as f:
        CONFIG.update(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
