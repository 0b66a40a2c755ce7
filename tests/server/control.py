"""Control endpoint of the test server (plain HTTP on 127.0.0.1, for tests only).

GET    /state              counters and records (see README.md), no call list
GET    /calls[?since=N]    the calls seen (seq > N), with headers and bodies
POST   /reset              forget calls and counters
GET    /faults             the faults waiting
POST   /faults             add one fault (JSON object) or a list of them
DELETE /faults             remove every fault
GET    /scenario           the scenario in force
POST   /scenario           replace the top-level keys given (JSON object)
POST   /tokens/expire      make access tokens expire now ({"user": name} for one user)
POST   /tokens/revoke      revoke access and refresh tokens ({"user": name} optional)
POST   /tokens/issue       log a user in without OAuth: {"user", "scopes"?} -> token answer
GET    /authorized_keys    registered keys per user
POST   /authorized_keys    register a key: {"user", "public_key", "expires_in", "name", "comment"}
POST   /shutdown           stop the server
"""

import json
import time

from aiohttp import web

import api


def _json(obj, status=200):
    return web.Response(status=status, body=json.dumps(obj).encode(),
                        content_type="application/json")


async def _body(request):
    raw = await request.read()
    if not raw.strip():
        return {}
    return json.loads(raw)


def make_app(server, stop):
    routes = web.RouteTableDef()

    @routes.get("/state")
    async def state(_request):
        s = dict(server.stats)
        s["call_count"] = len(server.calls)
        s["last_seq"] = server.call_seq
        s["faults"] = len(server.faults)
        return _json(s)

    @routes.get("/secrets")
    async def secret_values(_request):
        # What a client must never log or write: every password, challenge
        # answer and signer secret of the scenario, and every access and
        # refresh token issued so far.
        out = {"passwords": [], "challenge_answers": [], "signer_secrets": [],
               "tokens": list(server.issued_tokens)}
        for user in (server.sc.get("users") or {}).values():
            if user.get("password"):
                out["passwords"].append(user["password"])
            for challenge in user.get("challenges") or []:
                if challenge.get("answer"):
                    out["challenge_answers"].append(challenge["answer"])
        out["signer_secrets"] = [v for v in (server.sc.get("signers") or {}).values() if v]
        return _json(out)

    @routes.get("/calls")
    async def calls(request):
        since = int(request.query.get("since", "0"))
        return _json([c for c in server.calls if c["seq"] > since])

    @routes.post("/reset")
    async def reset(_request):
        server.reset_stats()
        return _json({})

    @routes.get("/faults")
    async def faults(_request):
        return _json([dict(f.rule, times=f.times) for f in server.faults])

    @routes.post("/faults")
    async def add_fault(request):
        try:
            rule = await _body(request)
        except ValueError:
            return _json({"error": "malformed JSON"}, 400)
        rules = rule if isinstance(rule, list) else [rule]
        if not all(isinstance(s, dict) and "path" in s for s in rules):
            return _json({"error": "a fault needs a path"}, 400)
        for s in rules:
            server.faults.append(api.Fault(s))
        return _json({"faults": len(server.faults)})

    @routes.delete("/faults")
    async def clear_faults(_request):
        server.faults.clear()
        return _json({})

    @routes.get("/scenario")
    async def get_scenario(_request):
        return _json(server.sc)

    @routes.post("/scenario")
    async def set_scenario(request):
        try:
            patch = await _body(request)
        except ValueError:
            return _json({"error": "malformed JSON"}, 400)
        if not isinstance(patch, dict):
            return _json({"error": "a JSON object is required"}, 400)
        server.sc.update(patch)
        if "principal_keys" in patch:
            server.prepare_principal_keys()
        return _json({})

    def _tokens(request_body, tables):
        user = request_body.get("user")
        n = 0
        for table in tables:
            for rec in table.values():
                if user is None or rec["user"] == user:
                    yield rec
                    n += 1

    @routes.post("/tokens/expire")
    async def expire(request):
        body = await _body(request)
        now = time.time()
        n = 0
        for rec in _tokens(body, [server.access_tokens]):
            rec["expires"] = min(rec["expires"], now - 1)
            n += 1
        return _json({"expired": n})

    @routes.post("/tokens/revoke")
    async def revoke(request):
        body = await _body(request)
        n = 0
        for rec in _tokens(body, [server.access_tokens, server.refresh_tokens]):
            rec["revoked"] = True
            n += 1
        return _json({"revoked": n})

    @routes.post("/tokens/issue")
    async def issue(request):
        body = await _body(request)
        user = body.get("user", "")
        if user not in server.sc["users"]:
            return _json({"error": "unknown user"}, 400)
        scopes = body.get("scopes", server.sc["default_scopes"])
        access, refresh, _ = server.issue_tokens(user, scopes)
        return _json(server.token_answer(access, refresh, scopes))

    @routes.get("/authorized_keys")
    async def list_keys(_request):
        return _json({u: [server.key_record(u, k) for k in server.keys_of(u)]
                      for u in list(server.authorized_keys)})

    @routes.post("/authorized_keys")
    async def add_key(request):
        body = await _body(request)
        user = body.get("user", "")
        if user not in server.sc["users"]:
            return _json({"error": "unknown user"}, 400)
        try:
            k = server.add_key(user, body.get("public_key", ""), int(body.get("expires_in", 0)),
                               body.get("name", ""), body.get("comment", ""))
        except api.Reply as r:
            return r.response
        return _json(server.key_record(user, k), 201)

    @routes.post("/shutdown")
    async def shutdown(_request):
        stop.set()
        return _json({})

    app = web.Application()
    app.add_routes(routes)
    return app
