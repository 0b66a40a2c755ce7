"""Scenario data of the test server: users, roles, hosts, keys, lifetimes.

A scenario file holds a JSON object; every top-level key it gives replaces the
key of the default scenario below (so a file may give only "users", say).
Records are kept short here and widened to the server's full JSON records by
the *_record functions.
"""

import copy
import json

_SSH_ALL = {"shell": True, "file_transfer": True, "exec": True, "tunnels": True,
            "x11": True, "other": True}

DEFAULT = {
    "server_version": "31.0.7 build kovra-test",
    # OAuth clients: identifier -> secret (empty: a public client).
    "clients": {"kovra-ui": ""},
    "access_token_lifetime": 3600,
    "refresh_token_lifetime": 86400,
    "code_lifetime": 60,
    "login_token_lifetime": 300,
    # Refresh answers carry a new refresh token (the old one stays valid).
    "refresh_returns_refresh_token": True,
    # Login answers with an "mfa" object carry a new login token; the old one
    # is then refused.
    "rotate_login_token": False,
    # Scopes that may be asked for; granted when no scope is asked for.
    "known_scopes": ["agent", "authorized-keys-manage", "openid"],
    "default_scopes": ["agent", "authorized-keys-manage"],
    # Relative authorize redirect (the browser path of the login page).
    "authorize_location": "/auth/ui/login",
    # The browser login page logs this user in at once (no form), or shows a
    # form when null.
    "browser_user": "alice",
    "set_cookies": True,
    "cert_validity": 300,
    "signed_authorization_max_age": 300,
    "ssh_ca_key_type": "ed25519",
    "aws_token_lifetime": 3600,
    # Seconds between the forwarder's websocket pings (null: no pings).
    "forwarder_heartbeat": None,
    "users": {
        "alice": {
            "password": "alice-test-password",
            "first_name": "Alice", "last_name": "Example", "email": "alice@example.test",
            "unix_account": "alice",
            "roles": ["role-admin", "role-dev", "role-dev-ro", "role-audit"],
            "aws_roles": ["aws-dev", "aws/prod"],
        },
        "bob": {
            "password": "bob-test-password",
            "first_name": "Bob", "email": "bob@example.test",
            "roles": ["role-dev"],
            "aws_roles": ["aws-dev"],
            "challenges": [{"instruction": "Multi-factor authentication",
                            "challenge": "Verification code: ", "echo": False,
                            "answer": "123456"}],
        },
        "carol": {
            "password": "carol-test-password",
            "roles": ["role-dev"],
            "aws_roles": [],
            "challenges": [
                {"instruction": "Security question", "challenge": "Favourite colour: ",
                 "echo": True, "answer": "blue"},
                {"instruction": "Multi-factor authentication", "challenge": "PIN: ",
                 "echo": False, "answer": "4242"}],
        },
        "dave": {
            "password": "dave-test-password",
            "roles": ["role-dev"],
            "web_login_required": True,
        },
    },
    "roles": [
        {"id": "role-admin", "name": "admins", "permit_agent": True},
        {"id": "role-dev", "name": "developers", "permit_agent": True},
        {"id": "role-dev-ro", "name": "developers-readonly", "permit_agent": True},
        {"id": "role-audit", "name": "auditors", "permit_agent": False},
    ],
    "aws_roles": [
        {"id": "aws-dev", "name": "dev-account", "arn": "arn:aws:iam::111111111111:role/dev",
         "description": "Development account"},
        {"id": "aws/prod", "name": "prod-account", "arn": "arn:aws:iam::222222222222:role/prod",
         "description": "Production account"},
    ],
    # Hosts of the host store. A service may carry "connect_to" ("127.0.0.1:PORT"):
    # forwarder and bastion tunnels to the service's address and port go there.
    "hosts": [
        {"id": "host-web", "common_name": "web01", "addresses": ["127.0.0.1"],
         "tags": ["web"],
         "services": [{"service": "SSH", "address": "127.0.0.1", "port": 22}],
         "principals": [
             {"principal": "alice", "roles": ["role-dev", "role-admin"], "ssh": _SSH_ALL},
             {"principal": "root", "roles": ["role-admin"], "ssh": _SSH_ALL}]},
        {"id": "host-db", "common_name": "db01", "addresses": ["127.0.0.2"],
         "tags": ["database"],
         "services": [{"service": "SSH", "address": "127.0.0.2", "port": 2222}],
         "principals": [
             {"principal": "postgres", "roles": ["role-dev"], "ssh": {"shell": True}},
             {"principal": "noopts", "roles": ["role-dev"], "service_options": None}]},
        {"id": "host-win", "common_name": "win01", "addresses": ["127.0.0.3"],
         "services": [{"service": "RDP", "address": "127.0.0.3", "port": 3389}],
         "principals": [{"principal": "Administrator", "roles": ["role-admin"],
                         "rdp": {"file_transfer": True, "audio": False, "clipboard": True}}]},
        {"id": "host-hidden", "common_name": "vault01", "addresses": ["127.0.0.4"],
         "services": [{"service": "SSH", "address": "127.0.0.4", "port": 22}],
         "principals": [{"principal": "vault", "roles": ["role-nobody"], "ssh": _SSH_ALL}]},
    ],
    # Extra hosts made by pattern, for paging: {"count": N, "prefix": "gen",
    # "principal": "alice", "role": "role-dev", "port": 22}.
    "generated_hosts": None,
    # Keys the CA keeps; offered to users holding one of "roles" (all users
    # when empty). Types: rsa, ecdsa-nistp256/384/521, ed25519.
    "principal_keys": [
        {"id": "pk-rsa", "group_id": "grp-shared", "comment": "Shared RSA principal key",
         "type": "rsa", "roles": []},
        {"id": "pk-ecdsa", "group_id": "grp/ops", "comment": "Ops ECDSA principal key",
         "type": "ecdsa-nistp256", "roles": ["role-admin"]},
        {"id": "pk-ed25519", "group_id": "grp-shared", "comment": "Shared Ed25519 principal key",
         "type": "ed25519", "roles": []},
    ],
    # Gateway signers: identifier -> secret as padded standard base64.
    "signers": {"kovra-gateway-test": "a292cmEtdGVzdC1nYXRld2F5LXNpZ25lci1zZWNyZXQ="},
    # Tokens that an SSO agent hands out: token -> user name.
    "sso_tokens": {},
}


def load(path):
    sc = copy.deepcopy(DEFAULT)
    if path:
        with open(path) as f:
            data = json.load(f)
        if not isinstance(data, dict):
            raise ValueError("scenario file must hold a JSON object")
        sc.update(data)
    return sc


def role_by_id(sc, rid):
    for r in sc["roles"]:
        if r["id"] == rid:
            return r
    return None


def role_record(r):
    return {
        "id": r["id"], "name": r.get("name", ""), "explicit": r.get("explicit", True),
        "implicit": r.get("implicit", False), "system": r.get("system", False),
        "grant_type": r.get("grant_type", "PERMANENT"), "grant_start": "", "grant_end": "",
        "floating_length": 0, "comment": r.get("comment", ""),
        "permissions": r.get("permissions", []), "access_group_id": "",
        "principal_public_key_strings": r.get("principal_public_key_strings", []),
        "permit_agent": bool(r.get("permit_agent", False)),
        "context": {"enabled": False, "block_role": False, "validity": [], "start_time": "",
                    "end_time": "", "timezone": "", "ip_masks": []},
    }


def user_record(sc, name, authorized_keys):
    u = sc["users"][name]
    roles = [role_record(r) for rid in u.get("roles", [])
             for r in [role_by_id(sc, rid)] if r is not None]
    return {
        "id": u.get("id", "user-" + name), "source_user_id": "", "created": "2024-01-01T00:00:00Z",
        "updated": "2024-01-01T00:00:00Z", "author": "admin", "updatedby": "admin",
        "principal": name, "source": "local", "source_type": "LOCAL",
        "comment": u.get("comment", ""), "tags": u.get("tags", []), "roles": roles,
        "attributes": [], "permissions": u.get("permissions", ["USER"]),
        "first_name": u.get("first_name", ""), "last_name": u.get("last_name", ""),
        "full_name": " ".join(x for x in [u.get("first_name", ""), u.get("last_name", "")] if x),
        "job_title": "", "company": "", "department": "", "email": u.get("email", ""),
        "telephone": "", "distinguished_name": "", "locale": "en", "samaccountname": "",
        "windows_account": "", "unix_account": u.get("unix_account", name), "password": "",
        "mfa": {"status": "ENABLED" if u.get("challenges") else "DISABLED",
                "seed": {"seed_string": "", "seed_qr_code": ""}},
        "settings": None, "external_id": "", "authorized_keys": authorized_keys,
        "webauthn_credentials": [], "stale_access_token": False, "RefreshTimestamp": "",
    }


def _service_options(p):
    if "service_options" in p:
        return p["service_options"]
    opts = {"ssh": None, "rdp": None, "web": None, "vnc": None, "db": None}
    if "ssh" in p:
        ssh = {k: False for k in _SSH_ALL}
        ssh.update(p["ssh"] or {})
        opts["ssh"] = ssh
    if "rdp" in p:
        opts["rdp"] = dict({"file_transfer": False, "audio": False, "clipboard": False}, **p["rdp"])
    return opts


def _principal_record(sc, p):
    roles = []
    for rid in p.get("roles", []):
        r = role_by_id(sc, rid)
        roles.append({"id": rid, "name": r["name"] if r else rid, "deleted": False})
    return {
        "principal": p.get("principal", ""), "passphrase": "", "rotate": False,
        "use_for_password_rotation": False, "username_attribute": "",
        "use_user_account": bool(p.get("use_user_account", False)), "source": "",
        "roles": roles, "applications": p.get("applications", []),
        "service_options": _service_options(p),
        "command_restrictions": {"enabled": False, "rshell_variant": "",
                                 "default_whitelist": {"id": "", "name": "", "deleted": False},
                                 "whitelists": [], "allow_no_match": False,
                                 "audit_match": False, "audit_no_match": False, "banner": ""},
    }


def _service_record(s):
    rec = {
        "service": s.get("service", "SSH"), "address": s.get("address", ""),
        "port": s.get("port", 22), "use_for_password_rotation": False, "ssh_tunnel_port": 0,
        "use_plaintext_vnc": False, "source": "", "realm": "", "login_page_url": "",
        "username_field_name": "", "password_field_name": "", "login_request_url": "",
        "login_request_password_property": "", "auth_type": "", "status": "",
        "status_updated": "", "allowed_domains": [], "service_version": "",
        "created": "2024-01-01T00:00:00Z", "updated": "2024-01-01T00:00:00Z",
        "certificate_template": "", "allow_modified_web_params": False,
        "protocol_version": "", "latency_in_microseconds": 0,
        "db": {"protocol": "", "tls_certificate_validation": "",
               "tls_certificate_trust_anchors": "", "audit_skip_bytes": 0},
    }
    for k in ("created", "updated"):
        if k in s:
            rec[k] = s[k]
    return rec


def host_record(sc, h):
    return {
        "id": h["id"], "deployable": None, "tofu": None, "stand_alone_host": None,
        "external_id": "", "instance_id": "", "ssh_host_public_keys": [],
        "host_certificate_raw": "", "host_certificate": None, "contact_address": "",
        "password_rotation_enabled": False,
        "services": [_service_record(s) for s in h.get("services", [])],
        "principals": [_principal_record(sc, p) for p in h.get("principals", [])],
        "password_rotation": None, "source_id": "", "access_group_id": "",
        "cloud_provider": "", "cloud_provider_region": "", "status": [],
        "created": "2024-01-01T00:00:00Z", "updated": "2024-01-01T00:00:00Z",
        "updated_by": "admin", "distinguished_name": "", "common_name": h.get("common_name", ""),
        "organization": "", "organizational_unit": "", "zone": "", "scope": [],
        "host_type": "", "host_classification": "", "comment": h.get("comment", ""),
        "addresses": h.get("addresses", []), "audit_enabled": None, "tags": h.get("tags", []),
        "user_message": "", "disabled": "",
    }


def all_hosts(sc):
    hosts = list(sc.get("hosts") or [])
    gen = sc.get("generated_hosts")
    if gen:
        prefix = gen.get("prefix", "gen")
        for i in range(int(gen.get("count", 0))):
            hosts.append({
                "id": "%s-%05d" % (prefix, i), "common_name": "%s%05d" % (prefix, i),
                "addresses": ["127.0.0.1"],
                "services": [{"service": "SSH", "address": "%s%05d.test" % (prefix, i),
                              "port": gen.get("port", 22)}],
                "principals": [{"principal": gen.get("principal", "alice"),
                                "roles": [gen.get("role", "role-dev")], "ssh": _SSH_ALL}]})
    return hosts
