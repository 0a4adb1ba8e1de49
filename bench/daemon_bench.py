#!/usr/bin/env python3
"""Measures fieldbus_daemon against ravix_controller_sim on loopback.

Usage: daemon_bench.py [BUILD_DIR] [--seconds S] [--rates HZ,HZ] [--samples N]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon, tools/ravix_controller_sim and bench/cycle_floor;
build it with
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release --target fieldbus_daemon ravix_controller_sim cycle_floor

For each stream rate the simulator listens on 127.0.0.1:30004, a fresh daemon
serves 127.0.0.1:9602, a client configures the ranges 0..127/0..47/0..47 and
occupies integer input register 5. It prints:
  - the daemon's CPU time per exchange cycle (utime+stime from /proc/<pid>/stat
    over the window, divided by the output packages the simulator sent; also
    from the threads' exact run times in /proc/<pid>/task/*/schedstat, since
    utime+stime are sampled at clock ticks);
  - the same for cycle_floor, which does only what a cycle cannot avoid (the
    80 us pause, waiting for and reading the data, writing one full input
    package), against the same simulator just before the daemon, and the
    ratio of the two (target: at most 1.1);
  - input packages received per output package sent;
  - the latency from a setInputIntData call returning to the simulator
    receiving the value (both on CLOCK_MONOTONIC): p50, p99, max;
and, after the last rate, the daemon's CPU share and log entries per second
while the controller is down. Ports 9602 and 30004 must be free.
Every process started here is stopped by its own PID, also on Ctrl-C.
"""

import argparse
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import xmlrpc.client

URL = "http://127.0.0.1:9602/RPC2"
CLK_TCK = os.sysconf("SC_CLK_TCK")
LOG_ENTRY = re.compile(r"^\[(INFO|ERROR)\] - \[$")


class Child:
    """A child process whose output a thread reads line by line, as it comes."""

    def __init__(self, argv, on_line=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.on_line = on_line
        self.lines = []
        self.cond = threading.Condition()
        self.eof = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic_ns()
            line = raw.rstrip("\n")
            if self.on_line:
                self.on_line(line, now)
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def wait_line(self, match, timeout=10.0, start=0):
        deadline = time.monotonic() + timeout
        with self.cond:
            checked = start
            while True:
                while checked < len(self.lines):
                    if match(self.lines[checked]):
                        return self.lines[checked]
                    checked += 1
                remaining = deadline - time.monotonic()
                if self.eof or remaining <= 0:
                    return None
                self.cond.wait(remaining)

    def command(self, text):
        """Sends a command line; returns the reply line ("ok ..."/"stats ...")."""
        with self.cond:
            start = len(self.lines)
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        word = text.split()[0]
        reply = self.wait_line(lambda l: l.startswith(word + " ") or l == "ok " + word
                               or l.startswith("error"), start=start)
        if reply is None or reply.startswith("error"):
            raise RuntimeError("simulator did not carry out %r: %r" % (text, reply))
        return reply

    def stop(self, grace=3.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(grace)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass  # the pipe is gone with the process; nothing left to flush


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

    def start_sim(self, rate):
        sim = self.start([self.args.sim, "--address", "127.0.0.1", "--port", "30004",
                          "--rate", str(rate), "--print-inputs"], self._sim_line)
        if not sim.wait_line(lambda l: l.startswith("listening on")):
            raise RuntimeError("simulator did not listen:\n" + "\n".join(sim.lines))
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

    def start_daemon(self):
        daemon = self.start([self.args.daemon], self._daemon_line)
        rpc = xmlrpc.client.ServerProxy(URL)
        deadline = time.monotonic() + 10
        while True:
            try:
                rpc.isConnectController()
                return daemon, rpc
            except (OSError, xmlrpc.client.ProtocolError):
                if daemon.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("daemon does not serve:\n" + "\n".join(daemon.lines))
                time.sleep(0.05)

    # --- measurements ----------------------------------------------------
    @staticmethod
    def cpu_seconds(pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK

    @staticmethod
    def run_ns(pid):
        """On-CPU nanoseconds of the process's current threads (schedstat, exact)."""
        total = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # the thread ended between listing and reading
        return total

    @staticmethod
    def stats(sim):
        reply = sim.command("stats")
        return {k: int(v) for k, v in (w.split("=") for w in reply.split()[1:])}

    def configure(self, sim, rpc):
        with sim.cond:
            start = len(sim.lines)
        if not rpc.setExternIORange(0, 127, 0, 47, 0, 47):
            raise RuntimeError("setExternIORange refused")
        if not rpc.occupyInput("bench", 1, 5):
            raise RuntimeError("occupyInput refused")
        if not sim.wait_line(lambda l: l == "started", start=start):
            raise RuntimeError("synchronisation did not start")

    def window(self, sim, pid):
        """CPU per output package of process `pid` over one window:
        (ticks us, schedstat us, outputs, inputs, seconds)."""
        time.sleep(1.0)  # let the stream settle
        s0, c0, w0 = self.stats(sim), self.cpu_seconds(pid), time.monotonic()
        r0 = self.run_ns(pid)
        time.sleep(self.args.seconds)
        r1 = self.run_ns(pid)
        s1, c1, w1 = self.stats(sim), self.cpu_seconds(pid), time.monotonic()
        outputs = s1["outputs_sent"] - s0["outputs_sent"]
        inputs = s1["inputs_received"] - s0["inputs_received"]
        if not outputs:
            raise RuntimeError("no output package was sent in the window")
        return ((c1 - c0) / outputs * 1e6, (r1 - r0) / 1e3 / outputs, outputs, inputs, w1 - w0)

    def floor_window(self, sim):
        """cycle_floor against `sim`: (ticks us, schedstat us, inputs per output), or None."""
        if not os.access(self.args.floor, os.X_OK):
            print("  (no %s: floor not measured)" % self.args.floor)
            return None
        with sim.cond:
            start = len(sim.lines)
        floor = self.start([self.args.floor, "--port", "30004"])
        if not floor.wait_line(lambda l: l == "running") or \
                not sim.wait_line(lambda l: l == "started", start=start):
            raise RuntimeError("cycle_floor did not start:\n" + "\n".join(floor.lines))
        ticks_us, run_us, outputs, inputs, _ = self.window(sim, floor.pid)
        self.stop(floor)
        return ticks_us, run_us, inputs / outputs

    def run_rate(self, rate):
        # The floor first, so that the daemon is left running for the
        # controller-down measurement after the last rate.
        sim = self.start_sim(rate)
        floor = self.floor_window(sim)
        daemon, rpc = self.start_daemon()
        self.configure(sim, rpc)
        ticks_us, run_us, outputs, inputs, seconds = self.window(sim, daemon.pid)
        print("stream %d Hz, window %.1f s: %d output packages (%.0f/s), %d input packages"
              % (rate, seconds, outputs, outputs / seconds, inputs))
        print("  daemon CPU per exchange cycle: %.1f us; %.1f %% of one core"
              % (ticks_us, 100 * ticks_us * outputs / 1e6 / seconds))
        print("    the same from the threads' schedstat run times: %.1f us" % run_us)
        print("  input packages per output package: %.3f" % (inputs / outputs))
        if floor:
            f_ticks_us, f_run_us, f_ratio = floor
            print("  floor (cycle_floor, just before) CPU per cycle: %.1f us; schedstat %.1f us; "
                  "%.3f input packages per output package" % (f_ticks_us, f_run_us, f_ratio))
            print("  daemon / floor, schedstat run times: %.2f (target <= 1.10); from ticks: %.2f"
                  % (run_us / f_run_us, ticks_us / f_ticks_us))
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
    parser.add_argument("--samples", type=int, default=200, help="latency samples per rate")
    args = parser.parse_args()
    args.rates = [int(r) for r in args.rates.split(",")]
    args.daemon = os.path.join(args.build_dir, "daemon", "fieldbus_daemon")
    args.sim = os.path.join(args.build_dir, "tools", "ravix_controller_sim")
    args.floor = os.path.join(args.build_dir, "bench", "cycle_floor")
    for path in (args.daemon, args.sim):
        if not os.access(path, os.X_OK):
            sys.exit("not found: %s (build the Release targets first, see --help)" % path)

    # SIGTERM ends the run like Ctrl-C, so the children are stopped either way.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    bench = Bench(args)
    try:
        bench.run()
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except (RuntimeError, OSError, xmlrpc.client.Error) as e:
        print("benchmark failed: %s" % e, file=sys.stderr)
        return 1
    finally:
        bench.stop_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
