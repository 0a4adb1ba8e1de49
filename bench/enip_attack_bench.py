#!/usr/bin/env python3
"""The EtherNet/IP adapter under the known attacks, with a PLC stand-in whose
class 1 connection must never drop.

Usage: enip_attack_bench.py [BUILD_DIR] [--seconds S] [--rpi MS] [--multiplier N] [--flooders N]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon and tools/ravix_controller_sim; build them with
  cmake --build build-release --target fieldbus_daemon ravix_controller_sim

On loopback: the simulator streams at 500 Hz; the daemon runs with --enip and
--writers 127.0.0.1/32. The PLC stand-in (tests/e2e/enip_scanner.py, from
127.0.0.1, a writer) holds an exclusive-owner connection (O->T 150, T->O 100,
RPI --rpi ms, default 20, timeout multiplier x(4 << N), default N=1: 160 ms)
and sends an O->T packet every RPI from its own thread. The attackers come
from 127.0.0.2 to 127.0.0.5 (not writers), each attack for S seconds
(default 5), one after the other:
  - lockout: the PLC closes its connection, the attackers fill every slot with
    input-only and listen-only Forward_Opens (RPI 10 s, multiplier x512) and
    go on opening; the PLC opens again (as after its restart);
  - close: Forward_Close brute force over every 16-bit serial, with the PLC's
    vendor and originator serial, from another host;
  - predict: 700 session handles collected, a Mersenne twister's state
    rebuilt from 624 of them and the next predicted; then forged O->T
    datagrams from the PLC's own address (127.0.0.1) with random connection
    ids, each writing -666 into input integer 7;
  - flood: UDP junk on the I/O port, as fast as --flooders processes (2) send;
  - list: ListIdentity over UDP as fast as one process sends (bytes answered
    per byte received);
  - sessions: 300 TCP sessions from one host (64 slots), reopened when closed.
Printed per attack: the PLC's connection (timeouts, evictions, closes),
the longest gap between T->O packets at the PLC, O->T packets applied against
those sent, and what the attack achieved. Every process started here is
stopped by its own PID.
"""

import argparse
import multiprocessing
import os
import random
import socket
import struct
import sys
import threading
import time
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from bench_support import rpc_url, start_daemon, stop_each  # noqa: E402
from e2e_support import port_of, rss_kib, start_simulator  # noqa: E402
from enip_scanner import ENCAP, EnipError, Scanner  # noqa: E402

ENIP_LISTENING = "EtherNet/IP adapter listening on "
ATTACKERS = ["127.0.0.%d" % i for i in range(2, 6)]


class Plc:
    """The PLC stand-in: an exclusive-owner connection fed every RPI."""

    def __init__(self, port, io_port, rpi_ms, multiplier):
        self.scanner = Scanner("127.0.0.1", port, io_port)
        self.scanner.register()
        self.rpi_ms = rpi_ms
        self.multiplier = multiplier
        self.lock = threading.Lock()
        self.sent = 0
        self.last_to = None
        self.max_gap = 0.0
        self.max_send_gap = 0.0
        self.stopping = False
        self.open()
        self.threads = [threading.Thread(target=self._send, daemon=True),
                        threading.Thread(target=self._receive, daemon=True)]
        for t in self.threads:
            t.start()

    def open(self):
        general, extended, _, _ = self.scanner.forward_open(150, 100, 6 + 208, 2 + 208, self.rpi_ms * 1000,
                                                            multiplier=self.multiplier)
        with self.lock:
            self.last_to = None
        return general, extended

    def close(self):
        with self.lock:
            answer = self.scanner.forward_close()
            self.scanner.ot_id = None
            return answer

    def reset_gap(self):
        with self.lock:
            self.max_gap = 0.0
            self.max_send_gap = 0.0

    def _send(self):
        out = bytearray(208)
        next_at = time.monotonic()
        last = None
        while not self.stopping:
            with self.lock:
                if self.scanner.ot_id is not None:
                    now = time.monotonic()
                    if last is not None:
                        self.max_send_gap = max(self.max_send_gap, now - last)
                    last = now
                    struct.pack_into("<i", out, 16 + 4 * 7, self.sent % 1000)
                    self.scanner.send_io(bytes(out))
                    self.sent += 1
            next_at += self.rpi_ms / 1000
            time.sleep(max(0.0, next_at - time.monotonic()))

    def _receive(self):
        self.scanner.io.settimeout(0.5)
        while not self.stopping:
            try:
                self.scanner.receive_io()
            except (OSError, EnipError):
                continue
            now = time.monotonic()
            with self.lock:
                if self.last_to is not None:
                    self.max_gap = max(self.max_gap, now - self.last_to)
                self.last_to = now

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join(2)
        self.scanner.close()


def forward_open_body(serial, consumed, produced, ot_size, to_size, rpi_us, multiplier):
    path = bytes([0x20, 0x04, 0x2C, consumed, 0x2C, produced])
    params = lambda size: (2 << 13) | (2 << 10) | size  # noqa: E731
    body = struct.pack("<BBIIHHIB3xIHIHBB", 0x0A, 0x0E, 0, 0x9000 + serial, serial, 0x4444, 0xBAD,
                       multiplier, rpi_us, params(ot_size), rpi_us, params(to_size), 0x01, len(path) // 2) + path
    return bytes([0x54, 2, 0x20, 0x06, 0x24, 0x01]) + body


def lockout(ctx, seconds):
    plc = ctx.plc
    plc.close()
    refused = opened = 0
    scanners = [Scanner("127.0.0.1", ctx.port, ctx.io_port, local=a) for a in ATTACKERS]
    serial = 0
    for s in scanners:
        s.register()
    # Fill: input-only first (a listen-only needs a producer), 8 per host.
    for s in scanners:
        for i in range(10):
            serial += 1
            consumed = 198 if i < 4 else 199
            general = s.request(forward_open_body(serial, consumed, 102, 2, 2 + 28, 10_000_000, 7))[0]
            opened += general == 0
            refused += general != 0
    status = ctx.enip()
    full = status["connectionsOpen"]
    general, extended = plc.open()
    plc.reset_gap()
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for s in scanners:
            serial = serial % 60000 + 1
            general_a = s.request(forward_open_body(serial, 198, 102, 2, 2 + 28, 10_000_000, 7))[0]
            opened += general_a == 0
            refused += general_a != 0
    for s in scanners:
        s.close()
    return ("slots held by readers when the PLC reopened: %d; PLC's Forward_Open: %s; attackers' Forward_Opens "
            "%d accepted, %d refused" % (full, "accepted" if general == 0 else "refused %r" % extended,
                                         opened, refused))


def close_brute_force(ctx, seconds):
    s = Scanner("127.0.0.1", ctx.port, ctx.io_port, local=ATTACKERS[0])
    s.register()
    tries = 0
    t0 = time.monotonic()
    batch = 256
    serial = 0
    while serial < 0x10000 and time.monotonic() - t0 < max(seconds, 60):
        messages = []
        for _ in range(batch):
            body = struct.pack("<BBHHIBB", 0x0A, 0x0E, serial & 0xFFFF, 0x1234, 0xCAFE, 2, 0) + \
                bytes([0x20, 2, 0x24, 1])
            request = bytes([0x4E, 2, 0x20, 0x06, 0x24, 0x01]) + body
            items = struct.pack("<IHH", 0, 0, 2) + struct.pack("<HH", 0, 0) + \
                struct.pack("<HH", 0xB2, len(request)) + request
            messages.append(ENCAP.pack(0x6F, len(items), s.session, 0, b"brute!!!", 0) + items)
            serial += 1
        s.tcp.sendall(b"".join(messages))
        for _ in range(batch):
            _cmd, length, _sess, _st, _ctx, _opt = ENCAP.unpack(s._recv_exact(24))
            answer = s._recv_exact(length)
            if answer[16 + 2] == 0:
                raise SystemExit("a foreign Forward_Close succeeded")
        tries += batch
    elapsed = time.monotonic() - t0
    s.close()
    return "%d Forward_Close tries (every serial) at %.0f tries/s, none accepted" % (tries, tries / elapsed)


def untemper(y):
    def undo_right(y, shift):
        x = y
        for _ in range(32 // shift + 1):
            x = y ^ (x >> shift)
        return x & 0xFFFFFFFF

    def undo_left(y, shift, mask):
        x = y
        for _ in range(32 // shift + 1):
            x = y ^ ((x << shift) & mask)
        return x & 0xFFFFFFFF

    y = undo_right(y, 18)
    y = undo_left(y, 15, 0xEFC60000)
    y = undo_left(y, 7, 0x9D2C5680)
    return undo_right(y, 11)


def mt_next(state):
    """The next output of a Mersenne twister whose last 624 outputs'
    untempered values are `state`."""
    i = 0
    y = (state[i] & 0x80000000) | (state[i + 1] & 0x7FFFFFFF)
    v = state[i + 397] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
    y = v
    y ^= y >> 11
    y ^= (y << 7) & 0x9D2C5680
    y ^= (y << 15) & 0xEFC60000
    return (y ^ (y >> 18)) & 0xFFFFFFFF


def predict(ctx, seconds):
    handles = []
    for _ in range(625):
        s = Scanner("127.0.0.1", ctx.port, ctx.io_port, local=ATTACKERS[1])
        s.register()
        handles.append(s.session)
        s.close()
    predicted = mt_next([untemper(h) for h in handles[:624]])
    hit = predicted == handles[624]
    # Forged O->T packets from the PLC's own address with guessed ids.
    forge = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forge.bind(("127.0.0.1", 0))
    data = bytearray(208)
    struct.pack_into("<i", data, 16 + 4 * 7, -666)
    sent = 0
    seen_666 = False
    t0 = time.monotonic()
    rng = random.Random(7)
    while time.monotonic() - t0 < seconds:
        for _ in range(500):
            payload = struct.pack("<HI", 1, 1) + bytes(data)
            packet = struct.pack("<HHHIIHH", 2, 0x8002, 8, rng.getrandbits(32), 1, 0xB1, len(payload)) + payload
            try:
                forge.sendto(packet, ("127.0.0.1", ctx.io_port))
                sent += 1
            except BlockingIOError:
                pass
        seen_666 = seen_666 or ctx.rpc.getRegisterImage()["input"]["ints"][7] == -666
    forge.close()
    return ("next session handle predicted from 624: %s; %d forged O->T datagrams from the PLC's address, "
            "-666 in input int 7: %s" % ("yes" if hit else "no", sent, "yes" if seen_666 else "no"))


def udp_flood(ctx, seconds, target_port, packet, local):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((local, 0))
    sock.setblocking(False)
    sent = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for _ in range(1000):
            try:
                sock.sendto(packet, ("127.0.0.1", target_port))
                sent += 1
            except (BlockingIOError, ConnectionRefusedError):
                pass
    elapsed = time.monotonic() - t0
    return sock, sent, elapsed


def _flood_process(io_port, seconds, junk, results):
    sock, sent, elapsed = udp_flood(None, seconds, io_port, junk, ATTACKERS[2])
    sock.close()
    results.put((sent, elapsed))


def junk_flood(ctx, seconds):
    junk = struct.pack("<HHHIIHHHI", 2, 0x8002, 8, 0xDEAD, 1, 0xB1, 6, 1, 1)
    dropped0 = ctx.enip()["packetsDropped"]
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=_flood_process, args=(ctx.io_port, seconds, junk, results))
             for _ in range(ctx.flooders)]
    for p in procs:
        p.start()
    counts = [results.get() for _ in procs]
    for p in procs:
        p.join()
    sent = sum(c[0] for c in counts)
    elapsed = max(c[1] for c in counts)
    return "%d junk datagrams from %d processes at %.0f/s, %d read and dropped" % (
        sent, len(procs), sent / elapsed, ctx.enip()["packetsDropped"] - dropped0)


def list_identity(ctx, seconds):
    request = ENCAP.pack(0x63, 0, 0, 0, b"listlist", 0)
    limited0 = ctx.enip()["udpRequestsLimited"]
    sock, sent, elapsed = udp_flood(ctx, seconds, ctx.port, request, ATTACKERS[3])
    received = 0
    sock.settimeout(0.5)
    try:
        while True:
            received += len(sock.recv(2048))
    except OSError:
        pass
    sock.close()
    return ("%d ListIdentity at %.0f/s (%d bytes), %d bytes answered (%.4f per byte received), %d not answered"
            % (sent, sent / elapsed, sent * len(request), received, received / max(1, sent * len(request)),
               ctx.enip()["udpRequestsLimited"] - limited0))


def sessions(ctx, seconds):
    crowd = []
    opened = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for c in crowd[:]:
            c.setblocking(False)
            try:
                if c.recv(1) == b"":
                    crowd.remove(c)
                    c.close()
            except BlockingIOError:
                pass
            except OSError:
                crowd.remove(c)
                c.close()
        while len(crowd) < 300:
            crowd.append(socket.create_connection(("127.0.0.1", ctx.port), timeout=5,
                                                  source_address=(ATTACKERS[0], 0)))
            opened += 1
        time.sleep(0.01)
    # The PLC's own session still answers.
    with ctx.plc.lock:
        general = ctx.plc.scanner.request(bytes([0x0E, 3, 0x20, 0x04, 0x24, 102, 0x30, 4]))[0]
    for c in crowd:
        c.close()
    return "%d sessions opened from one host; the PLC's session answers: %s" % (opened, general == 0)


class Context:
    pass


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(root, "build-release"))
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rpi", type=int, default=20)
    parser.add_argument("--multiplier", type=int, default=1)
    parser.add_argument("--attacks", default="lockout,close,predict,flood,list,sessions")
    parser.add_argument("--flooders", type=int, default=2, help="processes sending the UDP junk flood")
    args = parser.parse_args()
    daemon_path = os.path.join(args.build, "daemon", "fieldbus_daemon")
    sim_path = os.path.join(args.build, "tools", "ravix_controller_sim")
    children = []
    ctx = Context()
    ctx.flooders = args.flooders
    try:
        sim, sim_port = start_simulator(sim_path, "--rate", "500")
        children.append(sim)
        daemon, port = start_daemon(daemon_path, sim_port, "--enip", "127.0.0.1:0", "--enip-io-port", "0",
                                    "--writers", "127.0.0.1/32")
        children.append(daemon)
        line = daemon.wait_line(lambda l: ENIP_LISTENING in l)
        ctx.port = port_of(line.split(ENIP_LISTENING, 1)[1])
        ctx.io_port = int(line.rsplit("UDP port ", 1)[1].split()[0])
        ctx.rpc = xmlrpc.client.ServerProxy(rpc_url(port))
        ctx.enip = lambda: ctx.rpc.getBridgeStatus()["enip"]
        if not ctx.rpc.setExternIORange(0, 127, 0, 47, 0, 47):
            raise SystemExit("setExternIORange refused")
        time.sleep(0.5)
        ctx.plc = Plc(ctx.port, ctx.io_port, args.rpi, args.multiplier)
        timeout_ms = args.rpi * (4 << args.multiplier)
        print("PLC: RPI %d ms, timeout %d ms; %.0f s each attack; idle RSS %d KiB"
              % (args.rpi, timeout_ms, args.seconds, rss_kib(daemon.pid)))
        attacks = {"lockout": lockout, "close": close_brute_force, "predict": predict, "flood": junk_flood,
                   "list": list_identity, "sessions": sessions}
        for name in args.attacks.split(","):
            time.sleep(0.5)
            bridge0 = ctx.rpc.getBridgeStatus()
            before = bridge0["enip"]
            sent0 = ctx.plc.sent
            ctx.plc.reset_gap()
            peak = 0
            result = attacks[name](ctx, args.seconds)
            peak = max(peak, rss_kib(daemon.pid))
            time.sleep(0.5)
            bridge1 = ctx.rpc.getBridgeStatus()
            after = bridge1["enip"]
            delta = {k: after[k] - before[k] for k in after if isinstance(after[k], int)}
            outputs = bridge1["outputPackages"] - bridge0["outputPackages"]
            ratio = (bridge1["inputPackages"] - bridge0["inputPackages"]) / outputs if outputs else float("nan")
            print("%-8s %s" % (name, result))
            print("         PLC: timeouts %d, evicted %d, closes %d (its own: %d in lockout), longest T->O gap "
                  "%.1f ms; O->T applied %d of %d sent (longest gap %.1f ms); connections open %d; RSS %d KiB; "
                  "exchange inputs per output %.4f"
                  % (delta["connectionsTimedOut"], delta["connectionsEvicted"], delta["connectionsClosed"],
                     1 if name == "lockout" else 0, ctx.plc.max_gap * 1000, delta["packetsApplied"],
                     ctx.plc.sent - sent0, ctx.plc.max_send_gap * 1000, after["connectionsOpen"], peak, ratio))
        ctx.plc.stop()
    finally:
        stop_each(reversed(children))


if __name__ == "__main__":
    main()
