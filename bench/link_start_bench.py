#!/usr/bin/env python3
"""The time from a controller's appearance to the first input package it
receives, with and without --ranges.

Usage: link_start_bench.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM [--runs N]

Each run starts the daemon toward a free loopback port where nothing listens
yet, waits --idle seconds (the daemon is then backing off between connection
attempts, as after an outage), and starts the controller simulator there
with --print-inputs. The time runs from the simulator's "listening on" line
to its first "input" line, both stamped as they arrive (CLOCK_MONOTONIC).

- ranges: the daemon has --ranges 0-127,0-47,0-47 and no client.
- client: no --ranges; a client polls isConnectController every 10 ms and
  calls setExternIORange as soon as it answers true, as a PLC program that
  waits for the controller does.

Prints one line per run and the median, minimum and maximum of each mode.
"""

import argparse
import statistics
import sys
import threading
import time
import xmlrpc.client

from bench_support import load_average, start_daemon, stop_each
from e2e_support import Child, free_port


def one_run(daemon_path, sim_path, mode, idle):
    port = free_port()
    extra = ["--ranges", "0-127,0-47,0-47"] if mode == "ranges" else []
    daemon, rpc_port = start_daemon(daemon_path, port, *extra)
    times = {}
    first_input = threading.Event()

    def on_line(line, ns):
        if line.startswith("listening on") and "appeared" not in times:
            times["appeared"] = ns
        elif line.startswith("input ") and "input" not in times:
            times["input"] = ns
            first_input.set()

    sim = None
    try:
        time.sleep(idle)
        sim = Child([sim_path, "--address", "127.0.0.1", "--port", str(port), "--print-inputs"], on_line)
        if mode == "client":
            rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % rpc_port)
            deadline = time.monotonic() + 30
            while not rpc.isConnectController():
                if time.monotonic() > deadline:
                    raise RuntimeError("never connected:\n" + daemon.output()[-3000:])
                time.sleep(0.01)
            if not rpc.setExternIORange(0, 127, 0, 47, 0, 47):
                raise RuntimeError("setExternIORange refused")
        if not first_input.wait(30):
            raise RuntimeError("no input package within 30 s:\n" + daemon.output()[-3000:])
        return (times["input"] - times["appeared"]) / 1e6
    finally:
        stop_each([sim, daemon])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("daemon")
    parser.add_argument("sim")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--idle", type=float, default=3.0,
                        help="seconds between the daemon's start and the controller's (default 3)")
    args = parser.parse_args()
    print("load average before: %s" % load_average())
    results = {}
    for mode in ("ranges", "client"):
        results[mode] = []
        for run in range(args.runs):
            ms = one_run(args.daemon, args.sim, mode, args.idle)
            results[mode].append(ms)
            print("%-6s run %2d: %7.1f ms" % (mode, run + 1, ms), flush=True)
    for mode, values in results.items():
        print("%-6s appearance to first input package: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)"
              % (mode, statistics.median(values), min(values), max(values), len(values)))
    print("load average after: %s" % load_average())
    return 0


if __name__ == "__main__":
    sys.exit(main())
