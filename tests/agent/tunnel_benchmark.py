#!/usr/bin/python3
"""Hand-run measurements of the agent proxy's tunnels (not run by ctest).

    /usr/bin/python3 tests/agent/tunnel_benchmark.py --build-dir build [--mib 64] [--tunnels 100] [--rounds 8] [--json]

Starts the test server, a loopback sink (counts what arrives), and
kovra-agent-unix logged in as alice; then reports:
  - the daemon's resident memory before and after opening N idle tunnels;
  - the time to push the same bytes to the sink through kovra-nc (its
    standard input, the proxy socket, the daemon's websocket), through the
    proxy socket alone (CONNECT from here), and through a plain aiohttp
    websocket client talking to the same forwarder, in alternating rounds,
    and the ratios to the aiohttp client.
"""
import argparse
import asyncio
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

import aiohttp

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    """User and system CPU seconds a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CpuMeter:
    """CPU seconds of each process of a path, summed over its rounds."""

    def __init__(self, pids):
        self.pids = pids  # name -> pid; "benchmark" is this process
        self.used = dict.fromkeys(pids, 0.0)

    def now(self):
        return {name: (sum(os.times()[:2]) if pid == os.getpid() else cpu_s(pid))
                for name, pid in self.pids.items()}

    def add(self, before):
        for name, value in self.now().items():
            self.used[name] += value - before[name]


def sshstr(b):
    return struct.pack(">I", len(b)) + b


def agent_call(path, msg_type, payload=b""):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    body = bytes([msg_type]) + payload
    s.sendall(struct.pack(">I", len(body)) + body)
    head = s.recv(4)
    n = struct.unpack(">I", head)[0]
    data = b""
    while len(data) < n:
        data += s.recv(n - len(data))
    s.close()
    return data


class Sink:
    """Counts the bytes of every connection; `wait(n)` until n arrived in total."""

    def __init__(self):
        self.total = 0
        self.event = None
        self.want = None

    async def handle(self, reader, writer):
        while True:
            data = await reader.read(262144)
            if not data:
                break
            self.total += len(data)
            if self.want is not None and self.total >= self.want:
                self.event.set()
        writer.close()

    async def wait(self, n):
        self.want = n
        self.event = asyncio.Event()
        if self.total >= n:
            return
        await self.event.wait()


def connect_tunnel(proxy, target):
    s = socket.socket(socket.AF_UNIX)
    s.connect(proxy)
    s.sendall(("CONNECT %s HTTP/1.1\r\n\r\n" % target).encode())
    reply = b""
    while not reply.endswith(b"\r\n\r\n"):
        d = s.recv(1)
        if not d:
            raise RuntimeError("proxy closed: %r" % reply)
        reply += d
    if not reply.startswith(b"HTTP/1.1 200 OK\r\n\r\n"):
        raise RuntimeError("proxy answered %r" % reply)
    return s


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--tunnels", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=8)
    ap.add_argument("--json", action="store_true", help="print one JSON object with the figures instead")
    args = ap.parse_args()
    figures = {}
    tmp = tempfile.mkdtemp(prefix="kovra-bench-")
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/server/kovra_test_server.py"),
                               "--state-dir", os.path.join(tmp, "server")], stdout=subprocess.PIPE)
    line = server.stdout.readline().decode()
    while not line.startswith("READY"):
        line = server.stdout.readline().decode()
    state = json.load(open(line.split(" ", 1)[1].strip()))
    sink = Sink()
    sink_server = await asyncio.start_server(sink.handle, "127.0.0.1", 0)
    target = "127.0.0.1:%d" % sink_server.sockets[0].getsockname()[1]

    cfg = os.path.join(tmp, "agent.json")
    with open(cfg, "w") as f:
        json.dump({"trusted_servers": [{"url": state["base_url"], "tls_cert": open(state["ca_pem"]).read()}]}, f)
    agent_sock, proxy_sock = os.path.join(tmp, "agent"), os.path.join(tmp, "proxy")
    daemon = subprocess.Popen([os.path.join(args.build_dir, "kovra-agent-unix/kovra-agent-unix"), "-s", "-a",
                               agent_sock, "-x", proxy_sock, "-config", cfg,
                               "-aws-credentials-file", os.path.join(tmp, "aws")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    daemon.stdout.readline()
    while not os.path.exists(agent_sock):
        if daemon.poll() is not None:
            raise RuntimeError("kovra-agent-unix ended with %d" % daemon.returncode)
        time.sleep(0.05)
    reply = agent_call(agent_sock, 126, sshstr(b"alice") + sshstr(b"alice-test-password"))
    assert reply[0] == 6, reply
    loop = asyncio.get_running_loop()
    try:
        # Idle tunnels.
        await loop.run_in_executor(None, lambda: connect_tunnel(proxy_sock, target).close())
        time.sleep(0.5)
        before = rss_kib(daemon.pid)
        tunnels = []
        for _ in range(args.tunnels):
            s = await loop.run_in_executor(None, connect_tunnel, proxy_sock, target)
            s.sendall(b"x" * 1024)
            tunnels.append(s)
        await sink.wait(sink.total + 0)
        await asyncio.sleep(1.0)
        after = rss_kib(daemon.pid)
        figures.update(tunnels=args.tunnels, rss_before_kib=before, rss_after_kib=after)
        if not args.json:
            print("idle tunnels: %d, daemon RSS %d KiB -> %d KiB (+%.1f MiB, %.1f KiB per tunnel)" % (
            args.tunnels, before, after, (after - before) / 1024.0, (after - before) / args.tunnels))
        for s in tunnels:
            s.close()
        await asyncio.sleep(1.0)

        chunk = os.urandom(32768)
        total = args.mib << 20
        rounds = max(1, args.rounds)
        per_round = max(len(chunk), total // rounds // len(chunk) * len(chunk))
        total = per_round * rounds

        # One tunnel through kovra-nc, one through the proxy socket, and a
        # plain aiohttp websocket client on the same forwarder; their rounds
        # alternate so that load on the machine falls on all alike.
        host, port = target.rsplit(":", 1)
        nc = subprocess.Popen([os.path.join(args.build_dir, "kovra-nc/kovra-nc"), "-x", proxy_sock, host, port],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, bufsize=0)
        s = await loop.run_in_executor(None, connect_tunnel, proxy_sock, target)
        async with aiohttp.ClientSession() as http:
            async with http.post(state["control_url"] + "/tokens/issue", json={"user": "alice"}) as r:
                token = (await r.json())["access_token"]
        ctx = ssl.create_default_context(cafile=state["ca_pem"])
        url = "wss" + state["base_url"][len("https"):] + "/ssh-proxy/api/v1/ws/forwarder"

        def pusher(write):
            def push():
                sent = 0
                while sent < per_round:
                    write(chunk)
                    sent += len(chunk)
            return push

        async def timed_round(push):
            """Seconds until one round's bytes, written by `push` on a worker thread, reach the sink."""
            start_total = sink.total
            t0 = time.monotonic()
            writing = loop.run_in_executor(None, push)
            await sink.wait(start_total + per_round)
            elapsed = time.monotonic() - t0
            await writing
            return elapsed

        t_nc = t_proxy = t_ws = 0.0
        # What each path costs in CPU: every process on it, the benchmark's
        # own (the feeder or the aiohttp client, and the sink) included.
        nc_cpu = CpuMeter({"daemon": daemon.pid, "kovra-nc": nc.pid, "server": server.pid,
                           "benchmark": os.getpid()})
        ws_cpu = CpuMeter({"server": server.pid, "benchmark": os.getpid()})
        async with aiohttp.ClientSession() as http:
            async with http.ws_connect(url, ssl=ctx, max_msg_size=0) as ws:
                await ws.send_bytes(bytes([40]) + sshstr(target.encode()) + sshstr(token.encode()))
                answer = await ws.receive()
                assert answer.data[1] == 0, answer.data
                for _ in range(rounds):
                    before = nc_cpu.now()
                    t_nc += await timed_round(pusher(nc.stdin.write))
                    nc_cpu.add(before)
                    t_proxy += await timed_round(pusher(s.sendall))

                    before = ws_cpu.now()
                    start_total = sink.total
                    t0 = time.monotonic()
                    sent = 0
                    while sent < per_round:
                        await ws.send_bytes(chunk)
                        sent += len(chunk)
                    await sink.wait(start_total + per_round)
                    t_ws += time.monotonic() - t0
                    ws_cpu.add(before)
        s.close()
        # The far side (the sink) never ends the relay: stop kovra-nc.
        nc.stdin.close()
        nc.terminate()
        nc.wait()
        peak = rss_kib(daemon.pid)
        mib = total / (1 << 20)
        gib = total / (1 << 30)
        nc_per_gib = {k: v / gib for k, v in nc_cpu.used.items()}
        ws_per_gib = {k: v / gib for k, v in ws_cpu.used.items()}
        figures.update(mib=mib, nc_s=t_nc, proxy_s=t_proxy, websocket_s=t_ws, rss_peak_kib=peak,
                       nc_cpu_s_per_gib=nc_per_gib, websocket_cpu_s_per_gib=ws_per_gib)
        if args.json:
            print(json.dumps(figures))
            return
        print("CPU seconds per GiB: kovra-nc path %.2f (%s), aiohttp path %.2f (%s)" % (
            sum(nc_per_gib.values()), ", ".join("%s %.2f" % kv for kv in nc_per_gib.items()),
            sum(ws_per_gib.values()), ", ".join("%s %.2f" % kv for kv in ws_per_gib.items())))
        print("throughput, %d MiB to the sink: kovra-nc %.2f s (%.1f MiB/s, ratio %.2f), proxy socket %.2f s "
              "(%.1f MiB/s, ratio %.2f), aiohttp websocket %.2f s (%.1f MiB/s); daemon RSS after the stream %d KiB" % (
                  mib, t_nc, mib / t_nc, t_ws / t_nc, t_proxy, mib / t_proxy, t_ws / t_proxy, t_ws, mib / t_ws,
                  peak))
    finally:
        daemon.terminate()
        daemon.wait()
        server.terminate()
        server.wait()
        sink_server.close()


asyncio.run(main())
