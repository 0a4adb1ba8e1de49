#!/usr/bin/python3
"""Measures the Modbus server of the daemon against ravix_controller_sim on
loopback (run with Debian's python3, which has pymodbus).

Usage: modbus_bench.py [BUILD_DIR] [--seconds S] [--rates HZ,HZ] [--samples N]

BUILD_DIR (default: build-release) holds daemon/fieldbus_daemon and
tools/ravix_controller_sim; build them in Release. For each stream rate a
fresh simulator and daemon (with --modbus) start on free loopback ports, the
ranges are set over XML-RPC, and it prints:
  - the latency from a Modbus write of integer register 5 (function 16 through
    pymodbus) returning to the simulator receiving the value: p50, p99, max;
  - requests a second of one connection reading 2 holding registers in a loop
    (a raw-socket client, one request in flight, and pymodbus's client), and
    the simulator's input packages per output package meanwhile.
"""

import argparse
import os
import random
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_bench import Bench  # noqa: E402
from e2e_support import modbus_client, port_of, words_of_int  # noqa: E402

MODBUS_LISTENING = "Modbus TCP listening on "


class ModbusBench(Bench):
    def configure(self, sim, rpc):
        start = sim.mark()
        if not rpc.setExternIORange(0, 127, 0, 47, 0, 47):
            raise RuntimeError("setExternIORange refused")
        if not sim.wait_line(lambda l: l == "started", start=start):
            raise RuntimeError("synchronisation did not start")

    def modbus_latency(self, client, rate):
        base = random.randrange(1_000_000, 1_000_000_000)
        returned = {}
        for i in range(self.args.samples):
            value = base + i
            if client.write_registers(10, words_of_int(value), slave=1).isError():
                raise RuntimeError("Modbus write refused")
            returned[value] = time.monotonic_ns()
            # Longer than a stream period, so that no value is overwritten
            # before it goes out.
            period = 1.0 / rate
            time.sleep(random.uniform(max(0.002, 1.2 * period), max(0.008, 1.8 * period)))
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and not all(v in self.arrivals for v in returned):
            time.sleep(0.05)
        lat = sorted(self.arrivals[v] * 1000 - t for v, t in returned.items() if v in self.arrivals)
        if not lat:
            print("  latency: no value arrived")
            return

        def pct(p):
            return lat[min(len(lat) - 1, int(p / 100 * len(lat)))] / 1e6

        missing = len(returned) - len(lat)
        print("  latency Modbus write return -> controller (%d samples%s): p50 %.3f ms, p99 %.3f ms, "
              "max %.3f ms (stream period %.3f ms)"
              % (len(lat), ", %d missing" % missing if missing else "", pct(50), pct(99), lat[-1] / 1e6,
                 1000.0 / rate))

    def raw_rate(self, port, seconds):
        request = struct.pack(">HHHBBHH", 1, 0, 6, 1, 3, 0, 2)
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        count = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s.sendall(request)
            got = 0
            while got < 13:
                chunk = s.recv(64)
                if not chunk:
                    raise RuntimeError("connection closed")
                got += len(chunk)
            count += 1
        s.close()
        return count / seconds

    def pymodbus_rate(self, client, seconds):
        count = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            client.read_holding_registers(0, 2, slave=1)
            count += 1
        return count / seconds

    def run_modbus(self, rate):
        sim = self.start_sim(rate)
        daemon, rpc = self.start_daemon(sim, "--modbus", "127.0.0.1:0")
        try:
            listening = daemon.wait_line(lambda l: l.startswith(MODBUS_LISTENING))
            if listening is None:
                raise RuntimeError("no Modbus listener:\n" + daemon.output())
            port = port_of(listening[len(MODBUS_LISTENING):])
            self.configure(sim, rpc)
            client = modbus_client(port, timeout=3)
            print("%d Hz stream:" % rate)
            time.sleep(1.0)
            self.modbus_latency(client, rate)
            s0 = self.stats(sim)
            raw = self.raw_rate(port, self.args.seconds)
            s1 = self.stats(sim)
            py = self.pymodbus_rate(client, self.args.seconds)
            s2 = self.stats(sim)
            client.close()

            def ratio(a, b):
                outputs = b["outputs_sent"] - a["outputs_sent"]
                return (b["inputs_received"] - a["inputs_received"]) / outputs if outputs else float("nan")

            print("  requests a second, one connection: raw socket %.0f/s (inputs per output %.3f), "
                  "pymodbus %.0f/s (inputs per output %.3f)" % (raw, ratio(s0, s1), py, ratio(s1, s2)))
        finally:
            self.stop(daemon)
            self.stop(sim)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(root, "build-release"))
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rates", default="50,500")
    parser.add_argument("--samples", type=int, default=300)
    args = parser.parse_args()
    args.daemon = os.path.join(args.build, "daemon", "fieldbus_daemon")
    args.sim = os.path.join(args.build, "tools", "ravix_controller_sim")
    bench = ModbusBench(args)
    try:
        for rate in (int(r) for r in args.rates.split(",")):
            bench.run_modbus(rate)
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()
