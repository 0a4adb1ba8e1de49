#!/usr/bin/python3
"""Measures the EtherNet/IP adapter of the daemon against ravix_controller_sim
on loopback, with the small scanner of the tests (tests/e2e/enip_scanner.py).

Usage: enip_bench.py [BUILD_DIR] [--seconds S] [--rpis MS,MS] [--rate HZ]

BUILD_DIR (default: build-release) holds daemon/fieldbus_daemon and
tools/ravix_controller_sim; build them in Release. For each RPI a fresh
simulator (streaming at --rate, default 500 Hz) and daemon (with --enip on
free ports) start, the ranges are set over XML-RPC, and one exclusive-owner
connection (O->T 150, T->O 100) runs for S seconds (default 10). The scanner
sends an O->T packet every RPI and changes integer register 5 every 2 to 4
packets. It prints:
  - PLC -> robot latency: from the first O->T packet carrying a value to the
    simulator receiving it (p50, p99, max);
  - T->O jitter: the intervals between T->O packets as the scanner receives
    them, against the RPI (p50, p99 and max of |interval - RPI|), and the
    packets missing by their sequence numbers;
  - the exchange's input packages per output package meanwhile, and over
    --baseline seconds (default 3) before the connection opens.
The scanner is Python: its own timer and receive thread add their jitter to
the figures, which are an upper bound of the adapter's.
"""

import argparse
import os
import random
import re
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from daemon_bench import Bench  # noqa: E402
from e2e_support import port_of  # noqa: E402
from enip_scanner import Scanner  # noqa: E402

ENIP_LISTENING = "EtherNet/IP adapter listening on "


def pct(values, p):
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


class EnipBench(Bench):
    def configure(self, sim, rpc):
        start = sim.mark()
        if not rpc.setExternIORange(0, 127, 0, 47, 0, 47):
            raise RuntimeError("setExternIORange refused")
        if not sim.wait_line(lambda l: l == "started", start=start):
            raise RuntimeError("synchronisation did not start")

    def run_rpi(self, rpi_ms):
        sim = self.start_sim(self.args.rate)
        daemon, rpc = self.start_daemon(sim, "--enip", "127.0.0.1:0", "--enip-io-port", "0")
        try:
            line = daemon.wait_line(lambda l: ENIP_LISTENING in l)
            if line is None:
                raise RuntimeError("no EtherNet/IP listener:\n" + daemon.output())
            port = port_of(line.split(ENIP_LISTENING, 1)[1])
            io_port = int(re.search(r"UDP port (\d+)", line).group(1))
            self.configure(sim, rpc)
            time.sleep(1.0)
            # The exchange alone first, as the baseline of this machine now.
            b0 = self.stats(sim)
            time.sleep(self.args.baseline)
            b1 = self.stats(sim)
            scanner = Scanner("127.0.0.1", port, io_port)
            scanner.register()
            general, extended, _, _ = scanner.forward_open(150, 100, 6 + 208, 2 + 208, rpi_ms * 1000, multiplier=7)
            if general != 0:
                raise RuntimeError("Forward_Open refused: %s" % extended)
            arrivals = []
            stop = threading.Event()

            def receive():
                scanner.io.settimeout(0.5)
                while not stop.is_set():
                    try:
                        _conn, seq, _count, _data = scanner.receive_io()
                    except OSError:
                        continue
                    arrivals.append((time.monotonic_ns(), seq))

            receiver = threading.Thread(target=receive)
            receiver.start()
            s0 = self.stats(sim)
            sent = {}
            value = random.randrange(1_000_000, 1_000_000_000)
            out = bytearray(208)
            period = rpi_ms / 1000.0
            next_send = time.monotonic()
            end = next_send + self.args.seconds
            left = 0
            while next_send < end:
                if left == 0:
                    value += 1
                    left = random.randint(2, 4)
                    struct.pack_into("<i", out, 16 + 4 * 5, value)
                left -= 1
                pause = next_send - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                scanner.send_io(bytes(out))
                sent.setdefault(value, time.monotonic_ns())
                next_send += period
            s1 = self.stats(sim)
            time.sleep(0.3)
            stop.set()
            receiver.join()
            scanner.forward_close()
            scanner.close()

            lat = sorted(self.arrivals[v] * 1000 - t for v, t in sent.items() if v in self.arrivals)
            missing = len(sent) - len(lat)
            intervals = sorted(abs((b[0] - a[0]) - rpi_ms * 1_000_000) for a, b in zip(arrivals, arrivals[1:]))
            lost = (arrivals[-1][1] - arrivals[0][1] + 1 - len(arrivals)) if arrivals else 0
            def ratio(a, b):
                outputs = b["outputs_sent"] - a["outputs_sent"]
                return (b["inputs_received"] - a["inputs_received"]) / outputs if outputs else float("nan")

            print("RPI %d ms, stream %d Hz, %.0f s:" % (rpi_ms, self.args.rate, self.args.seconds))
            if lat:
                print("  latency PLC -> robot (%d values%s): p50 %.3f ms, p99 %.3f ms, max %.3f ms"
                      % (len(lat), ", %d missing" % missing if missing else "", pct(lat, 50) / 1e6,
                         pct(lat, 99) / 1e6, lat[-1] / 1e6))
            if intervals:
                print("  T->O jitter |interval - RPI| (%d packets of %d in the time, %d missing by sequence): p50 "
                      "%.3f ms, p99 %.3f ms, max %.3f ms"
                      % (len(arrivals), (arrivals[-1][0] - arrivals[0][0]) // (rpi_ms * 1_000_000) + 1, lost, pct(intervals, 50) / 1e6, pct(intervals, 99) / 1e6,
                                       intervals[-1] / 1e6))
            print("  exchange inputs per output meanwhile: %.4f (%.4f over %.0f s before the connection)"
                  % (ratio(s0, s1), ratio(b0, b1), self.args.baseline))
        finally:
            self.stop(daemon)
            self.stop(sim)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(root, "build-release"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rpis", default="2,8,20")
    parser.add_argument("--rate", type=int, default=500)
    parser.add_argument("--baseline", type=float, default=3.0)
    args = parser.parse_args()
    args.daemon = os.path.join(args.build, "daemon", "fieldbus_daemon")
    args.sim = os.path.join(args.build, "tools", "ravix_controller_sim")
    bench = EnipBench(args)
    try:
        for rpi in (int(r) for r in args.rpis.split(",")):
            bench.run_rpi(rpi)
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()
