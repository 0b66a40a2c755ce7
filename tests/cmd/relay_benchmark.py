#!/usr/bin/python3
"""Relay throughput and connect start-up of kovra-cmd (a benchmark, not run
by ctest).

    tests/cmd/relay_benchmark.py [--build DIR] [--mib N] [--rounds N] [--starts N]

Starts the test server and a loopback sshd, logs in once through the stand-in
browser, then, in alternating rounds, pulls N MiB over ssh through the
server's bastion with kovra-cmd as ProxyCommand and with OpenBSD netcat's
CONNECT mode (`nc -X connect -x 127.0.0.1:PORT %h %p`), and prints the
throughputs and their ratio. Then it times connects that find a valid stored
token and a live key registration, from the start of kovra-cmd to the moment
the bastion accepts its connection (the CONNECT request follows at once).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.environ.get("KOVRA_BUILD_DIR", os.path.join(SRC, "build")))
    p.add_argument("--mib", type=int, default=512)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--starts", type=int, default=20)
    args = p.parse_args()
    cmd = os.path.join(args.build, "kovra-cmd", "kovra-cmd")
    nc = shutil.which("nc")
    if nc is None:
        print("needs OpenBSD netcat (Debian netcat-openbsd)", file=sys.stderr)
        return 1

    d = tempfile.mkdtemp(prefix="kovra-bench-")
    procs = []
    try:
        server = subprocess.Popen([sys.executable, os.path.join(SRC, "tests/server/kovra_test_server.py"),
                                   "--state-dir", os.path.join(d, "st")], stdout=subprocess.PIPE)
        procs.append(server)
        server.stdout.readline()
        st = json.load(open(os.path.join(d, "st", "state.json")))
        control = st["control_url"]

        key = os.path.join(d, "id_kovra")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "host")], check=True)
        shutil.copy(key + ".pub", os.path.join(d, "authorized_keys"))
        port = free_port()
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host\nPidFile %s/sshd.pid\n"
                    "AuthorizedKeysFile %s/authorized_keys\nPasswordAuthentication no\nUsePAM no\n"
                    "StrictModes no\nPermitRootLogin yes\nLogLevel ERROR\n" % (port, d, d, d))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", exist_ok=True)
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(d, "sshd_config")],
                                stderr=subprocess.DEVNULL)
        procs.append(sshd)
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), 0.1).close()
                break
            except OSError:
                time.sleep(0.01)

        config = os.path.join(d, "agent.json")
        json.dump({"trusted_servers": [{"url": st["base_url"], "tls_cert": open(st["ca_pem"]).read()}]},
                  open(config, "w"))
        browser = os.path.join(d, "browser.sh")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\nexec %s %s/tests/server/fake_browser.py --cacert %s \"$@\" >/dev/null 2>&1\n"
                    % (sys.executable, SRC, st["ca_pem"]))
        os.chmod(browser, 0o755)
        cmd_args = [cmd, "-kovra", st["base_url"], "-browser", browser, "-config", config,
                    "-token", os.path.join(d, "token.json"), "-pub", key + ".pub",
                    "-proxy-host", "127.0.0.1", "-proxy-port", str(st["bastion_port"])]
        proxies = {
            "kovra-cmd": " ".join(cmd_args) + " %h %p",
            "nc": "%s -X connect -x 127.0.0.1:%d %%h %%p" % (nc, st["bastion_port"]),
        }

        def ssh(proxy, command, out=subprocess.DEVNULL):
            return subprocess.run(["ssh", "-F", "/dev/null", "-p", str(port), "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + key,
                                   "-o", "LogLevel=ERROR", "-o", "ProxyCommand=" + proxy,
                                   user + "@127.0.0.1", command], stdout=out, check=True)

        ssh(proxies["kovra-cmd"], "true")  # logs in, registers the key
        rates = {name: [] for name in proxies}
        command = "head -c %d /dev/zero" % (args.mib << 20)
        for _ in range(args.rounds):
            for name, proxy in proxies.items():
                t0 = time.perf_counter()
                ssh(proxy, command)
                rates[name].append(args.mib / (time.perf_counter() - t0))
        for name, r in rates.items():
            print("%-9s %s MiB/s (median %.1f)" % (name, " ".join("%.1f" % x for x in r), statistics.median(r)))
        print("ratio kovra-cmd/nc: %.3f" % (statistics.median(rates["kovra-cmd"]) / statistics.median(rates["nc"])))

        # Connect start-up with a stored token and a live registration.
        waits = []
        for _ in range(args.starts):
            t0 = time.time()
            subprocess.run(cmd_args + ["127.0.0.1", str(port)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, check=True)
            with urllib.request.urlopen(control + "/state") as r:
                bastion = json.load(r)["bastion"][-1]
            waits.append((bastion["time"] - t0) * 1000)
        waits.sort()
        print("start-up to bastion connection: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)"
              % (statistics.median(waits), waits[0], waits[-1], len(waits)))
    finally:
        for proc in reversed(procs):
            proc.send_signal(signal.SIGTERM)
            proc.wait()
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
