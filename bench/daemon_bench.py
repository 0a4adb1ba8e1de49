#!/usr/bin/env python3
"""Measures fieldbus_daemon against ravix_controller_sim on loopback.

Usage: daemon_bench.py [BUILD_DIR] [--seconds S] [--rates HZ,HZ] [--rounds N] [--samples N]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon, tools/ravix_controller_sim and bench/cycle_floor;
build it with
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release --target fieldbus_daemon ravix_controller_sim cycle_floor

For each stream rate the simulator listens on a free loopback port, and N
rounds follow in turn of
  - cycle_floor, which does only what a cycle cannot avoid (the 80 us pause,
    waiting for and reading the data, writing one full input package), and
  - a fresh daemon (listening on a free loopback port) whose client configures
    the ranges 0..127/0..47/0..47 and occupies integer input register 5,
each measured over one window. Per round and as medians it prints the CPU time
per output package the simulator sent: from the threads' exact run times
(/proc/<pid>/task/*/schedstat) of the whole process, of its busiest thread
(the daemon's exchange thread) and of the others, and from utime+stime
(/proc/<pid>/stat, sampled at clock ticks); the ratio daemon / floor (target
for the whole process: at most 1.1); input packages received per output
package sent. CPU time, not wall time, so that other load on the machine
counts little. Then, with the last daemon, the latency from a
setInputIntData call returning to the simulator receiving the value (both on
CLOCK_MONOTONIC): p50, p99, max; and after the last rate the daemon's CPU
share and log entries per second while the controller is down.
Every process started here is stopped by its own PID, also on Ctrl-C.
"""

import argparse
import os
import random
import re
import signal
import sys
import time
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import cpu_seconds, rpc_url, start_daemon  # noqa: E402
from e2e_support import Child, start_simulator  # noqa: E402

LOG_ENTRY = re.compile(r"^\[(INFO|ERROR)\] - \[$")


class Bench:
    def __init__(self, args):
        self.args = args
        self.children = []
        self.arrivals = {}  # value of input_int_register5 -> first t_us seen
        self.log_times = []  # monotonic ns of each daemon log entry

    # --- processes -------------------------------------------------------
    def start(self, argv, on_line=None):
        child = Child(argv, on_line)
        self.children.append(child)
        return child

    def stop(self, child):
        child.stop()
        self.children.remove(child)

    def stop_all(self):
        for child in list(self.children):
            self.stop(child)

    def close(self):
        """Stops all that the run started."""
        self.stop_all()

    def start_sim(self, rate):
        """The simulator on a free port; the port is kept in sim.port."""
        sim, sim.port = start_simulator(self.args.sim, "--rate", str(rate), "--print-inputs",
                                        on_line=self._sim_line)
        self.children.append(sim)
        return sim

    def _sim_line(self, line, _now):
        if not line.startswith("input "):
            return
        fields = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
        value = fields.get("input_int_register5")
        if value is not None and "t_us" in fields:
            self.arrivals.setdefault(int(value), int(fields["t_us"]))

    def _daemon_line(self, line, now):
        if LOG_ENTRY.match(line):
            self.log_times.append(now)

    def start_daemon(self, sim, *extra):
        """A daemon toward `sim`, listening on a free port (daemon.port), and
        an XML-RPC proxy once it serves."""
        daemon, daemon.port = start_daemon(self.args.daemon, sim.port, *extra, on_line=self._daemon_line)
        self.children.append(daemon)
        rpc = xmlrpc.client.ServerProxy(rpc_url(daemon.port))
        deadline = time.monotonic() + 10
        while True:
            try:
                rpc.isConnectController()
                return daemon, rpc
            except (OSError, xmlrpc.client.ProtocolError):
                if daemon.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("daemon does not serve:\n" + daemon.output())
                time.sleep(0.05)

    # --- measurements ----------------------------------------------------
    cpu_seconds = staticmethod(cpu_seconds)

    @staticmethod
    def thread_ns(pid):
        """{tid: on-CPU nanoseconds} of the process's current threads (schedstat, exact)."""
        times = {}
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    times[int(tid)] = int(f.read().split()[0])
            except OSError:
                pass  # the thread ended between listing and reading
        return times

    @staticmethod
    def stats(sim):
        reply = sim.command("stats")
        return {k: int(v) for k, v in (w.split("=") for w in reply.split()[1:])}

    def configure(self, sim, rpc):
        start = sim.mark()
        if not rpc.setExternIORange(0, 127, 0, 47, 0, 47):
            raise RuntimeError("setExternIORange refused")
        if not rpc.occupyInput("bench", 1, 5):
            raise RuntimeError("occupyInput refused")
        if not sim.wait_line(lambda l: l == "started", start=start):
            raise RuntimeError("synchronisation did not start")

    def window(self, sim, pid):
        """CPU per output package of process `pid` over one window, in us:
        "ticks" (utime+stime, whole process), "run" (schedstat, all threads),
        "busiest" (schedstat of the busiest thread: the daemon's exchange
        thread); and "outputs", "inputs", "seconds"."""
        time.sleep(1.0)  # let the stream settle
        s0, c0, w0 = self.stats(sim), self.cpu_seconds(pid), time.monotonic()
        t0 = self.thread_ns(pid)
        time.sleep(self.args.seconds)
        t1 = self.thread_ns(pid)
        s1, c1, w1 = self.stats(sim), self.cpu_seconds(pid), time.monotonic()
        outputs = s1["outputs_sent"] - s0["outputs_sent"]
        if not outputs:
            raise RuntimeError("no output package was sent in the window")
        used = [t1[tid] - t0.get(tid, 0) for tid in t1]
        return {"ticks": (c1 - c0) / outputs * 1e6, "run": sum(used) / 1e3 / outputs,
                "busiest": max(used) / 1e3 / outputs, "outputs": outputs,
                "inputs": s1["inputs_received"] - s0["inputs_received"], "seconds": w1 - w0}

    def floor_window(self, sim):
        """cycle_floor against `sim`: its window, or None without the program."""
        if not os.access(self.args.floor, os.X_OK):
            return None
        start = sim.mark()
        floor = self.start([self.args.floor, "--port", str(sim.port)])
        if not floor.wait_line(lambda l: l == "running") or \
                not sim.wait_line(lambda l: l == "started", start=start):
            raise RuntimeError("cycle_floor did not start:\n" + floor.output())
        result = self.window(sim, floor.pid)
        self.stop(floor)
        return result

    def run_rate(self, rate):
        """Rounds of cycle_floor and a fresh daemon taking turns against one
        simulator; the last daemon is left running for the latency and the
        controller-down measurement."""
        sim = self.start_sim(rate)
        print("stream %d Hz, %d rounds of %.1f s windows, floor and daemon taking turns "
              "(CPU per output package, us):" % (rate, self.args.rounds, self.args.seconds))
        floors, daemons = [], []
        daemon = rpc = None
        for round_no in range(1, self.args.rounds + 1):
            if daemon:
                self.stop(daemon)
            floor = self.floor_window(sim)
            daemon, rpc = self.start_daemon(sim)
            self.configure(sim, rpc)
            d = self.window(sim, daemon.pid)
            daemons.append(d)
            text = ("  round %d: daemon %.1f (exchange thread %.1f, other threads %.1f; ticks %.1f), "
                    "%.0f packages/s, %.3f input per output package"
                    % (round_no, d["run"], d["busiest"], d["run"] - d["busiest"], d["ticks"],
                       d["outputs"] / d["seconds"], d["inputs"] / d["outputs"]))
            if floor:
                floors.append(floor)
                text += "; floor %.1f (ticks %.1f); ratio %.2f" % (floor["run"], floor["ticks"],
                                                                   d["run"] / floor["run"])
            print(text)

        def median(windows, key):
            values = sorted(w[key] for w in windows)
            return values[len(values) // 2]

        process, thread = median(daemons, "run"), median(daemons, "busiest")
        print("  median: daemon %.1f, its exchange thread %.1f, the other threads %.1f"
              % (process, thread, process - thread))
        if floors:
            low = median(floors, "run")
            print("  median floor (cycle_floor) %.1f; daemon / floor: whole process %.2f (target <= 1.10), "
                  "exchange thread %.2f" % (low, process / low, thread / low))
        else:
            print("  (no %s: floor not measured)" % self.args.floor)
        self.latency(rpc, rate)
        return sim, daemon

    def latency(self, rpc, rate):
        base = random.randrange(1_000_000, 1_000_000_000)
        returned = {}
        for i in range(self.args.samples):
            value = base + i
            rpc.setInputIntData("bench", 5, value)
            returned[value] = time.monotonic_ns()
            time.sleep(random.uniform(0.002, 0.008))
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and not all(v in self.arrivals for v in returned):
            time.sleep(0.05)
        lat = sorted(self.arrivals[v] * 1000 - t for v, t in returned.items() if v in self.arrivals)
        missing = len(returned) - len(lat)
        if not lat:
            print("  latency: no value arrived")
            return

        def pct(p):
            return lat[min(len(lat) - 1, int(p / 100 * len(lat)))] / 1e6

        period_ms = 1000.0 / rate
        print("  latency call-return -> controller (%d samples%s): p50 %.3f ms, p99 %.3f ms, "
              "max %.3f ms (target p99 < %.3f ms)"
              % (len(lat), ", %d missing" % missing if missing else "", pct(50), pct(99),
                 lat[-1] / 1e6, period_ms + 1.0))

    def controller_down(self, sim, daemon):
        self.stop(sim)
        time.sleep(1.5)  # past the read time-out, so the link loss is behind us
        logs_before = len(self.log_times)
        c0, w0 = self.cpu_seconds(daemon.pid), time.monotonic()
        time.sleep(self.args.down_seconds)
        c1, w1 = self.cpu_seconds(daemon.pid), time.monotonic()
        entries = len(self.log_times) - logs_before
        print("controller down, window %.1f s: daemon CPU %.2f %% of one core (target < 5 %%), "
              "%.1f log entries/s (target < 20)"
              % (w1 - w0, 100 * (c1 - c0) / (w1 - w0), entries / (w1 - w0)))
        if daemon.proc.poll() is not None:
            print("  the daemon ended with status %s" % daemon.proc.returncode)

    def run(self):
        print("load average before the run: %.2f %.2f %.2f on %d cores"
              % (os.getloadavg() + (os.cpu_count(),)))
        last = None
        for rate in self.args.rates:
            self.stop_all()
            self.arrivals.clear()
            last = self.run_rate(rate)
        sim, daemon = last
        self.controller_down(sim, daemon)
        print("load average after the run: %.2f %.2f %.2f" % os.getloadavg())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(here, "..", "build-release"))
    parser.add_argument("--seconds", type=float, default=10.0, help="window per rate")
    parser.add_argument("--down-seconds", type=float, default=5.0,
                        help="window with the controller down")
    parser.add_argument("--rates", default="500,2000", help="stream rates in Hz, comma-separated")
    parser.add_argument("--rounds", type=int, default=3,
                        help="floor and daemon windows taking turns, per rate")
    parser.add_argument("--samples", type=int, default=200, help="latency samples per rate")
    args = parser.parse_args()
    args.rates = [int(r) for r in args.rates.split(",")]
    find_programs(args)
    args.floor = os.path.join(args.build_dir, "bench", "cycle_floor")
    return run_to_end(Bench(args))


def find_programs(args):
    """args.daemon and args.sim in args.build_dir; ends the script if one is missing."""
    args.daemon = os.path.join(args.build_dir, "daemon", "fieldbus_daemon")
    args.sim = os.path.join(args.build_dir, "tools", "ravix_controller_sim")
    for path in (args.daemon, args.sim):
        if not os.access(path, os.X_OK):
            sys.exit("not found: %s (build the Release targets first, see --help)" % path)


def run_to_end(bench):
    """bench.run(), then bench.close() however it ends; the exit status."""
    # SIGTERM ends the run like Ctrl-C, so the children are stopped either way.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        bench.run()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except (RuntimeError, OSError, xmlrpc.client.Error) as e:
        print("benchmark failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
