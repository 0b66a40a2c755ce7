#!/usr/bin/python3
"""Measures Kovra against the tools users would pick instead; run by bench/run.

    /usr/bin/python3 bench/bench.py --build-dir build-bench [--quick]

Starts the test server, kovra-agent-unix (logged in as alice) and OpenSSH's
ssh-agent holding an RSA 2048 key, runs every measurement with its reference
in the same run (loops alternate in rounds, so machine load falls on both
sides alike) and prints one table: figure, reference, ratio, goal.
"""
import argparse
import json
import os
import platform
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def cpu_seconds(pid):
    """User and system time of a process, all its threads, living or ended."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sshstr(b):
    return struct.pack(">I", len(b)) + b


def agent_call(path, msg_type, payload=b""):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        body = bytes([msg_type]) + payload
        s.sendall(struct.pack(">I", len(body)) + body)
        head = b""
        while len(head) < 4:
            head += s.recv(4 - len(head))
        n = struct.unpack(">I", head)[0]
        data = b""
        while len(data) < n:
            data += s.recv(n - len(data))
        return data


def connectable(path):
    with socket.socket(socket.AF_UNIX) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


class Bench:
    def __init__(self, build_dir, quick):
        self.build = build_dir
        self.quick = quick
        self.tmp = tempfile.mkdtemp(prefix="kovra-bench-")
        self.procs = []
        self.rows = []

    def tool(self, *args):
        out = subprocess.run([os.path.join(self.build, "bench/kovra-bench")] + [str(a) for a in args],
                             check=True, stdout=subprocess.PIPE).stdout
        return json.loads(out)

    def program(self, name):
        return os.path.join(self.build, name, name)

    # --- processes ------------------------------------------------------------

    def start_server(self):
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/server/kovra_test_server.py"),
                                   "--state-dir", os.path.join(self.tmp, "server"),
                                   "--parent-pid", str(os.getpid())], stdout=subprocess.PIPE)
        self.procs.append(server)
        line = server.stdout.readline().decode()
        while not line.startswith("READY"):
            if not line:
                raise RuntimeError("the test server did not start")
            line = server.stdout.readline().decode()
        self.state = json.load(open(line.split(" ", 1)[1].strip()))
        self.config = os.path.join(self.tmp, "agent.json")
        with open(self.config, "w") as f:
            json.dump({"trusted_servers": [{"url": self.state["base_url"],
                                            "tls_cert": open(self.state["ca_pem"]).read()}]}, f)

    def daemon(self, name):
        """Starts kovra-agent-unix; its process, agent socket, proxy socket and
        the time from the start to both sockets accepting connections."""
        agent_sock, proxy_sock = os.path.join(self.tmp, name + ".agent"), os.path.join(self.tmp, name + ".proxy")
        t0 = time.monotonic()
        proc = subprocess.Popen([self.program("kovra-agent-unix"), "-s", "-a", agent_sock, "-x", proxy_sock,
                                 "-config", self.config, "-aws-credentials-file", os.path.join(self.tmp, "aws")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not (connectable(agent_sock) and connectable(proxy_sock)):
            if proc.poll() is not None:
                raise RuntimeError("kovra-agent-unix ended with %d" % proc.returncode)
            time.sleep(0.0005)
        ready = time.monotonic() - t0
        self.procs.append(proc)
        return proc, agent_sock, proxy_sock, ready

    def stop(self, proc):
        proc.terminate()
        proc.wait()
        self.procs.remove(proc)

    def login(self, agent_sock):
        reply = agent_call(agent_sock, 126, sshstr(b"alice") + sshstr(b"alice-test-password"))
        if reply[:1] != b"\x06":
            raise RuntimeError("login failed: %r" % reply)

    def ssh_agent(self):
        key = os.path.join(self.tmp, "id_rsa")
        subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", key], check=True)
        sock = os.path.join(self.tmp, "ssh-agent.sock")
        proc = subprocess.Popen(["/usr/bin/ssh-agent", "-D", "-a", sock], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        while not connectable(sock):
            time.sleep(0.001)
        subprocess.run(["/usr/bin/ssh-add", "-q", key], env=dict(os.environ, SSH_AUTH_SOCK=sock), check=True)
        return proc, sock

    def server_calls(self, since):
        with urllib.request.urlopen(self.state["control_url"] + "/calls?since=%d" % since) as r:
            return json.load(r)

    def last_call_seq(self):
        calls = self.server_calls(0)
        return calls[-1]["seq"] if calls else 0

    # --- the table ------------------------------------------------------------

    def row(self, name, figure, reference, ratio, goal, met):
        self.rows.append((name, figure, reference, ratio, goal, {True: "yes", False: "NO", None: ""}[met]))

    def print_table(self):
        head = ("row", "figure", "reference", "ratio", "goal", "met")
        widths = [max(len(str(r[i])) for r in self.rows + [head]) for i in range(len(head))]
        line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print(line(r))

    # --- measurements ---------------------------------------------------------

    def startup(self):
        """Start-up to both sockets ready, against RSA 2048 key generations,
        in alternating rounds; the medians."""
        rounds = 5 if self.quick else 15
        starts, keygens, rss_start = [], [], []
        for i in range(rounds):
            proc, _, _, ready = self.daemon("start%d" % i)
            starts.append(ready * 1000)
            if i == rounds - 1:
                time.sleep(0.5)
                rss_start.append(rss_kib(proc.pid))
            self.stop(proc)
            keygens.append(self.tool("keygen", 1)["p50_us"] / 1000)
        start, keygen = statistics.median(starts), statistics.median(keygens)
        self.row("start-up to both sockets ready (median of %d)" % rounds, "%.1f ms" % start,
                 "RSA 2048 keygen %.1f ms" % keygen, "%.2fx" % (start / keygen),
                 "<= keygen + 20 ms", start <= keygen + 20)

    def memory(self, ssh_agent_proc, ssh_sock):
        proc, agent_sock, _, _ = self.daemon("memory")
        time.sleep(0.5)
        kovra_start, ssh_start = rss_kib(proc.pid), rss_kib(ssh_agent_proc.pid)
        self.login(agent_sock)
        self.tool("requests", 999, agent_sock)
        self.tool("requests", 1000, ssh_sock)
        time.sleep(0.5)
        kovra_after, ssh_after = rss_kib(proc.pid), rss_kib(ssh_agent_proc.pid)
        self.stop(proc)
        for label, k, s in (("after start", kovra_start, ssh_start), ("after 1,000 requests", kovra_after, ssh_after)):
            self.row("idle RSS %s" % label, "%.1f MiB" % (k / 1024), "ssh-agent %.1f MiB" % (s / 1024),
                     "%.2fx" % (k / s), "<= 8 MiB", k <= 8 * 1024)

    def sign(self, agent_sock, ssh_sock):
        seconds = 5 if self.quick else 40
        r = self.tool("sign", seconds, agent_sock, ssh_sock)
        for alg in ("sha256", "sha512"):
            k, raw, ssh = r["kovra_" + alg], r["raw_" + alg], r["ssh_agent_" + alg]
            ratio = k["rate"] / raw["rate"]
            self.row("sign req/s rsa-sha2-%s, one client" % alg[3:], "%.0f /s" % k["rate"],
                     "raw in-process %.0f /s" % raw["rate"], "%.3fx" % ratio, ">= 0.95x raw", ratio >= 0.95)
            self.row("sign req/s rsa-sha2-%s vs ssh-agent" % alg[3:], "%.0f /s" % k["rate"],
                     "ssh-agent %.0f /s" % ssh["rate"], "%.3fx" % (k["rate"] / ssh["rate"]), "report", None)
        self.single_sign_us = r["kovra_sha256"]["p50_us"]
        if "kovra_empty" in r and "ssh_agent_empty" in r:
            k, o = r["kovra_empty"]["p50_us"], r["ssh_agent_empty"]["p50_us"]
            self.row("empty request round trip (p50)", "%.0f us" % k, "ssh-agent %.0f us" % o, "%.2fx" % (k / o),
                     "report", None)
            # The most any agent in another process can reach: one raw
            # signature plus one empty round trip per request. Against raw
            # signing alone that ceiling is raw / (raw + round trip).
            for alg in ("sha256", "sha512"):
                raw_us = 1e6 / r["raw_" + alg]["rate"]
                ceiling = 1e6 / (raw_us + k)
                self.row("sign req/s rsa-sha2-%s against its ceiling" % alg[3:], "%.0f /s" % r["kovra_" + alg]["rate"],
                         "raw + round trip %.0f /s (%.3fx raw)" % (ceiling, raw_us / (raw_us + k)),
                         "%.3fx" % (r["kovra_" + alg]["rate"] / ceiling), "report", None)
            # What a sign request costs beyond the signature and the round trip.
            floor = r["raw_sha256"]["p50_us"] + k
            sign = r["kovra_sha256"]["p50_us"]
            self.row("sign latency rsa-sha2-256 (p50)", "%.0f us" % sign,
                     "raw %.0f us + round trip %.0f us" % (r["raw_sha256"]["p50_us"], k), "%.3fx" % (sign / floor),
                     "report", None)

    def replay_with_curl(self, call, count):
        """Sends the request of a recorded server call again `count` times
        with curl(1) over one kept-alive connection (the same TLS library the
        agent uses); the times of all but the first, which carries the TLS
        handshake, in microseconds."""
        body = os.path.join(self.tmp, "replay-body")
        with open(body, "w") as f:
            f.write(call["body"])
        url = self.state["base_url"] + call["raw_path"] + ("?" + call["query"] if call["query"] else "")
        argv = ["/usr/bin/curl", "-s", "--cacert", self.state["ca_pem"], "--data-binary", "@" + body,
                "-w", "%{http_code} %{time_total} %{num_connects}\n"]
        for name in ("Content-Type", "Authorization", "Cookie"):
            if name in call["headers"]:
                argv += ["-H", "%s: %s" % (name, call["headers"][name])]
        out = subprocess.run(argv + ["-o", "/dev/null", url] * (count + 1), stdout=subprocess.PIPE,
                             check=True, text=True).stdout.split()
        answers = [out[i:i + 3] for i in range(0, len(out), 3)]
        if any(a[0] != "200" for a in answers) or sum(int(a[2]) for a in answers) != 1:
            raise RuntimeError("curl's replay of the CA call failed or did not keep its connection: %r" % answers)
        return [float(a[1]) * 1e6 for a in answers[1:]]

    def identities(self, agent_proc, agent_sock):
        """Identities requests against the same HTTPS request replayed by
        curl over one kept-alive connection, in alternating rounds. curl's
        time holds everything the agent cannot avoid: TLS, HTTP and the
        test server's own Python framing around the CA answer. "local" is
        what the agent adds beyond it, with each request's own CA time at
        the server taken out of its latency on both sides: the CA signs
        every certificate with ssh-keygen in a process of its own, whose
        time swings by milliseconds from one request to the next."""
        rounds, per_round = (5, 10) if self.quick else (15, 20)
        ca_path = "/authorizer/api/v1/ca/authorize"
        self.tool("identities", 5, agent_sock)  # warm: connections and tokens
        since = self.last_call_seq()
        kovra, curl, kovra_net, curl_net = [], [], [], []
        call = None
        agent_cpu = curl_cpu = 0.0

        def net(latencies, calls):
            ca = [c["duration"] * 1e6 for c in calls if c["path"] == ca_path and c.get("duration") is not None]
            if len(ca) != len(latencies):
                raise RuntimeError("%d CA calls for %d requests" % (len(ca), len(latencies)))
            return [t - d for t, d in zip(latencies, ca)]

        for _ in range(rounds):
            seq = self.last_call_seq()
            before = cpu_seconds(agent_proc.pid)
            r = self.tool("identities", per_round, agent_sock)
            agent_cpu += cpu_seconds(agent_proc.pid) - before
            kovra += r["latencies_us"]
            calls = self.server_calls(seq)
            kovra_net += net(r["latencies_us"], calls)
            if call is None:
                call = [c for c in calls if c["path"] == ca_path][-1]
            seq = self.last_call_seq()
            before = children_cpu_seconds()
            replayed = self.replay_with_curl(call, per_round)
            curl_cpu += children_cpu_seconds() - before
            curl += replayed
            curl_net += net(replayed, self.server_calls(seq)[1:])  # the first carried the handshake
        # curl's own start-up and TLS handshake, taken out of its rounds.
        before = children_cpu_seconds()
        for _ in range(3):
            self.replay_with_curl(call, 0)
        curl_start = (children_cpu_seconds() - before) / 3
        calls = [c for c in self.server_calls(since) if c.get("duration") is not None]
        ca_calls = [c for c in calls if c["path"] == ca_path]
        others = len(calls) - len(ca_calls)
        # The agent's and curl's calls alike; both ask the same of the CA.
        server_us = statistics.median(c["duration"] * 1e6 for c in ca_calls)
        k, c = statistics.median(kovra), statistics.median(curl)
        overhead_ms = (statistics.median(kovra_net) - statistics.median(curl_net)) / 1000
        self.row("identities latency, logged in (p50)",
                 "%.2f ms (local %.2f ms)" % (k / 1000, overhead_ms),
                 "curl, same request, kept-alive %.2f ms (CA at the server %.2f ms%s)" % (
                     c / 1000, server_us / 1000, "" if not others else ", +%d other calls" % others),
                 "%.3fx" % (k / c), "local <= 0.2 ms", overhead_ms <= 0.2)
        # CPU time does not wait for the scheduler: on a loaded machine it
        # shows the agent's own work where the latencies cannot.
        n = rounds * per_round
        agent_us = agent_cpu / n * 1e6
        curl_us = max(0.0, curl_cpu - rounds * curl_start) / n * 1e6
        self.row("identities CPU per request, whole daemon", "%.0f us" % agent_us,
                 "curl, same request, kept-alive %.0f us" % curl_us,
                 "%.2fx" % (agent_us / curl_us) if curl_us else "", "report", None)

    def load(self, agent_sock):
        load = next((p for p in (os.path.join(self.build, "bench/kovra-agent-load"),
                                 os.path.join(self.build, "tests/support/kovra-agent-load")) if os.path.exists(p)), None)
        if load is None:
            self.row("sign p50/p99, 200 concurrent clients", "n/a (no kovra-agent-load)", "", "", "p99 <= 10 ms", None)
            return
        out = subprocess.run([load, "-socket", agent_sock, "-connections", "200", "-signs",
                              "5" if self.quick else "25"], stdout=subprocess.PIPE).stdout.decode()
        fig = dict(kv.split("=", 1) for kv in out.split() if "=" in kv)
        p50, p99 = float(fig["p50_ms"]), float(fig["p99_ms"])
        single = self.single_sign_us / 1000
        self.row("sign p50/p99, 200 concurrent clients", "%.1f / %.1f ms" % (p50, p99),
                 "one client p50 %.2f ms" % single, "%.1fx" % (p99 / single), "p99 <= 10 ms", p99 <= 10)

    def tunnel(self):
        out = subprocess.run([sys.executable, os.path.join(ROOT, "tests/agent/tunnel_benchmark.py"),
                              "--build-dir", self.build, "--json", "--mib", "32" if self.quick else "256",
                              "--tunnels", "100", "--rounds", "4" if self.quick else "8"],
                             stdout=subprocess.PIPE, check=True).stdout
        t = json.loads(out)
        mib = t["mib"]
        reference = "aiohttp websocket %.1f MiB/s" % (mib / t["websocket_s"])
        ratio = t["websocket_s"] / t["nc_s"]
        self.row("tunnel throughput, kovra-nc path (%d MiB)" % mib, "%.1f MiB/s" % (mib / t["nc_s"]),
                 reference, "%.2fx" % ratio, ">= 0.8x", ratio >= 0.8)
        ratio = t["websocket_s"] / t["proxy_s"]
        self.row("tunnel throughput, proxy socket alone (%d MiB)" % mib, "%.1f MiB/s" % (mib / t["proxy_s"]),
                 reference, "%.2fx" % ratio, "report", None)
        # On a machine whose CPUs the whole pipeline keeps busy, throughput
        # follows the CPU time all its processes spend per byte.
        nc_cpu, ws_cpu = t["nc_cpu_s_per_gib"], t["websocket_cpu_s_per_gib"]
        ours = nc_cpu["daemon"] + nc_cpu["kovra-nc"]
        self.row("tunnel CPU per GiB, all processes of the path", "%.2f s (agent and kovra-nc %.2f s)" % (
                     sum(nc_cpu.values()), ours),
                 "aiohttp path %.2f s (test server %.2f s, against %.2f s for ours)" % (
                     sum(ws_cpu.values()), ws_cpu["server"], nc_cpu["server"]),
                 "%.2fx" % (sum(nc_cpu.values()) / sum(ws_cpu.values())), "report", None)
        added = (t["rss_after_kib"] - t["rss_before_kib"]) / 1024
        self.row("RSS added by %d idle tunnels" % t["tunnels"], "%.1f MiB" % added,
                 "%.0f KiB per tunnel" % (added * 1024 / t["tunnels"]), "", "< 10 MiB", added < 10)

    def ctl(self, agent_sock, proxy_sock, ssh_sock):
        rounds = 5 if self.quick else 20
        ctl = self.program("kovra-agent-ctl")
        kovra_env = dict(os.environ, SSH_AUTH_SOCK=agent_sock, KOVRA_AUTH_SOCK=agent_sock,
                         KOVRA_AGENT_PROXY=proxy_sock)
        ssh_env = dict(os.environ, SSH_AUTH_SOCK=ssh_sock)
        subprocess.run([ctl, "role", "set", "developers"], env=kovra_env, stdout=subprocess.DEVNULL, check=True)

        def timed(argv, env):
            t0 = time.monotonic()
            subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            return (time.monotonic() - t0) * 1000

        status, targets, ssh_add = [], [], []
        for _ in range(rounds):
            status.append(timed([ctl, "status"], kovra_env))
            targets.append(timed([ctl, "target", "list"], kovra_env))
            ssh_add.append(timed(["/usr/bin/ssh-add", "-l"], ssh_env))
        ref = statistics.median(ssh_add)
        for label, times in (("status", status), ("target list", targets)):
            m = statistics.median(times)
            self.row("kovra-agent-ctl %s wall time (median)" % label, "%.1f ms" % m, "ssh-add -l %.1f ms" % ref,
                     "%.2fx" % (m / ref), "report", None)

    def run(self):
        t0 = time.monotonic()
        try:
            self.start_server()
            self.startup()
            ssh_proc, ssh_sock = self.ssh_agent()
            self.memory(ssh_proc, ssh_sock)
            proc, agent_sock, proxy_sock, _ = self.daemon("main")
            self.login(agent_sock)
            self.sign(agent_sock, ssh_sock)
            self.identities(proc, agent_sock)
            self.load(agent_sock)
            self.ctl(agent_sock, proxy_sock, ssh_sock)
            self.tunnel()
        finally:
            for p in reversed(self.procs):
                p.send_signal(signal.SIGTERM)
                p.wait()
            shutil.rmtree(self.tmp, ignore_errors=True)
        self.print_table()
        cpu = ""
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        print("\n%s, %d CPUs, load average %.2f, %s; %s mode, %.0f s" % (
            cpu, os.cpu_count(), os.getloadavg()[0], platform.platform(), "quick" if self.quick else "full",
            time.monotonic() - t0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    Bench(os.path.abspath(args.build_dir), args.quick).run()


if __name__ == "__main__":
    main()
