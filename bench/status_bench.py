#!/usr/bin/env python3
"""Measures what the status methods and the status page cost the daemon.

Usage: status_bench.py [BUILD_DIR] [--calls N] [--seconds S] [--rate HZ] [--no-browser]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon and tools/ravix_controller_sim (Release; see
daemon_bench.py). The simulator streams at --rate; it and the daemon listen
on free loopback ports. It prints:
  - per call of "getBridgeStatus" and "getRegisterImage", and of
    "isConnectController" for comparison: the round trip seen
    by a client on kept-alive connections, and the daemon's CPU time
    (utime+stime from /proc/<pid>/stat, which keeps the time of the
    connection threads that have ended: the server ends a kept-alive
    connection after 30 requests), both over --calls calls made before the
    ranges are set, while no exchange runs;
  - with the exchange running, for each load (a client calling
    "getBridgeStatus" 100 times a second; one calling "getRegisterImage" 100
    times a second; the status page open in headless Chromium; the page
    plotting TRACED registers in its trace), each between two windows
    without a client: the exchange thread's CPU per exchange cycle (its exact run
    time from /proc/<pid>/task/<tid>/schedstat), the whole daemon's CPU share
    of one core (/proc/<pid>/stat), and the exchange cycles per second; with
    the page open also Chromium's CPU share (all its processes).
Every process started here is stopped by its own PID (Chromium by its process group), also on Ctrl-C.
"""

import argparse
import http.client
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from daemon_bench import Bench, find_programs, run_to_end  # noqa: E402

thread_ns = Bench.thread_ns

METHODS = ("getBridgeStatus", "getRegisterImage")


def body(method):
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params></params>'
            '</methodCall>' % method).encode()


class Caller:
    """XML-RPC calls on one kept-alive HTTP connection, as a browser makes them."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        self.retries = 0

    def call(self, method):
        try:
            response = self._send(method)
        except (ConnectionResetError, http.client.RemoteDisconnected, BrokenPipeError):
            # The server ended the kept-alive connection just as the request
            # went out; a browser sends it again on a new one, and so do we.
            self.retries += 1
            self.conn.close()
            response = self._send(method)
        data = response.read()
        if response.status != 200 or b"<fault>" in data:
            raise RuntimeError("%s answered %d: %r" % (method, response.status, data[:200]))
        return data

    def _send(self, method):
        self.conn.request("POST", "/RPC2", body(method), {"Content-Type": "text/xml"})
        return self.conn.getresponse()

    def close(self):
        self.conn.close()


# The registers the page plots in the trace window.
TRACED = ("out.int.3", "out.bit.64", "out.double.0", "in.int.0")


def group_cpu_seconds(pgid):
    """utime+stime of every process in the process group `pgid`."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        if int(fields[2]) == pgid:  # fields after the name start at the state
            total += int(fields[11]) + int(fields[12])
    return total / tick


class StatusBench(Bench):
    def __init__(self, args):
        super().__init__(args)
        self.browser = None

    def close(self):
        if self.browser is not None:
            self.browser.stop()
        super().close()

    def per_call(self, daemon):
        caller = Caller(daemon.port)
        try:
            # isConnectController, the cheapest method, shows what any call
            # costs the server (HTTP, parsing, a connection thread per 30 calls).
            for method in ("isConnectController",) + METHODS:
                size = len(caller.call(method))
                for _ in range(50):  # warm up the connection thread and caches
                    caller.call(method)
                c0, w0 = self.cpu_seconds(daemon.pid), time.perf_counter()
                for _ in range(self.args.calls):
                    caller.call(method)
                w1, c1 = time.perf_counter(), self.cpu_seconds(daemon.pid)
                print("%-19s answer %6d bytes: round trip %6.1f us, daemon CPU %6.1f us per call "
                      "(%d calls)" % (method, size, (w1 - w0) / self.args.calls * 1e6,
                                      (c1 - c0) * 1e6 / self.args.calls, self.args.calls))
            if caller.retries:
                print("  (%d calls sent again after the server closed the connection)" % caller.retries)
        finally:
            caller.close()

    def find_daemon_thread(self, daemon, sim):
        """The thread that runs the exchange: the busiest one while the stream runs alone."""
        t0 = thread_ns(daemon.pid)
        time.sleep(1.0)
        t1 = thread_ns(daemon.pid)
        return max(t1, key=lambda tid: t1[tid] - t0.get(tid, 0))

    def window(self, daemon, sim, exchange_tid, label, browser_pgid=None):
        s0, w0 = self.stats(sim), time.monotonic()
        t0, c0 = thread_ns(daemon.pid), self.cpu_seconds(daemon.pid)
        b0 = group_cpu_seconds(browser_pgid) if browser_pgid else 0
        time.sleep(self.args.seconds)
        b1 = group_cpu_seconds(browser_pgid) if browser_pgid else 0
        t1, c1 = thread_ns(daemon.pid), self.cpu_seconds(daemon.pid)
        s1, w1 = self.stats(sim), time.monotonic()
        cycles = s1["outputs_sent"] - s0["outputs_sent"]
        exchange = t1.get(exchange_tid, 0) - t0.get(exchange_tid, 0)
        browser = "; chromium %5.2f %% of a core" % (100 * (b1 - b0) / (w1 - w0)) if browser_pgid else ""
        print("%-45s exchange thread %5.1f us per cycle; daemon %5.2f %% of a core; %5.0f cycles/s%s"
              % (label, exchange / 1e3 / max(cycles, 1), 100 * (c1 - c0) / (w1 - w0),
                 cycles / (w1 - w0), browser))

    def with_client(self, daemon, sim, tid, method):
        stop = threading.Event()
        errors = []

        def client():
            caller = Caller(daemon.port)
            period = 1.0 / 100
            next_call = time.monotonic()
            try:
                while not stop.is_set():
                    caller.call(method)
                    next_call += period
                    time.sleep(max(0.0, next_call - time.monotonic()))
            except Exception as e:  # reported after the window
                errors.append(e)
            finally:
                caller.close()

        thread = threading.Thread(target=client)
        thread.start()
        try:
            time.sleep(0.5)
            self.window(daemon, sim, tid, "client: %s 100 times a second" % method)
        finally:
            stop.set()
            thread.join(10)
        if errors:
            raise RuntimeError("client failed: %s" % errors[0])

    def with_page(self, daemon, sim, tid):
        from cdp_client import Browser  # noqa: E402
        browser = Browser(width=1400, height=1000)
        self.browser = browser
        try:
            page = browser.page()
            page.navigate("http://127.0.0.1:%d/" % daemon.port)
            time.sleep(2.0)
            if not (page.evaluate("document.getElementById('refreshed')?.textContent ?? ''") or ""
                    ).startswith("live"):
                raise RuntimeError("the page shows no live data")
            pgid = os.getpgid(browser.proc.pid)
            self.window(daemon, sim, tid, "status page open in headless Chromium", pgid)
            for name in TRACED:
                direction, kind, index = name.split(".")
                page.evaluate("""(() => {
                    document.getElementById('trace-dir').value = '%s';
                    document.getElementById('trace-kind').value = '%s';
                    document.getElementById('trace-index').value = '%s';
                    document.getElementById('trace-add').requestSubmit();
                })()""" % (direction, kind, index))
            time.sleep(2.0)
            if page.evaluate("Number(document.getElementById('trace-canvas').dataset.lastSeq)") == 0:
                raise RuntimeError("the trace shows no packages")
            self.window(daemon, sim, tid, "page plotting %d registers in the trace" % len(TRACED), pgid)
            page.close()
        finally:
            browser.stop()
            self.browser = None

    def run(self):
        print("load average before the run: %.2f %.2f %.2f on %d cores"
              % (os.getloadavg() + (os.cpu_count(),)))
        sim = self.start_sim(self.args.rate)
        daemon, rpc = self.start_daemon(sim)
        self.per_call(daemon)
        if not rpc.setExternIORange(0, 127, 0, 47, 0, 47):
            raise RuntimeError("setExternIORange refused")
        if not sim.wait_line(lambda l: l == "started"):
            raise RuntimeError("synchronisation did not start")
        time.sleep(1.0)
        tid = self.find_daemon_thread(daemon, sim)
        print("stream %d Hz, windows of %.0f s:" % (self.args.rate, self.args.seconds))
        self.window(daemon, sim, tid, "no client")
        for method in METHODS:
            self.with_client(daemon, sim, tid, method)
            self.window(daemon, sim, tid, "no client")
        if not self.args.no_browser:
            self.with_page(daemon, sim, tid)
            self.window(daemon, sim, tid, "no client")
        print("load average after the run: %.2f %.2f %.2f" % os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(HERE, "..", "build-release"))
    parser.add_argument("--calls", type=int, default=5000, help="calls per method for the per-call cost")
    parser.add_argument("--seconds", type=float, default=10.0, help="window per load")
    parser.add_argument("--rate", type=int, default=500, help="stream rate in Hz")
    parser.add_argument("--no-browser", action="store_true", help="skip the window with the page open")
    args = parser.parse_args()
    find_programs(args)
    return run_to_end(StatusBench(args))


if __name__ == "__main__":
    sys.exit(main())
