#!/usr/bin/env python3
"""Calls a second of fieldbus_daemon's XML-RPC service against the library's
own default server (xmlrpc_reference_server), measured in the same run with
wrk and keep-alive clients.

Usage: xmlrpc_bench.py [BUILD_DIR] [--seconds S] [--rounds N] [--connections C]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon and bench/xmlrpc_reference_server; build them with
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release --target fieldbus_daemon xmlrpc_reference_server

Both servers answer the same call, "getOutputIntData"(3), posted by wrk over
C kept-alive connections for S seconds. The servers take turns, N rounds each;
it prints every round (calls a second, and the server's CPU time a call from
/proc/<pid>/stat, which clock ticks make coarse), the median of each and the
ratio of the calls a second (daemon divided by reference). The daemon runs without a controller (its robot link keeps
retrying in the background, as in the field while the controller is down).
Port 9602 must be free. Every process started here is stopped by its own PID.
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BODY = ('<?xml version="1.0"?><methodCall><methodName>getOutputIntData</methodName>'
        '<params><param><value><int>3</int></value></param></params></methodCall>')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_serving(url, deadline=10.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            request = urllib.request.Request(url, BODY.encode(), {"Content-Type": "text/xml"})
            with urllib.request.urlopen(request, timeout=2) as answer:
                text = answer.read().decode()
                if "<i4>" not in text and "<int>" not in text:
                    raise RuntimeError("unexpected answer from %s: %s" % (url, text))
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("%s does not answer" % url)


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, in seconds."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, seconds, connections, script):
    out = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "-s", script, url],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk saw errors:\n" + out)
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build-release"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=4)
    args = parser.parse_args()

    daemon_path = os.path.join(args.build, "daemon", "fieldbus_daemon")
    reference_path = os.path.join(args.build, "bench", "xmlrpc_reference_server")
    port = free_port()
    children = []
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "post.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "text/xml"\n')
            f.write("wrk.body = [[%s]]\n" % BODY)
        try:
            for argv in ([daemon_path], [reference_path, str(port)]):
                children.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL))
            servers = [("daemon", "http://127.0.0.1:9602/RPC2"),
                       ("reference", "http://127.0.0.1:%d/RPC2" % port)]
            for _, url in servers:
                wait_serving(url)
            pids = {"daemon": children[0].pid, "reference": children[1].pid}
            rates = {name: [] for name, _ in servers}
            cpu = {name: [] for name, _ in servers}
            print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
            for round_number in range(1, args.rounds + 1):
                for name, url in servers:
                    before = cpu_seconds(pids[name])
                    rate = wrk(url, args.seconds, args.connections, script)
                    per_call = (cpu_seconds(pids[name]) - before) / (rate * args.seconds) * 1e6
                    rates[name].append(rate)
                    cpu[name].append(per_call)
                    print("round %d %-9s %8.0f calls/s  %5.1f us CPU a call"
                          % (round_number, name, rate, per_call), flush=True)
            daemon = statistics.median(rates["daemon"])
            reference = statistics.median(rates["reference"])
            for name, median in (("daemon", daemon), ("reference", reference)):
                print("median    %-9s %8.0f calls/s  %5.1f us CPU a call"
                      % (name, median, statistics.median(cpu[name])))
            print("ratio daemon/reference: %.2f (%d connections, %d s x %d rounds)"
                  % (daemon / reference, args.connections, args.seconds, args.rounds))
            print("load average after: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
        finally:
            for child in children:
                child.terminate()
            for child in children:
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
