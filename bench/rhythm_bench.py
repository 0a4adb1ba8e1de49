#!/usr/bin/env python3
"""Does the daemon keep the stream's rhythm on a busy machine, with and
without --realtime?

Usage: rhythm_bench.py [BUILD_DIR] [--seconds S] [--rate HZ] [--priority P]
                       [--probe-cpu N] [--daemon-cpu N] [--busy N]

BUILD_DIR (default: build) holds daemon/fieldbus_daemon and
bench/rhythm_probe. For each mode (without the option, then with --realtime P)
it starts rhythm_probe, the controller stand-in, on a free loopback port
pinned to one core (under SCHED_FIFO when allowed), the daemon (listening on a
free loopback port) pinned to the other core, and N busy processes (default 2)
pinned to the daemon's core; a client sets the ranges and the probe streams at
the rate for the warm-up and S seconds. It prints one table row per mode:
input packages per output package, the longest gap between input packages and
the gaps longer than two periods (also leaving out the gaps in which the probe
itself sent late), and the latency from an output package's send to the next
input package (p99, max). The load average before the run is printed first.
Pinning to the same cores needs taskset.
Every process started here is stopped by its own PID, also on Ctrl-C.
"""

import argparse
import os
import subprocess
import sys
import time
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import load_average, rpc_url, start_daemon  # noqa: E402
from e2e_support import free_port, stop_process  # noqa: E402


def set_ranges(port, deadline):
    rpc = xmlrpc.client.ServerProxy(rpc_url(port))
    while time.monotonic() < deadline:
        try:
            if rpc.setExternIORange(0, 127, 0, 47, 0, 47):
                return True
        except (OSError, xmlrpc.client.ProtocolError):
            pass
        time.sleep(0.1)
    return False


def run_mode(args, realtime):
    procs = []
    daemon = None
    try:
        # The probe cannot name a port it was given 0 for: it gets one that was free a moment ago.
        probe_port = free_port()
        probe = subprocess.Popen([os.path.join(args.build, "bench/rhythm_probe"), "--port", str(probe_port),
                                  "--rate", str(args.rate), "--seconds", str(args.seconds), "--warmup", "2",
                                  "--cpu", str(args.probe_cpu), "--fifo", "20"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        procs.append(probe)
        if probe.stdout.readline().strip() != "listening":
            raise RuntimeError("the probe does not listen: " + probe.stderr.read())
        for _ in range(args.busy):
            procs.append(subprocess.Popen(["taskset", "-c", str(args.daemon_cpu), sys.executable, "-c",
                                           "while True: pass"]))
        extra = ["--realtime", str(args.priority)] if realtime else []
        daemon, port = start_daemon(os.path.join(args.build, "daemon/fieldbus_daemon"), probe_port, *extra,
                                    prefix=["taskset", "-c", str(args.daemon_cpu)])
        if not set_ranges(port, time.monotonic() + 15):
            raise RuntimeError("the daemon does not take the ranges")
        out, err = probe.communicate(timeout=args.seconds + 30)
        if probe.returncode != 0:
            raise RuntimeError("probe failed: " + err)
        daemon.stop()
        log = daemon.output()
        fields = dict(item.split("=") for item in out.split())
        fields["realtime_log"] = ("locked" if "memory locked" in log
                                  else "ERROR" if "SCHED_FIFO" in log else "-")
        fields["probe_note"] = err.strip().replace("\n", "; ")
        return fields
    finally:
        if daemon is not None:
            daemon.stop()
        for proc in reversed(procs):
            stop_process(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rate", type=float, default=500.0)
    parser.add_argument("--priority", type=int, default=10)
    parser.add_argument("--probe-cpu", type=int, default=0)
    parser.add_argument("--daemon-cpu", type=int, default=1)
    parser.add_argument("--busy", type=int, default=2)
    args = parser.parse_args()

    print("load average before the run: %s; %d busy processes on core %d, probe on core %d, %.0f Hz, %.0f s"
          % (load_average(), args.busy, args.daemon_cpu, args.probe_cpu, args.rate, args.seconds))
    print("| daemon | inputs/outputs | longest gap | gaps > 2 periods | the same without the probe's late sends "
          "| latency p99 | latency max | outputs | probe's sends > 1 period late |")
    print("|---|---|---|---|---|---|---|---|---|")
    for realtime in (False, True):
        f = run_mode(args, realtime)
        name = "--realtime %d" % args.priority if realtime else "normal priority"
        if realtime and f["realtime_log"] != "locked":
            name += " (not applied: %s)" % f["realtime_log"]
        print("| %s | %s | %s ms | %s | %s ms, %s | %s ms | %s ms | %s | %s |"
              % (name, f["ratio"], f["longest_gap_ms"], f["gaps_over_2_periods"], f["daemon_longest_gap_ms"],
                 f["daemon_gaps_over_2_periods"], f["latency_p99_ms"], f["latency_max_ms"], f["outputs"],
                 f["late_sends"]))
        if f["probe_note"]:
            print("   probe: " + f["probe_note"])
        sys.stdout.flush()


if __name__ == "__main__":
    main()
