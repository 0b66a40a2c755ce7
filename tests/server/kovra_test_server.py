#!/usr/bin/python3
"""Kovra test server: a loopback stand-in for the access server.

    /usr/bin/python3 tests/server/kovra_test_server.py --state-dir DIR [--scenario FILE]

Serves, over HTTPS on 127.0.0.1, the authentication service (OAuth 2.0
authorization code with PKCE, password login with multi-factor challenges),
the role store, the host store, the authorizer CA and the SSH proxy
(forwarder websocket and keepalive); beside it an SSH bastion (HTTP CONNECT
over plain TCP), a second HTTPS listener whose certificate comes from a CA no
client trusts, a plain TCP listener that closes every connection at once, and
a plain-HTTP control endpoint on loopback for tests (faults, run-time scenario
changes, what the server saw). See README.md.

When ready it writes DIR/state.json, creates DIR/ready and prints one line
"READY <path of state.json>" on standard output. It exits on SIGTERM/SIGINT,
on POST /shutdown of the control endpoint and when its parent process dies,
removing the files it made.
"""

import argparse
import asyncio
import datetime
import json
import logging
import os
import random
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import api  # noqa: E402
import control  # noqa: E402
import pki  # noqa: E402
import proxy  # noqa: E402
import scenario as scenario_mod  # noqa: E402
import sentinels  # noqa: E402


def _listen(port, ending=None):
    """A listening loopback socket; with `ending`, on a free port p with
    p % 1000 == ending (e.g. 443, which clients take for HTTPS without a scheme)."""
    candidates = [port]
    if ending is not None and port == 0:
        candidates = [k * 1000 + ending for k in range(10, 65)]
        random.shuffle(candidates)
    for p in candidates:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            s.close()
            continue
        s.listen(128)
        s.setblocking(False)
        return s
    raise OSError("no free port ending in %s" % ending)


def _write_atomic(path, data, mode=0o644):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(data)
    os.replace(tmp, path)


async def main_async(args):
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, ctx: logging.debug("loop: %s", ctx.get("message")))

    created_dir = not os.path.isdir(args.state_dir)
    os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    state_dir = os.path.abspath(args.state_dir)
    files = []

    sc = scenario_mod.load(args.scenario)
    now = datetime.datetime.now(datetime.timezone.utc)
    trusted = pki.TlsIdentity(state_dir, "", "Kovra Test CA", now, files)
    untrusted = pki.TlsIdentity(state_dir, "untrusted-", "Kovra Untrusted Test CA", now, files)
    ssh_ca = pki.SshCa(state_dir, files, sc.get("ssh_ca_key_type", "ed25519"))

    server = api.Server(sc, trusted, ssh_ca)
    server.prepare_principal_keys()

    main_sock = _listen(args.port, args.port_ending)
    untrusted_sock = _listen(args.untrusted_port, args.port_ending)
    bastion_sock = _listen(args.bastion_port)
    tcp_sock = _listen(args.tcp_port)
    control_sock = _listen(args.control_port)
    ports = {"main": main_sock.getsockname()[1], "untrusted": untrusted_sock.getsockname()[1]}
    server.listener_ports = {v: k for k, v in ports.items()}

    app = server.make_app()
    runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await runner.setup()
    http_server = runner.server

    orig_made = http_server.connection_made

    def connection_made(handler, transport):
        port = (transport.get_extra_info("sockname") or ("", 0))[1]
        server.stats["tls_handshakes"][server.listener_ports.get(port, "other")] += 1
        orig_made(handler, transport)

    http_server.connection_made = connection_made

    def factory(listener):
        def make():
            # Called on accept, before the TLS handshake: counts refused handshakes too.
            server.stats["tcp_accepts"][listener] += 1
            return http_server()
        return make

    servers = []
    servers.append(await loop.create_server(factory("main"), sock=main_sock,
                                            ssl=trusted.ssl_context(), ssl_handshake_timeout=15))
    servers.append(await loop.create_server(factory("untrusted"), sock=untrusted_sock,
                                            ssl=untrusted.ssl_context(), ssl_handshake_timeout=15))
    servers.append(await asyncio.start_server(
        lambda r, w: proxy.bastion_connection(server, r, w), sock=bastion_sock))

    async def plain_tcp(_r, w):
        server.stats["plain_tcp_accepts"] += 1
        w.close()

    servers.append(await asyncio.start_server(plain_tcp, sock=tcp_sock))

    sentinel_identities = {kind: pki.SentinelIdentity(state_dir, kind, trusted, untrusted, now, files)
                           for kind in pki.SentinelIdentity.KINDS}
    sentinel_servers, sentinel_urls = await sentinels.start(server, sentinel_identities, _listen)
    servers.extend(sentinel_servers)

    stop = asyncio.Event()
    control_app = control.make_app(server, stop)
    control_runner = web.AppRunner(control_app, handle_signals=False, access_log=None)
    await control_runner.setup()
    control_site = web.SockSite(control_runner, control_sock)
    await control_site.start()

    base = "https://127.0.0.1:%d" % ports["main"]
    state = {
        "base_url": base,
        "untrusted_url": "https://127.0.0.1:%d" % ports["untrusted"],
        "bastion_port": bastion_sock.getsockname()[1],
        "tcp_port": tcp_sock.getsockname()[1],
        "control_url": "http://127.0.0.1:%d" % control_sock.getsockname()[1],
        "ca_pem": trusted.ca_pem_path,
        "cert_pem": trusted.cert_pem_path,
        "untrusted_ca_pem": untrusted.ca_pem_path,
        "untrusted_cert_pem": untrusted.cert_pem_path,
        "ssh_ca_pub": ssh_ca.pub_path,
        "ssh_ca_public_key": ssh_ca.public_line,
        "sentinel_urls": sentinel_urls,
        "pid": os.getpid(),
    }
    state_path = os.path.join(state_dir, "state.json")
    ready_path = os.path.join(state_dir, "ready")
    _write_atomic(state_path, json.dumps(state, indent=2) + "\n")
    files.append(state_path)
    _write_atomic(ready_path, "%d\n" % os.getpid())
    files.append(ready_path)
    print("READY " + state_path, flush=True)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        loop.add_signal_handler(sig, stop.set)

    parent = args.parent_pid or os.getppid()

    async def watch_parent():
        while not stop.is_set():
            await asyncio.sleep(0.5)
            if os.getppid() != parent and args.parent_pid == 0:
                stop.set()
            elif args.parent_pid:
                try:
                    os.kill(args.parent_pid, 0)
                except ProcessLookupError:
                    stop.set()

    watcher = asyncio.ensure_future(watch_parent())
    await stop.wait()
    watcher.cancel()

    for s in servers:
        s.close()
    await server.close_tunnels()
    await control_runner.cleanup()
    try:
        await asyncio.wait_for(runner.cleanup(), 3)
    except asyncio.TimeoutError:
        pass
    for path in files:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    try:
        for name in os.listdir(ssh_ca.work_dir):
            os.unlink(os.path.join(ssh_ca.work_dir, name))
        os.rmdir(ssh_ca.work_dir)
        if created_dir:
            os.rmdir(state_dir)
    except OSError:
        pass


def main():
    p = argparse.ArgumentParser(description="Kovra test server")
    p.add_argument("--state-dir", required=True)
    p.add_argument("--scenario")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--untrusted-port", type=int, default=0)
    p.add_argument("--bastion-port", type=int, default=0)
    p.add_argument("--tcp-port", type=int, default=0)
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--port-ending", type=int, default=None,
                   help="pick HTTPS ports p with p %% 1000 == this value (e.g. 443)")
    p.add_argument("--parent-pid", type=int, default=0,
                   help="exit when this process ends (default: when the parent changes)")
    p.add_argument("-v", "--verbose", action="store_true")
    args = p.parse_args()
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="kovra-test-server: %(message)s", stream=sys.stderr)
    for name in ("aiohttp.server", "aiohttp.access", "aiohttp.web", "asyncio"):
        logging.getLogger(name).setLevel(logging.CRITICAL)
    start = time.monotonic()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass
    logging.info("stopped after %.1f s", time.monotonic() - start)


if __name__ == "__main__":
    main()
