#!/usr/bin/env python3
"""The daemon's HTTP front door against a floor and the library's bare server.

Usage: http_bench.py [BUILD_DIR] [--seconds S] [--rounds N] [--connections C] [--idle N]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon, tools/ravix_controller_sim, bench/http_floor and
bench/xmlrpc_reference_server; build them with
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release --target fieldbus_daemon ravix_controller_sim http_floor \\
      xmlrpc_reference_server

All in one run, on loopback:
  1. calls a second of the same call, "getOutputIntData"(3), posted by wrk over
     C kept-alive connections for S seconds, N rounds taking turns: the daemon,
     http_floor (one epoll thread answering a fixed methodResponse, reading no
     XML) and the library's bare Abyss server (xmlrpc_reference_server); the
     medians and the ratio daemon/floor;
  2. with N idle connections held open on the daemon: its resident memory and
     the slowest of 200 ordinary calls, each on a new connection;
  3. with the controller simulator streaming at 500 Hz and wrk loading the
     daemon: input packages received per output package sent.
Ports 9602 and 30004 must be free. Every process started here is stopped by
its own PID.
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xmlrpc_bench import BODY, cpu_seconds, free_port, wait_serving  # noqa: E402


def wrk(url, seconds, connections, script):
    out = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "-s", script, url],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk saw errors:\n" + out)
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_call(port):
    request = ("POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: close\r\n"
               "Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY)).encode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    if b" 200 " not in data.split(b"\r\n", 1)[0]:
        raise RuntimeError("unexpected answer: %r" % data[:200])
    return time.monotonic() - start


def start(argv, pipe=False):
    """A child; its output is read only when `pipe` (else dropped)."""
    return subprocess.Popen(argv, stdout=subprocess.PIPE if pipe else subprocess.DEVNULL,
                            stderr=subprocess.STDOUT, stdin=subprocess.PIPE, text=True)


def stop(child):
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def sim_command(sim, lines, text):
    """Sends one command to the simulator and returns its answer line."""
    start_at = len(lines)
    sim.stdin.write(text + "\n")
    sim.stdin.flush()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for line in lines[start_at:]:
            if line.startswith(text.split()[0] + " ") or line == "ok " + text.split()[0]:
                return line
        time.sleep(0.02)
    raise RuntimeError("no answer from the simulator to " + text)


def collect(child, lines):
    def read():
        for line in child.stdout:
            lines.append(line.rstrip("\n"))
    threading.Thread(target=read, daemon=True).start()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build-release"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--idle", type=int, default=2000)
    args = parser.parse_args()
    daemon_path = os.path.join(args.build, "daemon", "fieldbus_daemon")
    sim_path = os.path.join(args.build, "tools", "ravix_controller_sim")
    floor_path = os.path.join(args.build, "bench", "http_floor")
    reference_path = os.path.join(args.build, "bench", "xmlrpc_reference_server")

    children = []
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "post.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "text/xml"\n')
            f.write("wrk.body = [[%s]]\n" % BODY)
        try:
            # 1. Calls a second, taking turns.
            floor_port, reference_port = free_port(), free_port()
            daemon = start([daemon_path])
            children.append(daemon)
            children.append(start([floor_path, str(floor_port)]))
            children.append(start([reference_path, str(reference_port)]))
            servers = [("daemon", "http://127.0.0.1:9602/RPC2", children[0].pid),
                       ("floor", "http://127.0.0.1:%d/RPC2" % floor_port, children[1].pid),
                       ("bare Abyss", "http://127.0.0.1:%d/RPC2" % reference_port, children[2].pid)]
            for _, url, _ in servers:
                wait_serving(url)
            print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
            rates = {name: [] for name, _, _ in servers}
            for round_number in range(1, args.rounds + 1):
                for name, url, pid in servers:
                    before = cpu_seconds(pid)
                    rate = wrk(url, args.seconds, args.connections, script)
                    per_call = (cpu_seconds(pid) - before) / (rate * args.seconds) * 1e6
                    rates[name].append(rate)
                    print("round %d %-10s %8.0f calls/s  %5.1f us CPU a call" % (round_number, name, rate, per_call),
                          flush=True)
            medians = {name: statistics.median(r) for name, r in rates.items()}
            for name, median in medians.items():
                print("median  %-10s %8.0f calls/s" % (name, median))
            print("ratio daemon/floor: %.2f (target 0.8, never below 0.65); daemon/bare Abyss: %.2f "
                  "(%d connections, %d s x %d rounds)" % (medians["daemon"] / medians["floor"],
                                                         medians["daemon"] / medians["bare Abyss"],
                                                         args.connections, args.seconds, args.rounds))
            for child in children[1:]:
                stop(child)

            # 2. Idle connections held.
            idle_rss = rss_kib(daemon.pid)
            held = []
            for _ in range(args.idle):
                held.append(socket.create_connection(("127.0.0.1", 9602), timeout=10))
            time.sleep(0.5)
            calls = [one_call(9602) for _ in range(200)]
            print("%d idle connections held: resident memory %d KiB (idle before: %d KiB); "
                  "200 calls on new connections: median %.2f ms, slowest %.2f ms"
                  % (len(held), rss_kib(daemon.pid), idle_rss, statistics.median(calls) * 1e3, max(calls) * 1e3))
            for s in held:
                s.close()
            stop(daemon)

            # 3. The 500 Hz exchange under load.
            sim_lines = []
            sim = start([sim_path, "--address", "127.0.0.1", "--port", "30004", "--rate", "500"], pipe=True)
            children.append(sim)
            collect(sim, sim_lines)
            deadline = time.monotonic() + 10
            while not any(l.startswith("listening on") for l in sim_lines) and time.monotonic() < deadline:
                time.sleep(0.05)
            daemon = start([daemon_path])
            children.append(daemon)
            wait_serving("http://127.0.0.1:9602/RPC2")
            import xmlrpc.client
            rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:9602/RPC2")
            rpc.setExternIORange(0, 127, 0, 47, 0, 47)
            time.sleep(2)

            def stats():
                reply = sim_command(sim, sim_lines, "stats")
                return {k: int(v) for k, v in (w.split("=") for w in reply.split()[1:] if "=" in w)}

            s0 = stats()
            rate = wrk("http://127.0.0.1:9602/RPC2", args.seconds, args.connections, script)
            s1 = stats()
            outputs = s1["outputs_sent"] - s0["outputs_sent"]
            inputs = s1["inputs_received"] - s0["inputs_received"]
            print("500 Hz exchange under %.0f calls/s: %d output packages, %d input packages, "
                  "%.3f input packages per output package (target >= 0.99)"
                  % (rate, outputs, inputs, inputs / outputs))
        finally:
            for child in children:
                stop(child)
    return 0


if __name__ == "__main__":
    sys.exit(main())
