"""HTTPS API of the test server: OAuth, role store, host store, CA, keepalive.

One catch-all route dispatches on the raw request path, split at "/" and
percent-decoded segment by segment, so an encoded "/" inside an identifier
stays inside its segment. A middleware records every call and applies the
faults that the control endpoint injected.
"""

import asyncio
import base64
import binascii
import concurrent.futures
import datetime
import fnmatch
import hashlib
import hmac
import http
import json
import logging
import re
import secrets
import struct
import threading
import time
import urllib.parse
import uuid

from aiohttp import web

import pki
import sentinels
import proxy
import scenario as scenario_mod
import sshwire

MAX_CALLS = 20000
JSON = "application/json"
# The role store, host store and CA answer with a charset parameter, the
# authentication service without one: clients must accept both.
STORE_JSON = "application/json; charset=utf-8"


class Reply(Exception):
    """Raised by handlers to answer at once with a prepared response."""

    def __init__(self, response):
        super().__init__("reply")
        self.response = response


def json_response(obj, status=200, content_type=JSON):
    return web.Response(status=status, body=json.dumps(obj).encode(),
                        headers={"Content-Type": content_type})


def store_json(obj, status=200):
    return json_response(obj, status, STORE_JSON)


def oauth_error(status, error, description=""):
    body = {"error": error}
    if description:
        body["error_description"] = description
    return Reply(json_response(body, status))


def store_error(status, code, message="", details=None, prop=""):
    body = {"error_code": code}
    if message:
        body["error_message"] = message
    if prop:
        body["property"] = prop
    if details:
        body["details"] = details
    return Reply(json_response(body, status, STORE_JSON))


def rfc3339(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def query_one(query, name, required=True):
    vals = query.get(name, [])
    if len(vals) > 1:
        raise oauth_error(400, "invalid_request", "parameter %s given more than once" % name)
    if not vals:
        if required:
            raise oauth_error(400, "invalid_request", "missing parameter %s" % name)
        return ""
    return vals[0]


def same(a, b):
    """Constant-time comparison of two texts of any characters."""
    return hmac.compare_digest(str(a).encode(), str(b).encode())


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")


_VERIFIER = re.compile(r"^[A-Za-z0-9\-._~]{43,128}$")


class Fault:
    """One injected fault: an HTTP answer, a delay, or a forwarder answer."""

    HTTP_FIELDS = ("status", "body", "json", "content_type", "headers", "truncate", "drop",
                   "raw")

    def __init__(self, rule):
        self.rule = rule
        self.method = rule.get("method", "*").upper()
        self.path = rule.get("path", "*")
        self.times = rule.get("times")  # None: every matching call

    def matches(self, method, path):
        return ((self.method == "*" or self.method == method)
                and (self.path == path or fnmatch.fnmatchcase(path, self.path)))

    def http_level(self):
        return any(k in self.rule for k in self.HTTP_FIELDS)


class Server:
    def __init__(self, sc, tls, ssh_ca):
        self.sc = sc
        self.tls = tls
        self.ssh_ca = ssh_ca
        self.listener_ports = {}
        self.calls = []
        self.call_seq = 0
        self.faults = []
        self.flows = {}  # login token -> authorization in progress
        self.codes = {}
        self.access_tokens = {}
        self.refresh_tokens = {}
        # Every access and refresh token ever issued (logout forgets the
        # tables' entries; the secrets check needs them all).
        self.issued_tokens = []
        self.authorized_keys = {}  # user -> list of key records
        self.forwarders = {}
        self.tunnels = set()
        self._pkeys = {}
        self._pkey_jobs = {}
        self.stats = None
        self.reset_stats()

    def reset_stats(self):
        self.calls = []
        self.stats = {
            "tls_handshakes": {"main": 0, "untrusted": 0, "other": 0},
            "tcp_accepts": {"main": 0, "untrusted": 0},
            "plain_tcp_accepts": 0,
            "keepalives": [],
            "sign_requests": [],
            "identities_requests": [],
            "forwarders": [],
            "bastion": [],
            "logins": [],
            "sentinels": sentinels.empty_stats(pki.SentinelIdentity.KINDS),
        }

    # --- faults -------------------------------------------------------------

    def take_fault(self, method, path, predicate=None):
        for f in self.faults:
            if f.matches(method, path) and (predicate is None or predicate(f)):
                if f.times is not None:
                    f.times -= 1
                    if f.times <= 0:
                        self.faults.remove(f)
                return f
        return None

    # --- principal keys -----------------------------------------------------

    def prepare_principal_keys(self):
        """Starts making the scenario's principal keys in a worker thread."""
        for rule in self.sc.get("principal_keys") or []:
            k = (rule["id"], rule.get("type", "rsa"))
            if k not in self._pkeys and k not in self._pkey_jobs:
                job = concurrent.futures.Future()

                def make(job=job, kind=k[1]):
                    try:
                        job.set_result(pki.PrincipalKey(kind))
                    except Exception as e:  # handed to the waiting caller
                        job.set_exception(e)

                # A daemon thread: an exit does not wait for a key nobody needs.
                threading.Thread(target=make, daemon=True).start()
                self._pkey_jobs[k] = job

    def principal_keys(self):
        out = []
        for rule in self.sc.get("principal_keys") or []:
            k = (rule["id"], rule.get("type", "rsa"))
            if k not in self._pkeys:
                job = self._pkey_jobs.pop(k, None)
                self._pkeys[k] = job.result() if job else pki.PrincipalKey(k[1])
            out.append((rule, self._pkeys[k]))
        return out

    # --- tokens -------------------------------------------------------------

    def issue_tokens(self, user, scopes, session=None):
        now = time.time()
        session = session or uuid.uuid4().hex
        access = "kat_" + secrets.token_urlsafe(24)
        refresh = "krt_" + secrets.token_urlsafe(24)
        self.issued_tokens.extend([access, refresh])
        self.access_tokens[access] = {"user": user, "scopes": list(scopes), "session": session,
                                      "expires": now + int(self.sc["access_token_lifetime"]),
                                      "revoked": False}
        self.refresh_tokens[refresh] = {"user": user, "scopes": list(scopes), "session": session,
                                        "expires": now + int(self.sc["refresh_token_lifetime"]),
                                        "revoked": False}
        return access, refresh, session

    def token_answer(self, access, refresh, scopes, include_refresh=True):
        body = {"access_token": access, "token_type": "Bearer",
                "expires_in": int(self.sc["access_token_lifetime"])}
        if include_refresh:
            body["refresh_token"] = refresh
        body["scope"] = " ".join(scopes)
        return body

    def check_access_token(self, token):
        """The token record, or a 401 reply in the role store's error form."""
        if not token:
            raise store_error(401, "UNAUTHORIZED", "Missing bearer token")
        rec = self.access_tokens.get(token)
        if rec is None or rec["revoked"] or rec["user"] not in self.sc["users"]:
            raise store_error(401, "INVALID_TOKEN", "Invalid access token")
        if rec["expires"] <= time.time():
            raise store_error(401, "TOKEN_EXPIRED", "Access token has expired")
        return rec

    def bearer(self, request):
        auth = request.headers.get("Authorization", "")
        if not auth:
            raise store_error(401, "UNAUTHORIZED", "Missing bearer token")
        if not auth.startswith("Bearer "):
            raise store_error(401, "UNAUTHORIZED", "Bearer authorization required")
        return self.check_access_token(auth[len("Bearer "):].strip())

    def session_cookie(self, session, max_age):
        return ("KOVRA_SESSION=%s; Path=/; Max-Age=%d; Secure; HttpOnly; SameSite=Strict"
                % (session, max_age))

    def set_cookie(self, resp, value):
        if self.sc.get("set_cookies", True):
            resp.headers.add("Set-Cookie", value)

    # --- the app ------------------------------------------------------------

    def make_app(self):
        app = web.Application(middlewares=[self.middleware], client_max_size=4 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self.dispatch)
        return app

    @web.middleware
    async def middleware(self, request, handler):
        raw_path = request.rel_url.raw_path
        path = urllib.parse.unquote(raw_path)
        body = await request.read()
        port = (request.transport.get_extra_info("sockname") or ("", 0))[1] \
            if request.transport else 0
        self.call_seq += 1
        started = time.monotonic()
        call = {"seq": self.call_seq, "time": time.time(),
                "listener": self.listener_ports.get(port, "other"),
                "method": request.method, "path": path, "raw_path": raw_path,
                "query": request.rel_url.raw_query_string,
                "headers": {k: v for k, v in request.headers.items()},
                "body": body.decode("utf-8", "replace"), "status": None}
        self.calls.append(call)
        if len(self.calls) > MAX_CALLS:
            del self.calls[:len(self.calls) - MAX_CALLS]
        fault = self.take_fault(request.method, path)
        if fault is not None:
            call["fault"] = True
            delay = float(fault.rule.get("delay", 0))
            if delay:
                await asyncio.sleep(delay)
            if fault.http_level():
                resp = await self.fault_response(request, fault.rule)
                closed = fault.rule.get("drop") or "raw" in fault.rule
                call["status"] = "closed" if closed else resp.status
                return resp
            request["fault"] = fault.rule
        try:
            resp = await handler(request)
        except Reply as r:
            resp = r.response
        call["status"] = resp.status
        call["duration"] = time.monotonic() - started
        logging.info("%s %s -> %s", request.method, path, resp.status)
        return resp

    async def fault_response(self, request, rule):
        if rule.get("drop") or "raw" in rule:
            # Raw bytes as the whole answer (or none), then the connection closes.
            if "raw" in rule:
                request.transport.write(rule["raw"].encode("latin-1"))
            request.transport.close()
            return web.Response(status=500)
        status = int(rule.get("status", 200))
        if "json" in rule:
            body = json.dumps(rule["json"]).encode()
            ctype = rule.get("content_type", JSON)
        else:
            body = rule.get("body", "").encode()
            ctype = rule.get("content_type", "text/plain; charset=utf-8")
        headers = dict(rule.get("headers") or {})
        if ctype:
            headers.setdefault("Content-Type", ctype)
        elif not rule.get("truncate"):
            # aiohttp would add a Content-Type of its own: write the answer raw.
            try:
                phrase = http.HTTPStatus(status).phrase
            except ValueError:
                phrase = "Status"
            head = "HTTP/1.1 %d %s\r\n" % (status, rule.get("reason", phrase))
            for k, v in headers.items():
                head += "%s: %s\r\n" % (k, v)
            head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
            request.transport.write(head.encode("latin-1") + body)
            request.transport.close()
            return web.Response(status=status)
        if rule.get("truncate"):
            resp = web.StreamResponse(status=status, headers=headers)
            resp.content_length = len(body) + 64
            resp.force_close()
            await resp.prepare(request)
            await resp.write(body)
            return resp
        resp = web.Response(status=status, body=body)
        for k, v in headers.items():
            if k.lower() == "content-type":
                resp.headers["Content-Type"] = v
            else:
                resp.headers.add(k, v)
        return resp

    ROUTES = [
        ("GET", "/auth/api/v1/oauth/authorize", "authorize"),
        ("POST", "/auth/api/v1/login", "login"),
        ("POST", "/auth/api/v1/oauth/token", "token"),
        ("POST", "/auth/api/v1/logout", "logout"),
        ("GET", "/auth/api/v1/status", "status"),
        ("GET", "/auth/ui/login", "ui_login"),
        ("GET", "/role-store/api/v1/users/current", "current_user"),
        ("GET", "/role-store/api/v1/users/current/awsroles", "aws_roles"),
        ("GET", "/role-store/api/v1/roles/{id}/awstoken", "aws_token"),
        ("GET", "/role-store/api/v1/users/current/authorizedkeys", "list_keys"),
        ("POST", "/role-store/api/v1/users/current/authorizedkeys", "register_key"),
        ("DELETE", "/role-store/api/v1/users/current/authorizedkeys/{id}", "delete_key"),
        ("POST", "/host-store/api/v1/hosts/search", "host_search"),
        ("POST", "/authorizer/api/v1/ca/authorize", "ca_identities"),
        ("POST", "/authorizer/api/v1/principals/{group}/sign", "ca_sign"),
        ("GET", "/ssh-proxy/api/v1/ws/forwarder", "forwarder"),
        ("POST", "/ssh-proxy/api/v1/forwarder/{id}/keepalive", "keepalive"),
    ]

    async def dispatch(self, request):
        segs = [urllib.parse.unquote(s) for s in request.rel_url.raw_path.split("/")]
        allowed = []
        for method, pattern, name in self.ROUTES:
            psegs = pattern.split("/")
            if len(psegs) != len(segs):
                continue
            params = {}
            for p, s in zip(psegs, segs):
                if p.startswith("{"):
                    if not s:
                        break
                    params[p[1:-1]] = s
                elif p != s:
                    break
            else:
                if method != request.method:
                    allowed.append(method)
                    continue
                if name == "forwarder":
                    return await proxy.forwarder(self, request)
                return await getattr(self, "h_" + name)(request, **params)
        if allowed:
            raise store_error(405, "METHOD_NOT_ALLOWED", "Method not allowed")
        raise store_error(404, "NOT_FOUND", "Not found")

    # --- authentication service ---------------------------------------------

    async def h_authorize(self, request):
        q = urllib.parse.parse_qs(request.rel_url.raw_query_string, keep_blank_values=True)
        client_id = query_one(q, "client_id")
        if client_id not in self.sc["clients"]:
            raise oauth_error(400, "invalid_client", "unknown client")
        if query_one(q, "response_type") != "code":
            raise oauth_error(400, "invalid_request", "response_type must be code")
        challenge = query_one(q, "code_challenge")
        method = query_one(q, "code_challenge_method")
        if method != "S256":
            raise oauth_error(400, "invalid_request", "code_challenge_method must be S256")
        if not re.fullmatch(r"[A-Za-z0-9\-_]{43}", challenge):
            raise oauth_error(400, "invalid_request", "malformed code_challenge")
        redirect_uri = query_one(q, "redirect_uri")
        if not redirect_uri:
            raise oauth_error(400, "invalid_request", "missing redirect_uri")
        state = query_one(q, "state", required=False)
        scopes = query_one(q, "scope", required=False).split()
        unknown = [s for s in scopes if s not in self.sc["known_scopes"]]
        if unknown:
            raise oauth_error(400, "invalid_scope", "unknown scope " + " ".join(unknown))
        login_token = secrets.token_urlsafe(24)
        self.flows[login_token] = {
            "client_id": client_id, "challenge": challenge, "redirect_uri": redirect_uri,
            "state": state, "scopes": scopes or list(self.sc["default_scopes"]),
            "expires": time.time() + int(self.sc["login_token_lifetime"]),
            "user": None, "step": 0, "user_agent": query_one(q, "user_agent", required=False),
        }
        location = "%s?token=%s" % (self.sc["authorize_location"], urllib.parse.quote(login_token))
        resp = web.Response(status=307, text="Temporary Redirect\n",
                            headers={"Location": location})
        self.set_cookie(resp, "KOVRA_AUTH_FLOW=%s; Path=/auth; Secure; HttpOnly; SameSite=Lax"
                        % uuid.uuid4().hex)
        return resp

    def flow_for(self, token):
        flow = self.flows.get(token) if token else None
        if flow is None or flow["expires"] <= time.time():
            raise oauth_error(400, "invalid_request", "invalid or expired login token")
        return flow

    def finish_flow(self, token, flow):
        code = secrets.token_urlsafe(24)
        self.codes[code] = {"flow": flow, "user": flow["user"], "used": False,
                            "expires": time.time() + int(self.sc["code_lifetime"])}
        self.flows.pop(token, None)
        self.stats["logins"].append({"user": flow["user"], "time": time.time()})
        return code

    async def h_login(self, request):
        if not request.headers.get("Content-Type", "").startswith(JSON):
            raise oauth_error(400, "invalid_request", "login body must be JSON")
        try:
            req = json.loads(await request.read())
            if not isinstance(req, dict):
                raise ValueError("not an object")
        except ValueError:
            raise oauth_error(400, "invalid_request", "malformed login request")
        token = req.get("token", "")
        flow = self.flow_for(token)
        if flow["user"] is None:
            username, password = req.get("username", ""), req.get("password", "")
            if not username or not password:
                raise oauth_error(400, "invalid_request", "user name and password required")
            user = self.sc["users"].get(username)
            if user is None or not same(user.get("password", ""), password):
                raise oauth_error(400, "invalid_grant", "invalid user name or password")
            if user.get("web_login_required"):
                return json_response({"token": token, "redirect_uri": "%s?token=%s" % (
                    self.sc["authorize_location"], urllib.parse.quote(token))})
            flow["user"] = username
            flow["step"] = 0
        else:
            answer = req.get("challenge_response", "")
            if not answer:
                raise oauth_error(400, "invalid_request", "challenge response required")
            challenges = self.sc["users"][flow["user"]].get("challenges") or []
            if flow["step"] >= len(challenges):
                raise oauth_error(400, "invalid_request", "no challenge pending")
            if not same(challenges[flow["step"]].get("answer", ""), answer):
                raise oauth_error(400, "invalid_grant", "invalid challenge response")
            flow["step"] += 1
        challenges = self.sc["users"][flow["user"]].get("challenges") or []
        if flow["step"] < len(challenges):
            ch = challenges[flow["step"]]
            if self.sc.get("rotate_login_token"):
                self.flows.pop(token, None)
                token = secrets.token_urlsafe(24)
                self.flows[token] = flow
            return json_response({"token": token, "password_change_required": False,
                                  "mfa": {"instruction": ch.get("instruction", ""),
                                          "challenge": ch.get("challenge", ""),
                                          "echo": bool(ch.get("echo", False))}})
        code = self.finish_flow(token, flow)
        return json_response({"code": code, "state": flow["state"],
                              "password_change_required": False})

    async def h_ui_login(self, request):
        q = urllib.parse.parse_qs(request.rel_url.raw_query_string, keep_blank_values=True)
        token = (q.get("token") or [""])[0]
        flow = self.flows.get(token)
        if flow is None or flow["expires"] <= time.time():
            return web.Response(status=400, text="<html><body>Invalid login</body></html>",
                                content_type="text/html")
        user = self.sc.get("browser_user")
        if not user or user not in self.sc["users"]:
            return web.Response(text="<html><body><h1>Kovra login</h1></body></html>",
                                content_type="text/html")
        flow["user"] = user
        code = self.finish_flow(token, flow)
        sep = "&" if "?" in flow["redirect_uri"] else "?"
        location = flow["redirect_uri"] + sep + urllib.parse.urlencode(
            {"code": code, "state": flow["state"]})
        return web.Response(status=302, text="Found\n", headers={"Location": location})

    def client_auth(self, request, form):
        """Checks the client: Basic authorization when sent, else client_id."""
        auth = request.headers.get("Authorization", "")
        clients = self.sc["clients"]
        if auth:
            if not auth.startswith("Basic "):
                raise oauth_error(400, "invalid_client", "unsupported client authentication")
            try:
                raw = base64.b64decode(auth[6:].strip(), validate=True).decode()
                cid, secret = raw.split(":", 1)
            except (binascii.Error, ValueError, UnicodeDecodeError):
                raise oauth_error(400, "invalid_client", "malformed client authentication")
            cid, secret = urllib.parse.unquote(cid), urllib.parse.unquote(secret)
            if cid not in clients or not same(clients[cid], secret):
                raise oauth_error(400, "invalid_client", "client authentication failed")
            if form.get("client_id") and form["client_id"] != cid:
                raise oauth_error(400, "invalid_client", "client_id does not match")
            return cid
        cid = form.get("client_id", "")
        if cid not in clients:
            raise oauth_error(400, "invalid_client", "unknown client")
        if clients[cid]:
            raise oauth_error(400, "invalid_client", "client secret required")
        return cid

    async def h_token(self, request):
        if not request.headers.get("Content-Type", "").startswith(
                "application/x-www-form-urlencoded"):
            raise oauth_error(400, "invalid_request", "form body required")
        raw = urllib.parse.parse_qs((await request.read()).decode("utf-8", "replace"),
                                    keep_blank_values=True)
        form = {}
        for k, v in raw.items():
            if len(v) != 1:
                raise oauth_error(400, "invalid_request", "parameter %s given more than once" % k)
            form[k] = v[0]
        grant = form.get("grant_type", "")
        if grant == "authorization_code":
            return await self.token_from_code(request, form)
        if grant == "refresh_token":
            return await self.token_from_refresh(request, form)
        if not grant:
            raise oauth_error(400, "invalid_request", "missing grant_type")
        raise oauth_error(400, "unsupported_grant_type", "grant type %s is not supported" % grant)

    async def token_from_code(self, request, form):
        cid = self.client_auth(request, form)
        code = form.get("code", "")
        verifier = form.get("code_verifier", "")
        if not code:
            raise oauth_error(400, "invalid_request", "missing code")
        if not verifier:
            raise oauth_error(400, "invalid_request", "missing code_verifier")
        rec = self.codes.get(code)
        if rec is None or rec["used"] or rec["expires"] <= time.time():
            raise oauth_error(400, "invalid_grant", "invalid or expired authorization code")
        flow = rec["flow"]
        if flow["client_id"] != cid:
            raise oauth_error(400, "invalid_grant", "code was issued to another client")
        if form.get("redirect_uri", "") != flow["redirect_uri"]:
            raise oauth_error(400, "invalid_grant", "redirect_uri does not match")
        if not _VERIFIER.match(verifier) or not same(s256(verifier), flow["challenge"]):
            raise oauth_error(400, "invalid_grant", "code_verifier does not match")
        rec["used"] = True
        access, refresh, session = self.issue_tokens(rec["user"], flow["scopes"])
        resp = json_response(self.token_answer(access, refresh, flow["scopes"]))
        self.set_cookie(resp, self.session_cookie(session, int(self.sc["refresh_token_lifetime"])))
        return resp

    async def token_from_refresh(self, request, form):
        self.client_auth(request, form)
        old = form.get("refresh_token", "")
        if not old:
            raise oauth_error(400, "invalid_request", "missing refresh_token")
        rec = self.refresh_tokens.get(old)
        if (rec is None or rec["revoked"] or rec["expires"] <= time.time()
                or rec["user"] not in self.sc["users"]):
            raise oauth_error(400, "invalid_grant", "invalid or expired refresh token")
        access, refresh, session = self.issue_tokens(rec["user"], rec["scopes"], rec["session"])
        include = bool(self.sc.get("refresh_returns_refresh_token", True))
        if not include:
            self.refresh_tokens.pop(refresh, None)
        resp = json_response(self.token_answer(access, refresh, rec["scopes"], include))
        self.set_cookie(resp, self.session_cookie(session, int(self.sc["refresh_token_lifetime"])))
        return resp

    async def h_logout(self, request):
        auth = request.headers.get("Authorization", "")
        token = auth[len("Bearer "):].strip() if auth.startswith("Bearer ") else ""
        rec = self.access_tokens.get(token) if token else None
        if rec is None or rec["revoked"]:
            raise oauth_error(401, "invalid_token", "invalid access token")
        session = rec["session"]
        for table in (self.access_tokens, self.refresh_tokens):
            for r in table.values():
                if r["session"] == session:
                    r["revoked"] = True
        resp = json_response({})
        self.set_cookie(resp, "KOVRA_SESSION=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
                              "Max-Age=0; Secure; HttpOnly; SameSite=Strict")
        return resp

    async def h_status(self, request):
        return json_response({
            "variant": "kovra-test", "version": self.sc["server_version"], "api_version": "v1",
            "status": "OK", "status_message": "", "status_details": [], "app_id": "kovra-test",
            "external_components": [], "server-mode": "NORMAL", "statistics": None,
            "start_time": rfc3339(time.time()),
        })

    # --- role store -----------------------------------------------------------

    def keys_of(self, user):
        now = time.time()
        keys = self.authorized_keys.setdefault(user, [])
        keys[:] = [k for k in keys if k["expires_at"] is None or k["expires_at"] > now]
        return keys

    def key_record(self, user, k):
        rec = {"id": k["id"], "user_id": "user-" + user, "username": user,
               "source": "kovra-test", "public_key": k["public_key"],
               "not_before": rfc3339(k["created"])}
        if k["expires_at"] is not None:
            rec["not_after"] = rfc3339(k["expires_at"])
            rec["expires_in"] = max(0, int(k["expires_at"] - time.time()))
        rec["source_address"] = None
        rec["fingerprints"] = [k["fingerprint"]]
        for f in ("name", "comment"):
            if k.get(f):
                rec[f] = k[f]
        rec["created"] = rfc3339(k["created"])
        rec["author"] = user
        return rec

    async def h_current_user(self, request):
        rec = self.bearer(request)
        user = rec["user"]
        keys = [self.key_record(user, k) for k in self.keys_of(user)]
        return store_json(scenario_mod.user_record(self.sc, user, keys))

    def user_aws_roles(self, user):
        linked = self.sc["users"][user].get("aws_roles", [])
        return [r for r in self.sc.get("aws_roles") or [] if r["id"] in linked]

    async def h_aws_roles(self, request):
        user = self.bearer(request)["user"]
        items = [{"id": r["id"], "name": r.get("name", ""), "arn": r.get("arn", ""),
                  "description": r.get("description", "")} for r in self.user_aws_roles(user)]
        return store_json({"count": len(items), "items": items})

    async def h_aws_token(self, request, id):
        user = self.bearer(request)["user"]
        role = next((r for r in self.user_aws_roles(user) if r["id"] == id), None)
        if role is None:
            raise store_error(404, "NOT_FOUND", "AWS role %s is not linked to the user" % id)
        expires = time.time() + int(self.sc.get("aws_token_lifetime", 3600))
        return store_json({
            "access_key_id": "ASIA" + secrets.token_hex(8).upper(),
            "secret_access_key": secrets.token_urlsafe(30),
            "session_token": secrets.token_urlsafe(60),
            "expires": rfc3339(expires),
            "descriptions": [role.get("description", "")],
        })

    def require_scope(self, rec, scope):
        if scope not in rec["scopes"]:
            raise store_error(403, "FORBIDDEN", "access token lacks scope " + scope)

    async def h_list_keys(self, request):
        rec = self.bearer(request)
        self.require_scope(rec, "authorized-keys-manage")
        items = [self.key_record(rec["user"], k) for k in self.keys_of(rec["user"])]
        return store_json({"count": len(items), "items": items})

    def add_key(self, user, line, expires_in, name="", comment=""):
        words = line.split()
        err = None
        if len(words) < 2:
            err = "public key must hold a key type and a key"
        else:
            try:
                blob = base64.b64decode(words[1], validate=True)
                if sshwire.key_type_of_blob(blob) != words[0]:
                    err = "key type does not match key data"
            except (binascii.Error, ValueError):
                err = "malformed public key data"
        if err:
            raise store_error(400, "VALIDATION_ERROR", "Invalid authorized key", details=[
                {"error_code": "INVALID_PUBLIC_KEY", "property": "public_key",
                 "error_message": err}])
        if not isinstance(expires_in, int) or expires_in < 0:
            raise store_error(400, "VALIDATION_ERROR", "Invalid authorized key", details=[
                {"error_code": "INVALID_VALUE", "property": "expires_in",
                 "error_message": "expires_in must be a non-negative number"}])
        keys = self.keys_of(user)
        if any(k["public_key"].split()[:2] == words[:2] for k in keys):
            raise store_error(409, "ALREADY_EXISTS", "Authorized key already registered")
        now = time.time()
        fp = "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
        k = {"id": str(uuid.uuid4()), "public_key": line.strip(), "name": name,
             "comment": comment, "created": now, "fingerprint": fp,
             "expires_at": now + expires_in if expires_in else None}
        keys.append(k)
        return k

    async def h_register_key(self, request):
        rec = self.bearer(request)
        self.require_scope(rec, "authorized-keys-manage")
        try:
            body = json.loads(await request.read())
            if not isinstance(body, dict):
                raise ValueError("not an object")
        except ValueError:
            raise store_error(400, "BAD_REQUEST", "Malformed request body")
        k = self.add_key(rec["user"], str(body.get("public_key", "")), body.get("expires_in", 0),
                         str(body.get("name", "")), str(body.get("comment", "")))
        return store_json(self.key_record(rec["user"], k), status=201)

    async def h_delete_key(self, request, id):
        rec = self.bearer(request)
        self.require_scope(rec, "authorized-keys-manage")
        keys = self.keys_of(rec["user"])
        for k in keys:
            if k["id"] == id:
                keys.remove(k)
                return store_json({})
        raise store_error(404, "NOT_FOUND", "Authorized key not found")

    # --- host store -----------------------------------------------------------

    def accessible(self, user, host):
        roles = set(self.sc["users"][user].get("roles", []))
        return any(roles & set(p.get("roles", [])) for p in host.get("principals", []))

    async def h_host_search(self, request):
        user = self.bearer(request)["user"]
        q = urllib.parse.parse_qs(request.rel_url.raw_query_string, keep_blank_values=True)
        try:
            limit = int(q["limit"][0]) if "limit" in q else -1
            offset = int(q["offset"][0]) if "offset" in q else 0
        except ValueError:
            raise store_error(400, "BAD_REQUEST", "limit and offset must be numbers")
        raw = await request.read()
        try:
            search = json.loads(raw) if raw.strip() else {}
            if not isinstance(search, dict):
                raise ValueError("not an object")
        except ValueError:
            raise store_error(400, "BAD_REQUEST", "Malformed host search body")
        words = str(search.get("keywords", "")).lower().split()
        services = search.get("service") or []
        hosts = []
        for h in scenario_mod.all_hosts(self.sc):
            if q.get("filter", [""])[0] == "accessible" and not self.accessible(user, h):
                continue
            if services and not any(s.get("service") in services for s in h.get("services", [])):
                continue
            text = " ".join([h.get("common_name", ""), h.get("comment", "")]
                            + h.get("addresses", []) + h.get("tags", [])
                            + [s.get("address", "") for s in h.get("services", [])]).lower()
            if any(w not in text for w in words):
                continue
            hosts.append(h)
        page = hosts[max(offset, 0):]
        if limit >= 0:
            page = page[:limit]
        return store_json({"count": len(hosts),
                              "items": [scenario_mod.host_record(self.sc, h) for h in page]})

    # --- authorizer CA --------------------------------------------------------

    def ca_reply(self, status, code, message):
        return Reply(store_json({"error_code": code, "error_message": message}, status))

    def ca_principal(self, request):
        """Who a CA request is made for: (kind, user name, record)."""
        auth = request.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            try:
                raw = base64.b64decode(auth[6:].strip() + "=" * (-len(auth[6:].strip()) % 4),
                                       validate=True).decode()
                name, password = raw.split(":", 1)
            except (binascii.Error, ValueError, UnicodeDecodeError):
                raise self.ca_reply(401, "UNAUTHORIZED", "Malformed basic authorization")
            user = self.sc["users"].get(name)
            if (user is None or user.get("challenges")
                    or not same(user.get("password", ""), password)):
                raise self.ca_reply(401, "UNAUTHORIZED", "Invalid user name or password")
            return "password", name, {}
        if not auth.startswith("Bearer "):
            raise self.ca_reply(401, "UNAUTHORIZED", "Authorization required")
        token = auth[len("Bearer "):].strip()
        try:
            rec = json.loads(sshwire.b64_raw_decode(token))
            if not isinstance(rec, dict):
                raise ValueError("not an object")
        except (ValueError, UnicodeDecodeError):
            name = (self.sc.get("sso_tokens") or {}).get(token)
            if name in self.sc["users"]:
                return "sso", name, {}
            raise self.ca_reply(401, "UNAUTHORIZED", "Malformed authorization")
        if rec.get("uid") != -1 or not isinstance(rec.get("created"), int):
            raise self.ca_reply(401, "UNAUTHORIZED", "Malformed signed authorization")
        age = abs(time.time() * 1000 - rec["created"]) / 1000
        if age > float(self.sc.get("signed_authorization_max_age", 300)):
            raise self.ca_reply(401, "UNAUTHORIZED", "Signed authorization is too old")
        if "signerId" in rec:
            secret_b64 = (self.sc.get("signers") or {}).get(rec["signerId"])
            if secret_b64 is None:
                raise self.ca_reply(401, "UNAUTHORIZED", "Unknown signer")
            expected = signed_authorization_hmac(base64.b64decode(secret_b64), rec)
            if not same(expected, rec.get("signature", "")):
                raise self.ca_reply(401, "UNAUTHORIZED", "Invalid signature")
            if not rec.get("username"):
                raise self.ca_reply(401, "UNAUTHORIZED", "Signed authorization names no user")
            return "gateway", rec["username"], rec
        if "token" in rec:
            access = self.access_tokens.get(rec["token"])
            if access is None or access["revoked"] or access["user"] not in self.sc["users"]:
                raise self.ca_reply(401, "UNAUTHORIZED", "Invalid access token")
            if access["expires"] <= time.time():
                raise self.ca_reply(401, "TOKEN_EXPIRED", "Access token has expired")
            return "agent", access["user"], rec
        raise self.ca_reply(401, "UNAUTHORIZED", "Malformed signed authorization")

    def user_roles(self, name):
        user = self.sc["users"].get(name)
        return list(user.get("roles", [])) if user else []

    def offered_keys(self, name, roleid):
        roles = set(self.user_roles(name))
        if roleid:
            roles &= {roleid}
        out = []
        for entry, key in self.principal_keys():
            want = set(entry.get("roles") or [])
            if not want or want & roles:
                out.append((entry, key))
        return out

    def target_allowed(self, name, body):
        roles = set(self.user_roles(name))
        if body.get("roleid"):
            roles &= {body["roleid"]}
        for h in scenario_mod.all_hosts(self.sc):
            if body.get("hostid") and h["id"] != body["hostid"]:
                continue
            if not body.get("hostid") and body.get("hostname"):
                names = {h.get("common_name", "")} | set(h.get("addresses", []))
                for s in h.get("services", []):
                    names.add(s.get("address", ""))
                    names.add(proxy.join_host_port(s.get("address", ""), s.get("port", 22)))
                if body["hostname"] not in names:
                    continue
            for p in h.get("principals", []):
                if p.get("principal") == body["username"] and roles & set(p.get("roles", [])):
                    return True
        return False

    async def h_ca_identities(self, request):
        kind, name, rec = self.ca_principal(request)
        q = urllib.parse.parse_qs(request.rel_url.raw_query_string, keep_blank_values=True)
        types = []
        for v in q.get("type", []):
            types.extend(t for t in v.split(",") if t)
        if not q.get("type"):
            types = ["openssh-cert", "ssh-public-key"]
        known = {"openssh-cert", "ssh-x509-cert", "x509-cert", "ssh-public-key", "rdp-x509-cert",
                 "passphrase", "rdp-passphrase", "openssh-cert-proxy", "openssh-cert-mitm"}
        if any(t not in known for t in types):
            raise self.ca_reply(400, "BAD_REQUEST", "Unknown identity type")
        try:
            body = json.loads(await request.read())
            if not isinstance(body, dict):
                raise ValueError("not an object")
            blob = sshwire.b64_raw_decode(body.get("public_key", ""))
            if not blob:
                raise ValueError("empty key")
        except (ValueError, sshwire.WireError):
            raise self.ca_reply(400, "BAD_REQUEST", "Malformed identities request")
        if body.get("roleid") and body["roleid"] not in self.user_roles(name):
            raise self.ca_reply(403, "FORBIDDEN", "Role is not granted to the user")
        if kind == "gateway":
            principals = [rec.get("targetUsername") or name]
        elif body.get("username"):
            if not self.target_allowed(name, body):
                raise self.ca_reply(403, "FORBIDDEN", "Access to the target is not granted")
            principals = [body["username"]]
        else:
            user = self.sc["users"].get(name, {})
            principals = [user.get("unix_account", name)]
        answer = {"certificates": [], "principal_keys": [], "response_code": 0, "message": ""}
        if "openssh-cert" in types:
            try:
                cert, line = await self.ssh_ca.issue(
                    blob, "kovra:%s:%s" % (name, uuid.uuid4()), principals,
                    int(self.sc.get("cert_validity", 300)))
            except (ValueError, sshwire.WireError):
                raise self.ca_reply(400, "BAD_REQUEST", "Invalid public key")
            answer["certificates"].append({"type": "OpenSSH", "data": sshwire.b64_raw_encode(cert),
                                           "data_string": line, "chain": None})
        if "ssh-x509-cert" in types or "x509-cert" in types:
            from cryptography.hazmat.primitives.serialization import load_ssh_public_key
            try:
                pub = load_ssh_public_key(("%s %s" % (sshwire.key_type_of_blob(blob),
                                                      base64.b64encode(blob).decode())).encode())
                chain = self.tls.issue_x509_for(pub, principals[0])
            except (ValueError, TypeError, sshwire.WireError):
                raise self.ca_reply(400, "BAD_REQUEST", "Invalid public key")
            answer["certificates"].append({"type": "X.509", "data": "", "data_string": "",
                                           "chain": [sshwire.b64_raw_encode(c) for c in chain]})
        if "ssh-public-key" in types:
            for entry, key in self.offered_keys(name, body.get("roleid", "")):
                answer["principal_keys"].append({
                    "type": key.ssh_type, "id": entry["id"], "group_id": entry.get("group_id", ""),
                    "comment": entry.get("comment", ""), "public_key": sshwire.b64_raw_encode(key.blob),
                    "public_key_string": key.line, "size": key.size})
        self.stats["identities_requests"].append({
            "time": time.time(), "auth": kind, "user": name, "types": types,
            "principals": principals,
            "request": {k: v for k, v in body.items() if k != "public_key"},
            "public_key": body.get("public_key", "")})
        return store_json(answer)

    async def h_ca_sign(self, request, group):
        kind, name, _ = self.ca_principal(request)
        q = urllib.parse.parse_qs(request.rel_url.raw_query_string, keep_blank_values=True)
        key_id = (q.get("key_id") or [""])[0]
        try:
            body = json.loads(await request.read())
            if not isinstance(body, dict):
                raise ValueError("not an object")
            data = sshwire.b64_raw_decode(body.get("data", ""))
            pub = sshwire.b64_raw_decode(body.get("publicKey", ""))
            group_id = sshwire.b64url_raw_decode(group).decode()
        except (ValueError, UnicodeDecodeError, sshwire.WireError):
            raise self.ca_reply(400, "BAD_REQUEST", "Malformed sign request")
        record = {"time": time.time(), "auth": kind, "user": name, "id": body.get("id"),
                  "group_id": body.get("group_id"), "path_group_id": group_id, "key_id": key_id,
                  "type": body.get("type"), "data_length": len(data)}
        self.stats["sign_requests"].append(record)
        if body.get("id") != key_id or body.get("group_id") != group_id:
            raise self.ca_reply(400, "BAD_REQUEST", "Key identifiers do not match")
        for entry, key in self.offered_keys(name, ""):
            if entry["id"] == key_id and entry.get("group_id", "") == group_id:
                if key.blob != pub:
                    raise self.ca_reply(400, "BAD_REQUEST", "Public key does not match")
                try:
                    sig = key.sign(str(body.get("type", "")), data)
                except pki.SignatureTypeError as e:
                    raise self.ca_reply(400, "BAD_REQUEST", str(e))
                record["signed"] = True
                return store_json({"signature": sshwire.b64_raw_encode(sig),
                                      "response_code": 0, "message": ""})
        raise self.ca_reply(404, "NOT_FOUND", "Principal key not found")

    # --- SSH proxy keepalive ------------------------------------------------------

    async def h_keepalive(self, request, id):
        rec = self.bearer(request)
        self.stats["keepalives"].append({"time": time.time(), "id": id, "user": rec["user"]})
        fwd = self.forwarders.get(id)
        if fwd is None:
            raise store_error(404, "NOT_FOUND", "Unknown forwarder")
        if fwd.get("closed"):
            raise store_error(404, "NOT_FOUND", "Forwarder is closed")
        return store_json({})

    async def close_tunnels(self):
        for t in list(self.tunnels):
            t.cancel()
        if self.tunnels:
            await asyncio.gather(*self.tunnels, return_exceptions=True)


def signed_authorization_form(rec):
    """The bytes a signed authorization's HMAC covers (keys sorted, empty left out)."""
    out = b""
    for key in sorted(["addresses", "created", "hostname", "serviceToken", "signerId",
                       "targetHostname", "targetUsername", "token", "uid", "username",
                       "usernameSource", "usernameSourceId"]):
        v = rec.get(key)
        if key == "created":
            out += struct.pack(">Q", int(v or 0))
        elif key == "uid":
            out += struct.pack(">i", int(v if v is not None else 0))
        elif key == "addresses":
            if v:
                out += sshwire.string(b"".join(sshwire.string(a) for a in v))
        elif v:
            out += sshwire.string(str(v))
    return out


def signed_authorization_hmac(secret, rec):
    mac = hmac.new(secret, signed_authorization_form(rec), hashlib.sha256).digest()
    return base64.b64encode(mac).decode().rstrip("=")
