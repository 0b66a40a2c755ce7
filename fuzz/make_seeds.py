#!/usr/bin/python3
"""Seed corpora of the fuzzing targets, made fresh from real tools.

    fuzz/make_seeds.py OUT

writes OUT/<target>/seed-* for every target of fuzz/CMakeLists.txt and
OUT/keys/{agent,principal}.pem, the two RSA keys the agent request target
loads (through $KOVRA_FUZZ_KEYS) so that the seeds' sign requests name keys
the agent holds. Keys and certificates come from ssh-keygen and openssl; the
server's JSON answers from the test server's own record builders; the agent
frames are laid out here as the protocol document gives them.
"""

import base64
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "server"))
import scenario  # noqa: E402  (the test server's records)


def run(*args, cwd):
    return subprocess.run(args, cwd=cwd, check=True, capture_output=True).stdout


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def u32(v):
    return struct.pack(">I", v)


def frame(kind, payload=b""):
    return u32(len(payload) + 1) + bytes([kind]) + payload


def b64raw(b):
    return base64.b64encode(b).decode().rstrip("=")


def pub_blob(path):
    return base64.b64decode(pathlib.Path(path).read_text().split()[1])


class Seeds:
    def __init__(self, out):
        self.out = out
        self.counts = {}

    def add(self, target, data):
        if isinstance(data, str):
            data = data.encode()
        d = self.out / target
        d.mkdir(parents=True, exist_ok=True)
        n = self.counts.get(target, 0)
        self.counts[target] = n + 1
        (d / ("seed-%03d" % n)).write_bytes(data)


def make_keys(work):
    """ssh-keygen keys of every kind, their certificates, openssl certificates."""
    keys = {}
    for name, args in [("rsa", ["-t", "rsa", "-b", "1024"]), ("dsa", ["-t", "dsa"]),
                       ("p256", ["-t", "ecdsa", "-b", "256"]), ("p384", ["-t", "ecdsa", "-b", "384"]),
                       ("p521", ["-t", "ecdsa", "-b", "521"]), ("ed25519", ["-t", "ed25519"])]:
        run("ssh-keygen", "-q", *args, "-N", "", "-C", name + "@kovra", "-f", name, cwd=work)
        keys[name] = work / name
    run("ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", "ca", cwd=work)
    run("ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-N", "", "-f", "rsaca", cwd=work)
    certs = {}
    for i, name in enumerate(keys):
        ca = "rsaca" if i % 2 else "ca"
        extra = ["-h"] if name == "p384" else ["-n", "alice,root", "-O", "force-command=/bin/true",
                                               "-O", "source-address=10.0.0.0/8"]
        run("ssh-keygen", "-q", "-s", ca, "-I", "kovra-" + name, "-z", str(100 + i), "-V", "-5m:+1h",
            *extra, name + ".pub", cwd=work)
        certs[name] = work / (name + "-cert.pub")
    x509 = {}
    for name, alg in [("rsa", ["-newkey", "rsa:2048"]), ("p256", ["-newkey", "ec", "-pkeyopt",
                                                                    "ec_paramgen_curve:P-256"]),
                      ("p384", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"]),
                      ("p521", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-521"])]:
        run("openssl", "req", "-x509", *alg, "-nodes", "-keyout", "x" + name + ".key", "-out",
            "x" + name + ".pem", "-days", "2", "-subj", "/CN=kovra " + name + "/O=Kovra, Inc.", cwd=work)
        run("openssl", "x509", "-in", "x" + name + ".pem", "-outform", "DER", "-out", "x" + name + ".der",
            cwd=work)
        x509[name] = work / ("x" + name)
    return keys, certs, x509


X509_TYPES = {"rsa": "x509v3-ssh-rsa", "p256": "x509v3-ecdsa-sha2-nistp256",
              "p384": "x509v3-ecdsa-sha2-nistp384", "p521": "x509v3-ecdsa-sha2-nistp521"}


def x509_blobs(x509):
    for name, base in x509.items():
        der = base.with_suffix(".der").read_bytes()
        yield string(X509_TYPES[name]) + u32(1) + string(der) + u32(0)
        if name == "rsa":
            yield string("x509v3-sign-rsa") + string(der)


def public_key_seeds(seeds, keys, certs, x509):
    for path in list(keys.values()):
        seeds.add("public_key", pub_blob(str(path) + ".pub"))
    for path in certs.values():
        seeds.add("public_key", pub_blob(path))
    for blob in x509_blobs(x509):
        seeds.add("public_key", blob)


def key_text_seeds(seeds, keys, certs, x509, work):
    for base in x509.values():
        pem = base.with_suffix(".pem").read_bytes()
        seeds.add("key_text", b"\x00" + pem)
        seeds.add("key_text", b"\x01" + pem)
        seeds.add("key_text", b"\x01" + base.with_suffix(".der").read_bytes())
    chain = b"".join(b.with_suffix(".pem").read_bytes() for b in x509.values())
    seeds.add("key_text", b"\x01" + chain)
    seeds.add("key_text", b"\x00" + pathlib.Path(keys["rsa"]).read_bytes())
    for path in list(keys.values()):
        seeds.add("key_text", b"\x02" + pathlib.Path(str(path) + ".pub").read_bytes())
        seeds.add("key_text", b"\x02" + run("ssh-keygen", "-e", "-m", "RFC4716", "-f", str(path) + ".pub",
                                            cwd=work))
    for path in certs.values():
        seeds.add("key_text", b"\x02" + path.read_bytes())


def agent_seeds(seeds, work, out):
    keydir = out / "keys"
    keydir.mkdir(parents=True, exist_ok=True)
    blobs = {}
    for name in ("agent", "principal"):
        run("ssh-keygen", "-q", "-t", "rsa", "-b", "1024", "-m", "PEM", "-N", "", "-f", name, cwd=work)
        shutil.copy(work / name, keydir / (name + ".pem"))
        blobs[name] = pub_blob(work / (name + ".pub"))
    ident = frame(11)
    signs = [frame(13, string(blobs["agent"]) + string(b"session-id" * 4) + u32(f)) for f in (0, 2, 4)]
    login = frame(126, string("alice") + string("pw"))
    mfa = frame(126, string("mfa") + string("pw")) + frame(135, string("42"))
    listings = [frame(136, u32(0) + u32(100)), frame(139, u32(0) + u32(100)), frame(145, u32(0) + u32(100))]
    selects = [frame(138, string("dev")), frame(141, string("root@web01")), frame(144, string("prod")),
               frame(144, b"\x00\x00")]
    principal_sign = frame(13, string(blobs["principal"]) + string(b"data") + u32(2))
    account = frame(124, b"".join(string(s) for s in ("alice", "ldap", "42", "root", "web01")))
    session = (login + ident + b"".join(signs) + b"".join(listings) + b"".join(selects) + ident + principal_sign
               + frame(142) + frame(127) + frame(142))
    for piece, stream in [(0, session), (3, mfa + ident + principal_sign), (63, account + signs[0]),
                          (7, ident + b"".join(signs)), (1, frame(200) + frame(142)), (0, u32(0) + frame(11)),
                          (5, login + b"".join(selects) + frame(142))]:
        seeds.add("agent_request", bytes([piece]) + stream)


def ca_answer_seeds(seeds, keys, certs, x509):
    openssh = [{"type": "OpenSSH", "data": b64raw(pub_blob(p))} for p in certs.values()]
    chains = [{"type": "X.509", "chain": [b64raw(b.with_suffix(".der").read_bytes())]} for b in x509.values()]
    principals = []
    for name, path in keys.items():
        blob = pub_blob(str(path) + ".pub")
        principals.append({"type": name, "id": "pk-" + name, "group_id": "grp", "comment": name,
                           "public_key": b64raw(blob), "size": 0})
    seeds.add("ca_answer", b"\x00" + json.dumps({"certificates": openssh[:2], "principal_keys": principals[:2]})
              .encode())
    seeds.add("ca_answer", b"\x00" + json.dumps({"certificates": openssh + chains, "principal_keys": principals,
                                                 "passphrase": ""}).encode())
    seeds.add("ca_answer", b"\x00" + json.dumps({"certificates": chains[:1], "principal_keys": None}).encode())
    seeds.add("ca_answer", b"\x00" + json.dumps({"certificates": [], "principal_keys": principals[3:]}).encode())
    sig = string("rsa-sha2-256") + string(os.urandom(128))
    seeds.add("ca_answer", b"\x01" + json.dumps({"signature": b64raw(sig)}).encode())
    seeds.add("ca_answer", b"\x01" + json.dumps({"signature": "", "response_code": 403,
                                                 "message": "Forbidden"}).encode())


def json_seeds(seeds, keys):
    sc = scenario.DEFAULT
    key_line = pathlib.Path(str(keys["ed25519"]) + ".pub").read_text().strip()
    keys_rec = [{"id": "k1", "user_id": "user-alice", "username": "alice", "source": "kovra-test",
                 "public_key": key_line, "not_before": "2026-12-15T10:00:00Z",
                 "not_after": "2026-12-15T10:05:00.25+01:00", "expires_in": 300, "source_address": None,
                 "fingerprints": ["SHA256:x"], "created": "2026-12-15T10:00:00Z", "author": "alice"}]
    for name in sc["users"]:
        seeds.add("json_records", json.dumps(scenario.user_record(sc, name, keys_rec)))
    hosts = [scenario.host_record(sc, h) for h in scenario.all_hosts(sc)]
    seeds.add("json_records", json.dumps({"count": len(hosts), "items": hosts}))
    seeds.add("json_records", json.dumps({"count": 1, "items": keys_rec}))
    seeds.add("json_records", json.dumps({"count": 1, "items": [
        {"id": "aws-1", "name": "prod", "arn": "arn:aws:iam::1:role/prod", "description": "Production"}]}))
    seeds.add("json_records", json.dumps({"access_key_id": "ASIA0", "secret_access_key": "s", "session_token": "t",
                                          "expires": "2262-04-11T23:47:16.854775807Z", "descriptions": ["d"]}))
    seeds.add("json_records", json.dumps({"access_token": "a", "token_type": "Bearer", "expires_in": 3600,
                                          "refresh_token": "r", "scope": "agent"}))
    seeds.add("json_records", json.dumps({"login_token": "lt", "mfa": {"instruction": "Multi-factor",
                                                                      "challenge": "Code: ", "echo": True}}))
    seeds.add("json_records", json.dumps({"error": "invalid_grant", "error_description": "expired"}))
    seeds.add("json_records", json.dumps({"error_code": "VALIDATION_ERROR", "error_message": "Invalid",
                                          "details": [{"error_code": "X", "property": "p",
                                                       "error_message": "m"}]}))
    seeds.add("json_records", json.dumps({"variant": "kovra-test", "version": sc["server_version"],
                                          "status": "OK", "status_details": [], "external_components": [],
                                          "start_time": "2026-12-15T10:00:00Z"}))
    seeds.add("json_records", json.dumps({"id": "", "secret": "", "trusted_servers": [
        {"url": "https://kovra.example.com", "tls_cert": ""}]}, indent=2) + "\n")
    seeds.add("json_records", '{"ID":"gw","Secret":"c2VjcmV0","Trusted_Servers":null} trailing')


def cookie_seeds(seeds):
    lines = ["KOVRA_SESSION=abc; Path=/; Secure; HttpOnly; SameSite=Strict",
             "lang=en; Domain=kovra.example.com; Max-Age=3600",
             "wide=1; Domain=.example.com; Path=/api; Expires=Wed, 21 Oct 2099 07:28:00 GMT",
             "gone=; Max-Age=0", "pub=1; Domain=com", "big=2; Max-Age=9223372036854775807",
             "old=3; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "lax=4; SameSite=Lax; Path=/x"]
    seeds.add("cookie", b"\x00" + "\n".join(lines).encode())
    for line in lines:
        seeds.add("cookie", b"\x00" + line.encode())
    stored = [{"url": "https://kovra.example.com/api", "name": "KOVRA_SESSION", "value": "abc", "path": "/",
               "domain": "", "expires": "2099-10-21T07:28:00Z", "secure": True, "http_only": True,
               "same_site": "strict"},
              {"url": "https://kovra.example.com/", "name": "lang", "value": "en", "path": "",
               "domain": "kovra.example.com", "expires": "", "secure": False, "http_only": False,
               "same_site": ""}]
    seeds.add("cookie", b"\x01" + base64.b64encode(json.dumps(stored).encode()))
    seeds.add("cookie", b"\x01" + base64.b64encode(b"null"))


def endpoint_seeds(seeds):
    for text in ["relay/10.0.0.5:22", "[fe80::1]:2222", "10.0.0.5", "::ffff:1.2.3.4", "relay1/[::1]:22",
                 "web01.example.com:22", "https://kovra.example.com:8443/api/v1", "kovra.example.com:1443",
                 "kovra.example.com", "0x16", "0o26", "-22", "2023-09-03T22:23:04.5+02:00",
                 "2262-04-11T23:47:16.854775807Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999-23:59"]:
        seeds.add("endpoint", text)


def ctl_seeds(seeds, keys):
    roles = frame(137, string("dev") + b"\x00" + string("ops team") + b"\x01" + string("bell\x07") + b"\x00")
    aws = frame(146, string("prod|Production") + b"\x01" + string("dev") + b"\x00")
    targets = frame(140, u32(2) + string("web01") + u32(2) + string("alice@web01") + b"\x00" + u32(1)
                    + string("dev") + string("root@web01") + b"\x01" + u32(2) + string("ops") + string("admin")
                    + string("relay/[::1]") + u32(1) + string("root@relay/[::1]:22") + b"\x00" + u32(0))
    status = frame(143, b"".join(string(s) for s in (
        "https://kovra.example.com", "31.0.7", "31.0", "Logged in", "alice", "root@web01", "dev", "",
        "/home/alice/.kovra/agent.json")))
    old_status = frame(143, b"".join(string(s) for s in ("https://k", "31", "31.0", "Logged out", "", "", "")))
    ident = frame(12, u32(2) + string(pub_blob(str(keys["rsa"]) + ".pub")) + string("Kovra SSH certificate")
                  + string(pub_blob(str(keys["p256"]) + ".pub")) + string("principal"))
    for stream in [roles, aws, targets, status, old_status, ident, frame(5), frame(5, string("Not logged in")),
                   frame(6, string("")), frame(14, string(string("rsa-sha2-256") + string(b"\x01" * 64))),
                   frame(134, string("Multi-factor authentication") + string("Verification code: ") + b"\x00"),
                   roles + targets + status]:
        seeds.add("ctl_reply", stream)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUT")
    out = pathlib.Path(sys.argv[1])
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)
    seeds = Seeds(out)
    with tempfile.TemporaryDirectory(prefix="kovra-seeds.") as tmp:
        work = pathlib.Path(tmp)
        keys, certs, x509 = make_keys(work)
        public_key_seeds(seeds, keys, certs, x509)
        key_text_seeds(seeds, keys, certs, x509, work)
        agent_seeds(seeds, work, out)
        ca_answer_seeds(seeds, keys, certs, x509)
        json_seeds(seeds, keys)
        cookie_seeds(seeds)
        endpoint_seeds(seeds)
        ctl_seeds(seeds, keys)
    print("seeds: " + ", ".join("%s %d" % kv for kv in sorted(seeds.counts.items())))


if __name__ == "__main__":
    main()
