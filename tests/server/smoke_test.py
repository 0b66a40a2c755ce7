#!/usr/bin/python3
"""End-to-end checks of the test server with aiohttp's client.

Starts the server in a temporary state dir and walks through what the Kovra
clients do: password login with a challenge, PKCE code exchange, refresh,
role store and host store, CA identities (certificates read back with
ssh-keygen -L) and principal-key signatures, the forwarder websocket and the
bastion relaying to a local echo server, faults and the control endpoint.
"""

import asyncio
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import aiohttp
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives.serialization import load_ssh_public_key

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import api  # noqa: E402
import sshwire  # noqa: E402

SERVER = {}


def setUpModule():
    tmp = tempfile.mkdtemp(prefix="kovra-smoke-")
    state_dir = os.path.join(tmp, "state")
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "kovra_test_server.py"),
                             "--state-dir", state_dir], stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("READY "):
        proc.kill()
        raise RuntimeError("server did not start")
    with open(line.split(" ", 1)[1].strip()) as f:
        state = json.load(f)
    SERVER.update(state=state, proc=proc, tmp=tmp, state_dir=state_dir)
    echo = socketserver.ThreadingTCPServer(("127.0.0.1", 0), EchoHandler)
    echo.daemon_threads = True
    threading.Thread(target=echo.serve_forever, daemon=True).start()
    SERVER["echo"] = echo


def tearDownModule():
    SERVER["echo"].shutdown()
    SERVER["echo"].server_close()
    proc = SERVER["proc"]
    proc.terminate()
    proc.wait(10)
    proc.stdout.close()
    left = os.path.exists(SERVER["state_dir"])
    shutil.rmtree(SERVER["tmp"], ignore_errors=True)
    if left:
        raise AssertionError("server left its state dir behind")


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.sendall(b"hello from echo\n")
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.request.sendall(data)


def echo_port():
    return SERVER["echo"].server_address[1]


def b64raw(data):
    return base64.b64encode(data).decode().rstrip("=")


class Base(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        asyncio.get_running_loop().set_debug(False)
        st = SERVER["state"]
        self.base = st["base_url"]
        self.ctl = st["control_url"]
        ctx = ssl.create_default_context(cafile=st["ca_pem"])
        self.ssl = ctx
        self.http = aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=ctx),
                                          cookie_jar=aiohttp.CookieJar(unsafe=True))
        await self.control("DELETE", "/faults")

    async def asyncTearDown(self):
        await self.http.close()
        await asyncio.sleep(0.05)  # lets the TLS transports finish closing

    async def control(self, method, path, body=None):
        async with aiohttp.ClientSession() as s:
            async with s.request(method, self.ctl + path,
                                 data=json.dumps(body) if body is not None else None) as r:
                return await r.json()

    async def authorize(self, scopes=(), redirect_uri="/oauth-callback"):
        verifier = base64.urlsafe_b64encode(secrets.token_bytes(32)).decode().rstrip("=")
        challenge = base64.urlsafe_b64encode(
            hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
        state = base64.urlsafe_b64encode(secrets.token_bytes(16)).decode().rstrip("=")
        q = {"client_id": "kovra-ui", "code_challenge": challenge,
             "code_challenge_method": "S256", "redirect_uri": redirect_uri,
             "response_type": "code", "state": state, "user_agent": "kovra-agent"}
        if scopes:
            q["scope"] = " ".join(scopes)
        async with self.http.get(self.base + "/auth/api/v1/oauth/authorize?" +
                                 urllib.parse.urlencode(sorted(q.items())),
                                 allow_redirects=False) as r:
            self.assertEqual(r.status, 307, await r.text())
            loc = r.headers["Location"]
        token = urllib.parse.parse_qs(urllib.parse.urlparse(loc).query)["token"]
        self.assertEqual(len(token), 1)
        return {"verifier": verifier, "state": state, "login_token": token[0], "location": loc,
                "redirect_uri": redirect_uri}

    async def login_step(self, body):
        body = dict(body, webauthn={"id": "", "rawId": "", "type": "",
                                    "authenticatorAttachment": "",
                                    "clientExtensionResults": None,
                                    "response": {"Signature": "", "ClientDataJson": "",
                                                 "AuthenticatorData": "", "UserHandle": ""}})
        async with self.http.post(self.base + "/auth/api/v1/login", json=body,
                                  allow_redirects=False) as r:
            return r.status, r.headers.get("Content-Type", ""), await r.json()

    async def exchange(self, flow, code, verifier=None):
        form = {"client_id": "kovra-ui", "code": code,
                "code_verifier": verifier or flow["verifier"],
                "grant_type": "authorization_code", "redirect_uri": flow["redirect_uri"]}
        async with self.http.post(self.base + "/auth/api/v1/oauth/token", data=form) as r:
            return r.status, await r.json()

    async def login(self, user="alice", password="alice-test-password", answers=(), scopes=()):
        flow = await self.authorize(scopes)
        status, _, ans = await self.login_step({"username": user, "password": password,
                                                "token": flow["login_token"]})
        self.assertEqual(status, 200, ans)
        answers = list(answers)
        while "mfa" in ans and ans["mfa"]:
            status, _, ans = await self.login_step({"token": ans["token"],
                                                    "challenge_response": answers.pop(0)})
            self.assertEqual(status, 200, ans)
        self.assertEqual(ans["state"], flow["state"])
        status, tok = await self.exchange(flow, ans["code"])
        self.assertEqual(status, 200, tok)
        return tok

    def bearer(self, tok):
        return {"Authorization": "Bearer " + tok["access_token"]}

    def agent_auth(self, tok):
        rec = {"uid": -1, "created": int(time.time() * 1000), "token": tok["access_token"]}
        raw = json.dumps(rec, separators=(",", ":")).encode()
        return {"Authorization": "Bearer " + b64raw(raw)}


class OAuthTest(Base):
    async def test_password_login_with_challenge_refresh_and_logout(self):
        flow = await self.authorize()
        self.assertTrue(flow["location"].startswith("/auth/ui/login?"))
        status, ctype, ans = await self.login_step({"username": "bob",
                                                    "password": "bob-test-password",
                                                    "token": flow["login_token"]})
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("application/json"))
        self.assertEqual(ans["mfa"], {"instruction": "Multi-factor authentication",
                                      "challenge": "Verification code: ", "echo": False})
        status, _, err = await self.login_step({"token": ans["token"],
                                                "challenge_response": "000000"})
        self.assertEqual((status, err["error"]), (400, "invalid_grant"))
        status, _, ans = await self.login_step({"token": ans["token"],
                                                "challenge_response": "123456"})
        self.assertEqual(status, 200, ans)
        self.assertEqual(ans["state"], flow["state"])
        status, err = await self.exchange(flow, ans["code"], verifier="x" * 43)
        self.assertEqual((status, err["error"]), (400, "invalid_grant"))
        status, tok = await self.exchange(flow, ans["code"])
        self.assertEqual(status, 200, tok)
        self.assertEqual(tok["token_type"], "Bearer")
        self.assertGreater(tok["expires_in"], 0)
        self.assertTrue(tok["refresh_token"])
        status, again = await self.exchange(flow, ans["code"])
        self.assertEqual((status, again["error"]), (400, "invalid_grant"))
        cookies = {c.key: c.value for c in self.http.cookie_jar}
        self.assertIn("KOVRA_SESSION", cookies)

        await self.control("POST", "/scenario", {"access_token_lifetime": 7})
        try:
            form = {"client_id": "kovra-ui", "grant_type": "refresh_token",
                    "refresh_token": tok["refresh_token"], "user_agent": "kovra-agent"}
            basic = {"Authorization": "Basic " + base64.b64encode(b"kovra-ui:").decode()}
            async with self.http.post(self.base + "/auth/api/v1/oauth/token", data=form,
                                      headers=basic) as r:
                self.assertEqual(r.status, 200)
                fresh = await r.json()
            self.assertEqual(fresh["expires_in"], 7)
            self.assertNotEqual(fresh["access_token"], tok["access_token"])
        finally:
            await self.control("POST", "/scenario", {"access_token_lifetime": 3600})

        async with self.http.post(self.base + "/auth/api/v1/logout",
                                  headers=self.bearer(fresh)) as r:
            self.assertEqual(r.status, 200)
        self.assertNotIn("KOVRA_SESSION", {c.key for c in self.http.cookie_jar})
        async with self.http.get(self.base + "/role-store/api/v1/users/current",
                                 headers=self.bearer(fresh)) as r:
            self.assertEqual(r.status, 401)
        async with self.http.post(self.base + "/auth/api/v1/oauth/token", data=form,
                                  headers=basic) as r:
            self.assertEqual((r.status, (await r.json())["error"]), (400, "invalid_grant"))

    async def test_oauth_errors(self):
        flow = await self.authorize()
        status, _, err = await self.login_step({"username": "alice", "password": "wrong",
                                                "token": flow["login_token"]})
        self.assertEqual(status, 400)
        self.assertEqual(err["error"], "invalid_grant")
        self.assertTrue(err["error_description"])
        async with self.http.get(self.base + "/auth/api/v1/oauth/authorize?client_id=kovra-ui"
                                 "&code_challenge_method=plain&response_type=code",
                                 allow_redirects=False) as r:
            self.assertEqual((r.status, (await r.json())["error"]), (400, "invalid_request"))
        with self.assertRaises(AssertionError):
            await self.authorize(scopes=["no-such-scope"])
        async with self.http.post(self.base + "/auth/api/v1/oauth/token",
                                  data={"grant_type": "password"}) as r:
            self.assertEqual((r.status, (await r.json())["error"]),
                             (400, "unsupported_grant_type"))
        status, _, ans = await self.login_step({"username": "dave",
                                                "password": "dave-test-password",
                                                "token": (await self.authorize())["login_token"]})
        self.assertEqual(status, 200)
        self.assertTrue(ans["token"] and ans["redirect_uri"])

    async def test_two_challenges_with_echo(self):
        tok = await self.login("carol", "carol-test-password", answers=["blue", "4242"])
        async with self.http.get(self.base + "/role-store/api/v1/users/current",
                                 headers=self.bearer(tok)) as r:
            self.assertEqual((await r.json())["principal"], "carol")

    async def test_browser_login_redirects_to_callback(self):
        flow = await self.authorize(scopes=["authorized-keys-manage"],
                                    redirect_uri="http://127.0.0.1:9/local-oauth-callback")
        async with self.http.get(self.base + flow["location"], allow_redirects=False) as r:
            self.assertEqual(r.status, 302)
            loc = urllib.parse.urlparse(r.headers["Location"])
        self.assertEqual(loc.path, "/local-oauth-callback")
        q = urllib.parse.parse_qs(loc.query)
        self.assertEqual(q["state"], [flow["state"]])
        status, tok = await self.exchange(flow, q["code"][0])
        self.assertEqual(status, 200)
        self.assertEqual(tok["scope"], "authorized-keys-manage")


    async def test_fake_browser_reaches_the_loopback_callback(self):
        seen = []

        class Callback(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"Login succeeded.")

            def log_message(self, *args):
                pass

        cb = http.server.HTTPServer(("127.0.0.1", 0), Callback)
        threading.Thread(target=cb.handle_request, daemon=True).start()
        try:
            redirect = "http://127.0.0.1:%d/local-oauth-callback" % cb.server_address[1]
            flow = await self.authorize(scopes=["authorized-keys-manage"], redirect_uri=redirect)
            proc = await asyncio.create_subprocess_exec(
                sys.executable, os.path.join(HERE, "fake_browser.py"),
                "--cacert", SERVER["state"]["ca_pem"], "--base", self.base,
                flow["location"].replace("&", "^&"), stdout=asyncio.subprocess.PIPE)
            out, _ = await asyncio.wait_for(proc.communicate(), 30)
        finally:
            cb.server_close()
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"Login succeeded.", out)
        q = urllib.parse.parse_qs(urllib.parse.urlparse(seen[0]).query)
        self.assertEqual(q["state"], [flow["state"]])
        status, _ = await self.exchange(flow, q["code"][0])
        self.assertEqual(status, 200)


class StoreTest(Base):
    async def test_current_user_roles_and_aws(self):
        tok = await self.login()
        async with self.http.get(self.base + "/role-store/api/v1/users/current",
                                 headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 200)
            user = await r.json()
        roles = {r["name"]: r["permit_agent"] for r in user["roles"]}
        self.assertEqual(roles, {"admins": True, "developers": True,
                                 "developers-readonly": True, "auditors": False})
        self.assertIn("RefreshTimestamp", user)
        async with self.http.get(self.base + "/role-store/api/v1/users/current/awsroles",
                                 headers=self.bearer(tok)) as r:
            aws = await r.json()
        self.assertEqual(aws["count"], 2)
        async with self.http.get(self.base + "/role-store/api/v1/roles/aws%2Fprod/awstoken",
                                 headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 200)
            cred = await r.json()
        self.assertTrue(cred["access_key_id"].startswith("ASIA"))
        self.assertTrue(cred["expires"].endswith("Z"))
        async with self.http.get(self.base + "/role-store/api/v1/roles/nope/awstoken",
                                 headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 404)
            self.assertIn("error_message", await r.json())

    async def test_bearer_refusals(self):
        async with self.http.get(self.base + "/role-store/api/v1/users/current") as r:
            self.assertEqual(r.status, 401)
            self.assertEqual((await r.json())["error_code"], "UNAUTHORIZED")
        async with self.http.get(self.base + "/role-store/api/v1/users/current",
                                 headers={"Authorization": "Bearer nope"}) as r:
            self.assertEqual(r.status, 401)
        tok = await self.login("bob", "bob-test-password", answers=["123456"])
        await self.control("POST", "/tokens/expire", {"user": "bob"})
        async with self.http.get(self.base + "/role-store/api/v1/users/current",
                                 headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 401)
            self.assertEqual((await r.json())["error_code"], "TOKEN_EXPIRED")

    async def test_host_search(self):
        tok = await self.login()
        url = self.base + "/host-store/api/v1/hosts/search?filter=accessible&limit=10"
        async with self.http.post(url, data=json.dumps({"service": ["SSH"]}),
                                  headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 200)
            found = await r.json()
        self.assertEqual([h["common_name"] for h in found["items"]], ["web01", "db01"])
        self.assertIn("service_options", found["items"][0]["principals"][0])
        async with self.http.post(url, data=json.dumps({"keywords": "database",
                                                        "service": ["SSH"]}),
                                  headers=self.bearer(tok)) as r:
            self.assertEqual([h["id"] for h in (await r.json())["items"]], ["host-db"])
        async with self.http.post(url + "&offset=1",
                                  data=json.dumps({"service": ["SSH"]}),
                                  headers=self.bearer(tok)) as r:
            self.assertEqual([h["id"] for h in (await r.json())["items"]], ["host-db"])

    async def test_authorized_keys(self):
        tok = await self.login(scopes=["authorized-keys-manage"])
        key = ec.generate_private_key(ec.SECP256R1()).public_key()
        from cryptography.hazmat.primitives import serialization
        line = key.public_bytes(serialization.Encoding.OpenSSH,
                                serialization.PublicFormat.OpenSSH).decode() + " me@host"
        url = self.base + "/role-store/api/v1/users/current/authorizedkeys"
        async with self.http.post(url, data=json.dumps({"id": "", "public_key": line,
                                                        "expires_in": 300,
                                                        "source_address": None}),
                                  headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 201)
        async with self.http.get(url, headers=self.bearer(tok)) as r:
            listing = await r.json()
        self.assertEqual(listing["count"], 1)
        item = listing["items"][0]
        self.assertGreater(item["expires_in"], 290)
        async with self.http.post(url, data=json.dumps({"public_key": "ssh-rsa !!!"}),
                                  headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 400)
            self.assertEqual((await r.json())["details"][0]["property"], "public_key")
        async with self.http.delete(url + "/" + item["id"], headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 200)
        async with self.http.delete(url + "/" + item["id"], headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 404)
        tok2 = await self.login(scopes=["agent"])
        async with self.http.get(url, headers=self.bearer(tok2)) as r:
            self.assertEqual(r.status, 403)


def cert_info(cert_line, tmp):
    path = os.path.join(tmp, "c-cert.pub")
    with open(path, "w") as f:
        f.write(cert_line + "\n")
    return subprocess.run(["ssh-keygen", "-L", "-f", path], capture_output=True, text=True,
                          check=True).stdout


class CaTest(Base):
    async def identities(self, headers, body, types="openssh-cert%2Cssh-public-key"):
        async with self.http.post(self.base + "/authorizer/api/v1/ca/authorize?type=" + types,
                                  data=json.dumps(body),
                                  headers=dict(headers, **{"Content-Type": "application/json"})) as r:
            return r.status, await r.json()

    def user_key(self):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        from cryptography.hazmat.primitives import serialization
        line = key.public_key().public_bytes(serialization.Encoding.OpenSSH,
                                             serialization.PublicFormat.OpenSSH).decode()
        return key, base64.b64decode(line.split()[1])

    async def test_identities_and_sign(self):
        tok = await self.login()
        _, blob = self.user_key()
        status, ans = await self.identities(self.agent_auth(tok), {"public_key": b64raw(blob)})
        self.assertEqual(status, 200, ans)
        self.assertEqual(len(ans["certificates"]), 1)
        cert = ans["certificates"][0]
        self.assertEqual(cert["type"], "OpenSSH")
        self.assertNotIn("=", cert["data"])
        cert_blob = sshwire.b64_raw_decode(cert["data"])
        line = "ssh-rsa-cert-v01@openssh.com " + base64.b64encode(cert_blob).decode()
        tmp = tempfile.mkdtemp()
        try:
            info = cert_info(line, tmp)
        finally:
            shutil.rmtree(tmp)
        self.assertIn("Type: ssh-rsa-cert-v01@openssh.com user certificate", info)
        self.assertIn("Principals: \n                alice", info)
        with open(SERVER["state"]["ssh_ca_pub"]) as f:
            ca_fp = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=f.read(),
                                   capture_output=True, text=True).stdout.split()[1]
        self.assertIn(ca_fp, info)

        keys = {k["id"]: k for k in ans["principal_keys"]}
        self.assertEqual(set(keys), {"pk-rsa", "pk-ecdsa", "pk-ed25519"})
        data = b"session-id-and-userauth-request"
        cases = [("pk-rsa", "ssh-rsa", hashes.SHA1), ("pk-rsa", "rsa-sha2-256", hashes.SHA256),
                 ("pk-rsa", "rsa-sha2-512", hashes.SHA512),
                 ("pk-ecdsa", "ecdsa-sha2-nistp256", hashes.SHA256),
                 ("pk-ed25519", "ssh-ed25519", None)]
        for kid, sig_type, hash_cls in cases:
            k = keys[kid]
            url = "%s/authorizer/api/v1/principals/%s/sign?key_id=%s" % (
                self.base, sshwire.b64url_raw_encode(k["group_id"].encode()),
                urllib.parse.quote(kid, safe=""))
            body = {"id": kid, "group_id": k["group_id"], "publicKey": k["public_key"],
                    "type": sig_type, "data": b64raw(data)}
            async with self.http.post(url, data=json.dumps(body),
                                      headers=dict(self.agent_auth(tok),
                                                   **{"Content-Type": "application/json"})) as r:
                self.assertEqual(r.status, 200, await r.text())
                sig = sshwire.b64_raw_decode((await r.json())["signature"])
            rd = sshwire.Reader(sig)
            self.assertEqual(rd.string().decode(), sig_type)
            raw = rd.string()
            pub = load_ssh_public_key(("%s %s" % (k["type"], base64.b64encode(
                sshwire.b64_raw_decode(k["public_key"])).decode())).encode())
            if kid == "pk-rsa":
                pub.verify(raw, data, padding.PKCS1v15(), hash_cls())
            elif kid == "pk-ecdsa":
                rr = sshwire.Reader(raw)
                r_, s_ = (int.from_bytes(rr.string(), "big") for _ in range(2))
                pub.verify(encode_dss_signature(r_, s_), data, ec.ECDSA(hash_cls()))
            else:
                pub.verify(raw, data)
        body["type"] = "rsa-sha2-256"
        async with self.http.post(url, data=json.dumps(body),
                                  headers=self.agent_auth(tok)) as r:
            self.assertEqual(r.status, 400)
        state = await self.control("GET", "/state")
        self.assertGreaterEqual(len(state["sign_requests"]), 6)

    async def test_certificates_for_every_agent_key_type(self):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ed25519
        tok = await self.control("POST", "/tokens/issue", {"user": "bob"})
        for key, cert_type in [(ec.generate_private_key(ec.SECP521R1()),
                                "ecdsa-sha2-nistp521-cert-v01@openssh.com"),
                               (ed25519.Ed25519PrivateKey.generate(),
                                "ssh-ed25519-cert-v01@openssh.com")]:
            line = key.public_key().public_bytes(serialization.Encoding.OpenSSH,
                                                 serialization.PublicFormat.OpenSSH).decode()
            blob = base64.b64decode(line.split()[1])
            status, ans = await self.identities(self.agent_auth(tok), {"public_key": b64raw(blob)},
                                                "openssh-cert%2Cssh-x509-cert")
            self.assertEqual(status, 200, ans)
            self.assertEqual([c["type"] for c in ans["certificates"]], ["OpenSSH", "X.509"])
            self.assertTrue(ans["certificates"][0]["data_string"].startswith(cert_type + " "))
            self.assertEqual(len(ans["certificates"][1]["chain"]), 2)

    async def test_target_principals_and_refusals(self):
        tok = await self.login()
        _, blob = self.user_key()
        body = {"public_key": b64raw(blob), "hostid": "host-web", "hostname": "127.0.0.1",
                "username": "root", "service": "SSH", "roleid": "role-admin"}
        status, ans = await self.identities(self.agent_auth(tok), body, "openssh-cert")
        self.assertEqual(status, 200, ans)
        self.assertEqual(ans["principal_keys"], [])
        state = await self.control("GET", "/state")
        self.assertEqual(state["identities_requests"][-1]["principals"], ["root"])
        status, err = await self.identities(self.agent_auth(tok),
                                            dict(body, roleid="role-dev"))
        self.assertEqual(status, 403)
        self.assertTrue(err["error_code"])
        status, err = await self.identities({}, {"public_key": b64raw(blob)})
        self.assertEqual(status, 401)
        status, err = await self.identities(self.bearer(tok), {"public_key": b64raw(blob)})
        self.assertEqual(status, 401)
        padded = base64.b64encode(blob).decode()
        if padded.endswith("="):
            status, _ = await self.identities(self.agent_auth(tok), {"public_key": padded})
            self.assertEqual(status, 400)

    async def test_gateway_authorization(self):
        sc = await self.control("GET", "/scenario")
        signer, secret = next(iter(sc["signers"].items()))
        _, blob = self.user_key()
        rec = {"uid": -1, "created": int(time.time() * 1000), "username": "gwuser",
               "usernameSource": "ldap", "targetUsername": "deploy", "signerId": signer}
        rec["signature"] = b64raw(hmac.new(base64.b64decode(secret),
                                           api.signed_authorization_form(rec),
                                           hashlib.sha256).digest())
        hdr = {"Authorization": "Bearer " + b64raw(json.dumps(rec).encode())}
        status, ans = await self.identities(hdr, {"public_key": b64raw(blob)})
        self.assertEqual(status, 200, ans)
        state = await self.control("GET", "/state")
        self.assertEqual(state["identities_requests"][-1]["principals"], ["deploy"])
        rec["targetUsername"] = "root"
        hdr = {"Authorization": "Bearer " + b64raw(json.dumps(rec).encode())}
        status, _ = await self.identities(hdr, {"public_key": b64raw(blob)})
        self.assertEqual(status, 401)

    def test_signed_form_vector(self):
        form = api.signed_authorization_form({"uid": -1, "created": 1, "signerId": "gw"})
        self.assertEqual(form.hex(), "0000000000000001" "0000000267" "77" "ffffffff")


class ProxyTest(Base):
    async def open_forwarder(self, target, token):
        ws = await self.http.ws_connect(
            "wss" + self.base[len("https"):] + "/ssh-proxy/api/v1/ws/forwarder")
        await ws.send_bytes(bytes([40]) + sshwire.string(target) + sshwire.string(token))
        msg = await ws.receive(timeout=10)
        return ws, msg

    async def test_forwarder_relays_and_keeps_alive(self):
        tok = await self.login()
        await self.control("POST", "/scenario", {"forwarder_heartbeat": 1.0})
        try:
            ws, msg = await self.open_forwarder("127.0.0.1:%d" % echo_port(),
                                                tok["access_token"])
        finally:
            await self.control("POST", "/scenario", {"forwarder_heartbeat": None})
        self.assertEqual(msg.type, aiohttp.WSMsgType.BINARY)
        rd = sshwire.Reader(msg.data)
        self.assertEqual((rd.byte(), rd.byte()), (60, 0))
        ident = rd.string().decode()
        self.assertTrue(ident)
        greeting = await ws.receive(timeout=10)
        self.assertEqual(greeting.data, b"hello from echo\n")
        with self.assertRaises(asyncio.TimeoutError):
            # Several pings come in meanwhile; the client's read loop answers them
            # (each ping restarts receive's own time-out, hence wait_for).
            # The heartbeat closes the socket when a pong is later than half its
            # period, so keep the period long enough for a loaded machine.
            await asyncio.wait_for(ws.receive(), 2.5)
        state = await self.control("GET", "/state")
        self.assertGreater(state["forwarders"][-1]["pongs_received"], 0)
        await ws.send_bytes(b"ping")
        self.assertEqual((await ws.receive(timeout=10)).data, b"ping")
        url = "%s/ssh-proxy/api/v1/forwarder/%s/keepalive" % (self.base, ident)
        async with self.http.post(url, headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 200)
        async with self.http.post(url.replace(ident, "nope"), headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 404)
        await ws.close()
        for _ in range(50):  # the server notices the close asynchronously
            async with self.http.post(url, headers=self.bearer(tok)) as r:
                if r.status == 404:
                    break
            await asyncio.sleep(0.05)
        self.assertEqual(r.status, 404)
        state = await self.control("GET", "/state")
        self.assertIn(ident, [k["id"] for k in state["keepalives"]])

    async def test_forwarder_refusals(self):
        tok = await self.control("POST", "/tokens/issue", {"user": "alice"})
        for target, token, want in [("10.1.2.3:22", tok["access_token"], 2),
                                    ("127.0.0.1:%d" % echo_port(), "bad-token", 2),
                                    ("127.0.0.1:%d" % free_port(), tok["access_token"], 3),
                                    ("no-port", tok["access_token"], 2)]:
            ws, msg = await self.open_forwarder(target, token)
            self.assertEqual(msg.data[:2], bytes([60, want]), target)
            await ws.close()
        await self.control("POST", "/faults", {"path": "/ssh-proxy/api/v1/ws/forwarder",
                                               "ws_raw_hex": "3d00", "times": 1})
        ws, msg = await self.open_forwarder("127.0.0.1:%d" % echo_port(), tok["access_token"])
        self.assertEqual(msg.data, bytes([61, 0]))
        await ws.close()

    async def bastion(self, target):
        r, w = await asyncio.open_connection("127.0.0.1", SERVER["state"]["bastion_port"])
        w.write(("CONNECT %s HTTP/1.1\r\n\r\n" % target).encode())
        head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 10)
        return r, w, head.decode()

    async def test_bastion(self):
        r, w, head = await self.bastion("127.0.0.1:%d" % echo_port())
        self.assertTrue(head.startswith("HTTP/1.1 200 "))
        self.assertEqual(await r.readexactly(16), b"hello from echo\n")
        w.write(b"abc")
        w.write_eof()
        self.assertEqual(await asyncio.wait_for(r.read(), 10), b"abc")
        w.close()
        r, w, head = await self.bastion("10.1.2.3:22")
        self.assertTrue(head.startswith("HTTP/1.1 403 Forbidden"))
        self.assertIn(b"not permitted", await r.read())
        w.close()
        await self.control("POST", "/faults", {"method": "CONNECT", "path": "*",
                                               "coalesce": True, "times": 1})
        r, w, head = await self.bastion("127.0.0.1:%d" % echo_port())
        self.assertEqual(await r.readexactly(16), b"hello from echo\n")
        w.close()


class ControlTest(Base):
    async def test_faults_and_calls(self):
        tok = await self.login()
        url = self.base + "/role-store/api/v1/users/current"
        await self.control("POST", "/faults", {"method": "GET", "path": "/role-store/*",
                                               "status": 503, "body": "<html>down</html>",
                                               "content_type": "text/html", "times": 1})
        async with self.http.get(url, headers=self.bearer(tok)) as r:
            self.assertEqual((r.status, r.headers["Content-Type"]), (503, "text/html"))
        async with self.http.get(url, headers=self.bearer(tok)) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Content-Type"], "application/json; charset=utf-8")
        await self.control("POST", "/faults", {"path": "/auth/api/v1/status", "status": 400,
                                               "body": "plain", "content_type": "",
                                               "times": 1})
        async with self.http.get(self.base + "/auth/api/v1/status") as r:
            self.assertEqual((r.status, await r.text()), (400, "plain"))
            self.assertNotIn("Content-Type", r.headers)
        await self.control("POST", "/faults", {"path": "/auth/api/v1/status", "drop": True,
                                               "times": 1})
        with self.assertRaises(aiohttp.ServerDisconnectedError):
            async with self.http.get(self.base + "/auth/api/v1/status") as r:
                await r.read()
        await self.control("POST", "/faults", {"path": "/auth/api/v1/status", "status": 200,
                                               "body": '{"version": "1', "truncate": True,
                                               "times": 1})
        with self.assertRaises(aiohttp.ClientPayloadError):
            async with self.http.get(self.base + "/auth/api/v1/status") as r:
                await r.read()
        await self.control("POST", "/faults", {"path": "/auth/api/v1/status", "delay": 0.3,
                                               "times": 1})
        t0 = time.monotonic()
        async with self.http.get(self.base + "/auth/api/v1/status") as r:
            self.assertEqual(r.status, 200)
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)
        calls = await self.control("GET", "/calls")
        paths = [c["path"] for c in calls]
        self.assertIn("/role-store/api/v1/users/current", paths)
        self.assertEqual(calls[-1]["status"], 200)
        state = await self.control("GET", "/state")
        self.assertGreater(state["tls_handshakes"]["main"], 0)

    async def test_untrusted_and_plain_listeners(self):
        st = SERVER["state"]
        with self.assertRaises(aiohttp.ClientConnectorCertificateError):
            async with self.http.get(st["untrusted_url"] + "/auth/api/v1/status"):
                pass
        ctx = ssl.create_default_context(cafile=st["untrusted_ca_pem"])
        async with aiohttp.ClientSession() as s:
            async with s.get(st["untrusted_url"] + "/auth/api/v1/status", ssl=ctx) as r:
                self.assertEqual(r.status, 200)
        with socket.create_connection(("127.0.0.1", st["tcp_port"]), 5) as c:
            self.assertEqual(c.recv(10), b"")
        state = await self.control("GET", "/state")
        self.assertGreaterEqual(state["tls_handshakes"]["untrusted"], 1)
        # The refused handshake was accepted but never completed.
        self.assertGreater(state["tcp_accepts"]["untrusted"], state["tls_handshakes"]["untrusted"])
        self.assertGreaterEqual(state["plain_tcp_accepts"], 1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    unittest.main(verbosity=2)
