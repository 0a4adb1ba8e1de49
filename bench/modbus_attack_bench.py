#!/usr/bin/env python3
"""The connection slots and Modbus back-pressure under floods from a host that
may not write.

Usage: modbus_attack_bench.py [BUILD_DIR] [--seconds S] [--connections N]
                              [--attacks NAME,NAME...]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon and tools/ravix_controller_sim; build them with
  cmake --build build-release --target fieldbus_daemon ravix_controller_sim

The daemon runs on loopback with --modbus, --observe and
--writers 127.0.0.1 --writers 127.0.0.5, the simulator streaming at 500 Hz.
Each attack runs S seconds (default 15) from 127.0.0.9, which may not write,
with N connections at once (default 2100), each reopened when the daemon
closes it:
  - modbus-idle:   idle Modbus connections;
  - modbus-deaf:   Modbus connections that pipeline reads of 96 registers
                   and never read the answers;
  - http-idle:     idle connections to the main HTTP listener;
  - observe-idle:  idle connections to the read-only listener (--observe).
Meanwhile, the victims:
  - a PLC at 127.0.0.5 (a writer) keeps one Modbus connection and reads
    2 registers every 100 ms: reads, slowest, times its connection was lost;
  - an HMI at 127.0.0.3 keeps one HTTP connection to the main listener and
    calls getOutputIntData every 100 ms: calls, times its connection was lost;
  - from 127.0.0.2, an ordinary call on a new connection every 100 ms:
    median, p99, slowest, failures;
  - the daemon's resident memory, and the bytes in the system's send and
    receive queues of all its TCP connections (/proc/net/tcp), every 0.5 s.
Targets: resident <= 64 MB, send queues <= 64 MB in all, ordinary calls
p99 <= 100 ms, the PLC's connection never lost.

Every process started here is stopped by its own PID.
"""

import argparse
import multiprocessing
import os
import resource
import selectors
import socket
import statistics
import struct
import sys
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import BODY, read_to_close, rpc_url, start_daemon, stop_each, wait_serving  # noqa: E402
from e2e_support import port_of, rss_kib, start_simulator  # noqa: E402

ATTACKER = "127.0.0.9"
PLC = "127.0.0.5"
HMI = "127.0.0.3"
OTHER = "127.0.0.2"


def modbus_read(transaction, first, count):
    return struct.pack(">HHHBBHH", transaction & 0xFFFF, 0, 6, 1, 3, first, count)


def post(body, keep_alive):
    return ("POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n%sContent-Length: %d\r\n\r\n%s"
            % ("" if keep_alive else "Connection: close\r\n", len(body), body)).encode()


def attacker(port, deaf, count, seconds, ready):
    """`count` connections to `port` from ATTACKER for `seconds`, reopened when
    closed; deaf ones pipeline reads and never read."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    burst = b"".join(modbus_read(i, 0, 96) for i in range(256))
    sel = selectors.DefaultSelector()
    reopened = [0]

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((ATTACKER, 0))
            s.connect((("127.0.0.1", port)))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return False
        sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if deaf else 0), s)
        return True

    def reopen(s):
        try:
            sel.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()
        reopened[0] += 1
        open_one()

    opened = sum(open_one() for _ in range(count))
    ready.set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, events in sel.select(timeout=0.05):
            s = key.data
            try:
                if events & selectors.EVENT_READ and not deaf:
                    if not s.recv(4096):
                        raise ConnectionResetError()
                if events & selectors.EVENT_WRITE:
                    s.send(burst)
                if deaf and events & selectors.EVENT_READ:
                    # Readable for a deaf one: answers (left unread) or the end.
                    if s.recv(1, socket.MSG_PEEK) == b"":
                        raise ConnectionResetError()
                    # Answers are waiting: stop looking for them, keep writing.
                    sel.modify(s, selectors.EVENT_WRITE, s)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                reopen(s)
    for key in list(sel.get_map().values()):
        key.data.close()
    print("    attacker: %d opened, %d reopened" % (opened, reopened[0]), flush=True)


class Plc(threading.Thread):
    """One kept Modbus connection from PLC, a read every 100 ms."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.reads, self.lost, self.failed, self.slowest = port, False, 0, 0, 0, 0.0
        self.sock = self.connect()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(PLC, 0))
        s.settimeout(5)
        return s

    def run(self):
        transaction = 0
        while not self.stop:
            transaction += 1
            begin = time.monotonic()
            try:
                self.sock.sendall(modbus_read(transaction, 0, 2))
                got = b""
                while len(got) < 13:
                    chunk = self.sock.recv(13 - len(got))
                    if not chunk:
                        raise ConnectionResetError()
                    got += chunk
                self.reads += 1
                self.slowest = max(self.slowest, time.monotonic() - begin)
            except OSError:
                self.lost += 1
                self.sock.close()
                try:
                    self.sock = self.connect()
                except OSError:
                    self.failed += 1
            time.sleep(0.1)
        self.sock.close()


class Hmi(threading.Thread):
    """One kept-alive HTTP connection from HMI, a call every 100 ms."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.calls, self.lost = port, False, 0, 0
        self.sock = self.connect()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(HMI, 0))
        s.settimeout(5)
        return s

    def call(self):
        self.sock.sendall(post(BODY, keep_alive=True))
        data = b""
        while b"</methodResponse>" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionResetError()
            data += chunk

    def run(self):
        while not self.stop:
            try:
                self.call()
                self.calls += 1
            except OSError:
                self.lost += 1
                self.sock.close()
                try:
                    self.sock = self.connect()
                except OSError:
                    pass
            time.sleep(0.1)
        self.sock.close()


def ordinary_call(port):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(OTHER, 0)) as s:
        s.sendall(post(BODY, keep_alive=False))
        data = read_to_close(s)
    if b" 200 " not in data.split(b"\r\n", 1)[0] or b"faultCode" in data:
        raise RuntimeError("unexpected answer: %r" % data[:200])
    return time.monotonic() - start


def queues(ports):
    """Bytes in the send and receive queues of every TCP connection whose local
    port is one of `ports` (the daemon's listeners)."""
    send = receive = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    if local_port in ports and fields[3] != "0A":  # not the listener itself
                        tx, rx = fields[4].split(":")
                        send += int(tx, 16)
                        receive += int(rx, 16)
        except FileNotFoundError:
            pass
    return send, receive


def listening_port(child, prefix):
    line = child.wait_line(lambda l: l.startswith(prefix))
    if line is None:
        raise RuntimeError("no line %r:\n%s" % (prefix, child.output()))
    return port_of(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build-release"))
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--connections", type=int, default=2100)
    parser.add_argument("--attacks", default="modbus-idle,modbus-deaf,http-idle,observe-idle")
    args = parser.parse_args()
    daemon_path = os.path.join(args.build, "daemon", "fieldbus_daemon")
    sim_path = os.path.join(args.build, "tools", "ravix_controller_sim")
    daemon = sim = None
    try:
        sim, sim_port = start_simulator(sim_path, "--rate", "500")
        daemon, port = start_daemon(daemon_path, sim_port, "--modbus", "127.0.0.1:0", "--observe", "127.0.0.1:0",
                                    "--writers", "127.0.0.1", "--writers", PLC)
        modbus_port = listening_port(daemon, "Modbus TCP listening on ")
        observe_port = listening_port(daemon, "Read-only status page")
        wait_serving(rpc_url(port))
        xmlrpc.client.ServerProxy(rpc_url(port)).setExternIORange(0, 127, 0, 47, 0, 47)
        time.sleep(2)
        ports = {port, modbus_port, observe_port}
        targets = {"modbus-idle": (modbus_port, False), "modbus-deaf": (modbus_port, True),
                   "http-idle": (port, False), "observe-idle": (observe_port, False)}
        for name in args.attacks.split(","):
            target, deaf = targets[name]
            time.sleep(3)
            idle = rss_kib(daemon.pid)
            plc, hmi = Plc(modbus_port), Hmi(port)
            plc.start()
            hmi.start()
            ready = multiprocessing.Event()
            attack = multiprocessing.Process(target=attacker,
                                             args=(target, deaf, args.connections, args.seconds, ready))
            attack.start()
            ready.wait(60)
            latencies, failures, peak, peak_send, peak_receive = [], 0, 0, 0, 0
            next_sample = 0.0
            while attack.is_alive():
                try:
                    latencies.append(ordinary_call(port))
                except (OSError, RuntimeError):
                    failures += 1
                if time.monotonic() >= next_sample:
                    next_sample = time.monotonic() + 0.5
                    peak = max(peak, rss_kib(daemon.pid))
                    send, receive = queues(ports)
                    peak_send, peak_receive = max(peak_send, send), max(peak_receive, receive)
                time.sleep(0.1)
            attack.join()
            plc.stop = hmi.stop = True
            plc.join()
            hmi.join()
            time.sleep(3)
            after = rss_kib(daemon.pid)
            latencies.sort()
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("nan")
            print("%-12s %d x %.0f s: resident idle %.1f MB, peak %.1f MB, 3 s after %+.1f MB; "
                  "queues peak send %.1f MB, receive %.1f MB; ordinary calls %d, median %.1f ms, p99 %.1f ms, "
                  "slowest %.1f ms, %d failed; PLC reads %d (slowest %.1f ms), connection lost %d; "
                  "HMI calls %d, connection lost %d"
                  % (name, args.connections, args.seconds, idle / 1024, peak / 1024, (after - idle) / 1024,
                     peak_send / 2**20, peak_receive / 2**20, len(latencies),
                     statistics.median(latencies) * 1e3 if latencies else float("nan"), p99 * 1e3,
                     latencies[-1] * 1e3 if latencies else float("nan"), failures, plc.reads, plc.slowest * 1e3,
                     plc.lost, hmi.calls, hmi.lost), flush=True)
    finally:
        stop_each([daemon, sim])


if __name__ == "__main__":
    main()
