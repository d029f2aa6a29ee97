"""Certificates made with the openssl command (a CA, a server certificate for 127.0.0.1 and
localhost, a client certificate whose CN is the user and O the group) and the kubeconfig."""

import base64
import json
import os
import subprocess


def _run(args, cwd):
    subprocess.run(["openssl"] + args, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _key_and_csr(cwd, name, subject):
    _run(["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject], cwd)


def _sign(cwd, name, extensions):
    with open(os.path.join(cwd, f"{name}.ext"), "w") as f:
        f.write(extensions)
    _run(["x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
          "-CAcreateserial", "-out", f"{name}.crt", "-days", "30", "-sha256",
          "-extfile", f"{name}.ext"], cwd)


def make(dir_path, user, group):
    os.makedirs(dir_path, exist_ok=True)
    _run(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", "ca.key", "-out", "ca.crt", "-days", "30", "-subj", "/CN=emulator-ca",
          "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"], dir_path)
    _key_and_csr(dir_path, "server", "/CN=127.0.0.1")
    _sign(dir_path, "server", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                              "extendedKeyUsage=serverAuth\n"
                              "keyUsage=critical,digitalSignature,keyEncipherment\n")
    _key_and_csr(dir_path, "client", f"/O={group}/CN={user}")
    _sign(dir_path, "client", "extendedKeyUsage=clientAuth\n"
                              "keyUsage=critical,digitalSignature,keyEncipherment\n")
    return {n: os.path.join(dir_path, n) for n in
            ("ca.crt", "server.crt", "server.key", "client.crt", "client.key")}


def _b64(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def write_kubeconfig(out, url, token, files):
    """Contexts: with TLS "token" (current), "cert" and "anonymous"; without TLS "plain"."""
    if files is None:
        config = {"apiVersion": "v1", "kind": "Config", "current-context": "plain",
                  "preferences": {},
                  "clusters": [{"name": "emulator", "cluster": {"server": url}}],
                  "users": [{"name": "plain", "user": {}}],
                  "contexts": [{"name": "plain",
                                "context": {"cluster": "emulator", "user": "plain"}}]}
    else:
        config = {"apiVersion": "v1", "kind": "Config", "current-context": "token",
                  "preferences": {},
                  "clusters": [{"name": "emulator", "cluster": {
                      "server": url, "certificate-authority-data": _b64(files["ca.crt"])}}],
                  "users": [
                      {"name": "token-user", "user": {"token": token}},
                      {"name": "cert-user", "user": {
                          "client-certificate-data": _b64(files["client.crt"]),
                          "client-key-data": _b64(files["client.key"])}},
                      {"name": "anonymous", "user": {}}],
                  "contexts": [
                      {"name": "token", "context": {"cluster": "emulator", "user": "token-user"}},
                      {"name": "cert", "context": {"cluster": "emulator", "user": "cert-user"}},
                      {"name": "anonymous",
                       "context": {"cluster": "emulator", "user": "anonymous"}}]}
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(config, f, indent=2)
    os.replace(tmp, out)
