#!/usr/bin/env python3
"""How long a client's write takes to reach the controller, with and without
--immediate-inputs, and whether the exchange keeps one input package per
output package under a flood of calls.

Usage: latency_bench.py [BUILD_DIR] [--seconds S] [--rates 50,125,500]
                        [--flood-seconds S] [--connections C] [--realtime P]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon and bench/latency_probe.

1. Latency. For each rate, for XML-RPC and for Modbus writes, without and
   with --immediate-inputs: latency_probe, the controller stand-in, streams
   at the rate on a free loopback port (under SCHED_FIFO when allowed); the daemon (--frequency RATE, its
   listeners on free loopback ports) connects to it; a client sets the
   ranges, then for S seconds writes integer register 0 at random intervals
   of 2 to 9 ms over one kept-alive connection (XML-RPC "setInputIntData"
   after "occupyInput", or Modbus function 16 on holding registers 0-1). Each
   write's value is the client's CLOCK_MONOTONIC time in microseconds
   (modulo 2^31) just before it sends the request. The probe reports when
   each new value arrived; a write's latency runs to the first input package
   that carries it or a later write (writes within one period overwrite each
   other), so it covers the client's request, the daemon's handling and the
   wait for the input package. One table row per case: p50, p99 and max over
   every write, the writes measured, input packages per output package
   (extra packages included).
2. Flood. At the highest rate, without and with --immediate-inputs, wrk
   posts "getOutputIntData"(3) over C connections for the flood seconds
   while the probe counts input packages per output package.

With --realtime P every daemon runs with --realtime P (its exchange thread
under SCHED_FIFO; the HTTP and Modbus thread is not). The load average is
printed before each part. Every process started here is
stopped by its own PID, also on Ctrl-C.
"""

import http.client
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import load_average, rpc_url, start_daemon, wrk_arguments, wrk_script  # noqa: E402
from e2e_support import free_port, port_of, stop_process  # noqa: E402

WARMUP_S = 1.0
MODBUS_LISTENING = "Modbus TCP listening on "


def stamp():
    """The client's clock as the probe reads it back: CLOCK_MONOTONIC in
    microseconds modulo 2^31, never 0 (the register's value before any write)."""
    return (time.monotonic_ns() // 1000) & 0x7FFFFFFF or 1


class XmlRpcWriter:
    """setInputIntData("bench", 0, value) over one kept-alive connection."""

    def __init__(self, port):
        rpc = xmlrpc.client.ServerProxy(rpc_url(port))
        if not rpc.occupyInput("bench", 1, 0):
            raise RuntimeError("cannot occupy integer register 0")
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

    def write(self):
        value = stamp()
        body = ('<?xml version="1.0"?><methodCall><methodName>setInputIntData</methodName><params>'
                '<param><value><string>bench</string></value></param>'
                '<param><value><int>0</int></value></param>'
                '<param><value><int>%d</int></value></param></params></methodCall>' % value)
        self.conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        answer = self.conn.getresponse().read()
        if b"<boolean>1</boolean>" not in answer:
            raise RuntimeError("write refused: %r" % answer[:200])
        return value

    def close(self):
        self.conn.close()


class ModbusWriter:
    """Function 16 (write multiple registers) on holding registers 0-1, integer
    register 0 with the high word first, over one connection."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.transaction = 0

    def write(self):
        value = stamp()
        self.transaction = (self.transaction + 1) & 0xFFFF
        pdu = struct.pack(">BHHB", 16, 0, 2, 4) + struct.pack(">i", value)
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 1) + pdu)
        answer = b""
        while len(answer) < 12:
            chunk = self.sock.recv(12 - len(answer))
            if not chunk:
                raise RuntimeError("the Modbus server closed the connection")
            answer += chunk
        if answer[7] != 16:
            raise RuntimeError("write refused: %r" % answer)
        return value

    def close(self):
        self.sock.close()


def start_probe(build, rate, seconds):
    # The probe cannot name a port it was given 0 for: it gets one that was free a moment ago.
    port = free_port()
    probe = subprocess.Popen([os.path.join(build, "bench/latency_probe"), "--port", str(port), "--rate", str(rate),
                              "--seconds", str(seconds), "--warmup", str(WARMUP_S), "--fifo", "20"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if probe.stdout.readline().strip() != "listening":
        stop_process(probe)
        raise RuntimeError("the probe does not listen: " + probe.stderr.read())
    return probe, port


def set_ranges(port):
    rpc = xmlrpc.client.ServerProxy(rpc_url(port))
    if not rpc.setExternIORange(0, 127, 0, 47, 0, 47):
        raise RuntimeError("the daemon does not take the ranges")


def finish_probe(probe, seconds):
    """The probe's summary fields, and its changes as (value, time) pairs."""
    out, err = probe.communicate(timeout=seconds + 30)
    if probe.returncode != 0:
        raise RuntimeError("probe failed: " + err)
    changes = []
    fields = {}
    for line in out.splitlines():
        if line.startswith("change "):
            _, value, at = line.split()
            changes.append((int(value), int(at)))
        else:
            fields.update(item.split("=") for item in line.split() if "=" in item)
    return fields, changes


WRAP = 1 << 31


def latencies(stamps, changes):
    """For each written stamp, the time from it to the first change that
    carries it or a later stamp, in ms; stamps that no change carried are
    left out. Both lists run forward in time; values wrap at 2^31 us."""
    result = []
    at = 0
    for stamp in stamps:
        while at < len(changes) and (changes[at][0] - stamp) % WRAP >= WRAP // 2:
            at += 1  # this change carries an earlier write
        if at == len(changes):
            break
        result.append(((changes[at][1] - stamp) % WRAP) / 1000.0)
    return result


def percentile(sorted_values, fraction):
    return sorted_values[int((len(sorted_values) - 1) * fraction)] if sorted_values else float("nan")


def latency_case(build, rate, protocol, immediate, seconds, realtime):
    probe = daemon = writer = None
    try:
        probe, probe_port = start_probe(build, rate, seconds)
        extra = ["--frequency", str(rate)] + (["--immediate-inputs"] if immediate else []) + realtime
        if protocol == "Modbus":
            extra += ["--modbus", "127.0.0.1:0"]
        daemon, port = start_daemon(os.path.join(build, "daemon/fieldbus_daemon"), probe_port, *extra)
        set_ranges(port)
        if protocol == "Modbus":
            listening = daemon.wait_line(lambda l: l.startswith(MODBUS_LISTENING))
            if listening is None:
                raise RuntimeError("no Modbus listener:\n" + daemon.output())
            writer = ModbusWriter(port_of(listening))
        else:
            writer = XmlRpcWriter(port)
        if probe.stdout.readline().strip() != "measuring":
            raise RuntimeError("the probe does not measure: " + probe.stderr.read())
        # Writes at random phases of the period until two periods and a bit
        # before the window ends, so that the last one is sent within it.
        end = time.monotonic() + seconds - 2.0 / rate - 0.05
        stamps = []
        while time.monotonic() < end:
            stamps.append(writer.write())
            time.sleep(random.uniform(0.002, 0.009))
        fields, changes = finish_probe(probe, seconds)
        measured = sorted(latencies(stamps, changes))
        fields["writes"] = "%d of %d" % (len(measured), len(stamps))
        for name, fraction in (("p50", 0.5), ("p99", 0.99), ("max", 1.0)):
            fields[name] = "%.3f" % percentile(measured, fraction)
        return fields
    finally:
        if writer is not None:
            writer.close()
        if daemon is not None:
            daemon.stop()
        if probe is not None:
            stop_process(probe)


def flood_case(build, rate, immediate, seconds, connections, script, realtime):
    probe = daemon = load = None
    try:
        probe, probe_port = start_probe(build, rate, seconds)
        extra = ["--frequency", str(rate)] + (["--immediate-inputs"] if immediate else []) + realtime
        daemon, port = start_daemon(os.path.join(build, "daemon/fieldbus_daemon"), probe_port, *extra)
        set_ranges(port)
        if probe.stdout.readline().strip() != "measuring":
            raise RuntimeError("the probe does not measure: " + probe.stderr.read())
        load = subprocess.Popen(["wrk", "-t1", "-c%d" % connections, "-d%ds" % int(seconds + 1), "-s", script,
                                 rpc_url(port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        fields = finish_probe(probe, seconds)[0]
        out = load.communicate(timeout=seconds + 30)[0]
        rate_line = [l for l in out.splitlines() if l.startswith("Requests/sec:")]
        fields["calls"] = rate_line[0].split()[1] if rate_line else "?"
        return fields
    finally:
        if load is not None:
            stop_process(load)
        if daemon is not None:
            daemon.stop()
        if probe is not None:
            stop_process(probe)


def main():
    parser = wrk_arguments(__doc__)
    parser.add_argument("--rates", default="50,125,500")
    parser.add_argument("--flood-seconds", type=float, default=8.0)
    parser.add_argument("--realtime", type=int, default=0)
    args = parser.parse_args()
    rates = [float(r) for r in args.rates.split(",")]
    realtime = ["--realtime", str(args.realtime)] if args.realtime > 0 else []
    if realtime:
        print("every daemon with --realtime %d" % args.realtime)

    print("load average before the latency runs: %s" % load_average())
    print("| rate | writes by | --immediate-inputs | p50 | p99 | max | writes | inputs/outputs | probe's late sends |")
    print("|---|---|---|---|---|---|---|---|---|")
    for rate in rates:
        for protocol in ("XML-RPC", "Modbus"):
            for immediate in (False, True):
                f = latency_case(args.build, rate, protocol, immediate, args.seconds, realtime)
                print("| %g Hz | %s | %s | %s ms | %s ms | %s ms | %s | %s | %s |"
                      % (float(f["asked_hz"]), protocol, "on" if immediate else "off", f["p50"], f["p99"],
                         f["max"], f["writes"], f["ratio"], f["late_sends"]), flush=True)

    print()
    print("load average before the flood runs: %s" % load_average())
    print("| rate | --immediate-inputs | wrk calls/s | outputs | inputs | inputs/outputs | probe's late sends |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        script = wrk_script(folder)
        for immediate in (False, True):
            f = flood_case(args.build, max(rates), immediate, args.flood_seconds, args.connections, script,
                           realtime)
            print("| %g Hz | %s | %s | %s | %s | %s | %s |"
                  % (float(f["asked_hz"]), "on" if immediate else "off", f["calls"], f["outputs"], f["inputs"],
                     f["ratio"], f["late_sends"]), flush=True)
    print("load average after: %s" % load_average())


if __name__ == "__main__":
    main()
