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
Every server listens on a free loopback port; in parts 1 and 2 the daemon's
controller address is a loopback port where nothing listens. Every process
started here is stopped by its own PID.
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import (BODY, read_to_close, rpc_url, start_daemon, stop_each, wait_serving, wrk,  # noqa: E402
                           wrk_arguments, wrk_rounds, wrk_script)
from e2e_support import free_port, refusing_port, rss_kib, start_simulator  # noqa: E402


def one_call(port):
    request = ("POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nConnection: close\r\n"
               "Content-Length: %d\r\n\r\n%s" % (len(BODY), BODY)).encode()
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = read_to_close(s)
    if b" 200 " not in data.split(b"\r\n", 1)[0]:
        raise RuntimeError("unexpected answer: %r" % data[:200])
    return time.monotonic() - start


def main():
    parser = wrk_arguments(__doc__)
    parser.add_argument("--idle", type=int, default=2000)
    args = parser.parse_args()
    daemon_path = os.path.join(args.build, "daemon", "fieldbus_daemon")
    sim_path = os.path.join(args.build, "tools", "ravix_controller_sim")
    floor_path = os.path.join(args.build, "bench", "http_floor")
    reference_path = os.path.join(args.build, "bench", "xmlrpc_reference_server")

    # The daemon's controller in parts 1 and 2: a port where none listens.
    controller, controller_port = refusing_port()
    daemon = sim = None
    others = []
    with tempfile.TemporaryDirectory() as tmp:
        script = wrk_script(tmp)
        try:
            # 1. Calls a second, taking turns.
            floor_port, reference_port = free_port(), free_port()
            daemon, port = start_daemon(daemon_path, controller_port)
            for argv in ([floor_path, str(floor_port)], [reference_path, str(reference_port)]):
                others.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
            servers = [("daemon", rpc_url(port), daemon.pid),
                       ("floor", rpc_url(floor_port), others[0].pid),
                       ("bare Abyss", rpc_url(reference_port), others[1].pid)]
            medians = {name: rate for name, (rate, _) in wrk_rounds(servers, args, script, 10).items()}
            for name, median in medians.items():
                print("median  %-10s %8.0f calls/s" % (name, median))
            print("ratio daemon/floor: %.2f (target 0.8, never below 0.65); daemon/bare Abyss: %.2f "
                  "(%d connections, %d s x %d rounds)" % (medians["daemon"] / medians["floor"],
                                                         medians["daemon"] / medians["bare Abyss"],
                                                         args.connections, args.seconds, args.rounds))
            stop_each(others)

            # 2. Idle connections held.
            idle_rss = rss_kib(daemon.pid)
            held = []
            for _ in range(args.idle):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            time.sleep(0.5)
            calls = [one_call(port) for _ in range(200)]
            print("%d idle connections held: resident memory %d KiB (idle before: %d KiB); "
                  "200 calls on new connections: median %.2f ms, slowest %.2f ms"
                  % (len(held), rss_kib(daemon.pid), idle_rss, statistics.median(calls) * 1e3, max(calls) * 1e3))
            for s in held:
                s.close()
            daemon.stop()

            # 3. The 500 Hz exchange under load.
            sim, sim_port = start_simulator(sim_path, "--rate", "500")
            daemon, port = start_daemon(daemon_path, sim_port)
            wait_serving(rpc_url(port))
            rpc = xmlrpc.client.ServerProxy(rpc_url(port))
            rpc.setExternIORange(0, 127, 0, 47, 0, 47)
            time.sleep(2)

            def stats():
                reply = sim.command("stats")
                return {k: int(v) for k, v in (w.split("=") for w in reply.split()[1:] if "=" in w)}

            s0 = stats()
            rate = wrk(rpc_url(port), args.seconds, args.connections, script)
            s1 = stats()
            outputs = s1["outputs_sent"] - s0["outputs_sent"]
            inputs = s1["inputs_received"] - s0["inputs_received"]
            print("500 Hz exchange under %.0f calls/s: %d output packages, %d input packages, "
                  "%.3f input packages per output package (target >= 0.99)"
                  % (rate, outputs, inputs, inputs / outputs))
        finally:
            stop_each(others + [daemon, sim])
            controller.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
