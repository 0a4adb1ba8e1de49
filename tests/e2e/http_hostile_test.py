#!/usr/bin/env python3
"""Hostile HTTP exchanges against the real daemon.

Usage: http_hostile_test.py FIELDBUS_DAEMON

Starts the daemon on a free loopback port (no controller is needed for the
HTTP side: it points at a port that refuses), sends each exchange of a table
on a connection of its own and checks the status that comes back; then holds
hundreds of trickling connections while an ordinary call must still be
answered within a second, and checks the daemon's resident memory under the
memory attacks. The daemon must be alive and answering after each, and write
nothing but log entries.
"""

import re
import select
import socket
import sys
import threading
import time
import unittest
import xmlrpc.client

from e2e_support import LISTENING, daemon_argv, eventually, port_of, refusing_port, rss_kib
from python_client_test import Child

HOST = "127.0.0.1"
# The port the daemon of this run listens on, from its log.
PORT = None
DAEMON = None


def call_body(method, *params):
    return xmlrpc.client.dumps(tuple(params), method).encode()


def post(body, headers="Content-Type: text/xml\r\n", host=None, extra=b""):
    host = host or "127.0.0.1:%d" % PORT
    return (b"POST /RPC2 HTTP/1.1\r\nHost: " + host.encode() + b"\r\n" + headers.encode() +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body + extra)


def connect():
    s = socket.create_connection((HOST, PORT), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_close(s, timeout=5.0):
    """Everything the daemon sends until it closes or `timeout` passes in quiet."""
    data = b""
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def split_responses(data):
    """[(status, headers dict, body)] of every whole answer in `data`."""
    answers = []
    while data:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            break
        lines = data[:head_end].decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        body = data[head_end + 4:head_end + 4 + length]
        answers.append((status, headers, body))
        data = data[head_end + 4 + length:]
    return answers


def read_answers(s, expected, timeout=5.0, quiet=0.5):
    """The whole answers the daemon sends until it closes, or until `expected`
    whole answers are in and `quiet` seconds pass without another byte, or
    until `timeout` seconds pass in quiet. A kept-alive connection is thus
    left after its answers instead of after the full timeout, and an answer
    too many still shows, sent right behind the others."""
    data = b""
    try:
        while True:
            whole = len(split_responses(data)) >= expected and complete(data)
            s.settimeout(quiet if whole else timeout)
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return split_responses(data)


def complete(data):
    """Whether `data` ends where an answer ends (no partial answer behind)."""
    while data:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            return False
        length = 0
        for line in data[:head_end].decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        if len(data) < head_end + 4 + length:
            return False
        data = data[head_end + 4 + length:]
    return True


def exchange(request, expected, half_close=False):
    s = connect()
    try:
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_answers(s, expected)
    finally:
        s.close()


def paced(chunks, interval, expected):
    """Sends `chunks` `interval` seconds apart on one connection; the answers."""
    s = connect()
    try:
        for i, chunk in enumerate(chunks):
            if i:
                time.sleep(interval)
            s.sendall(chunk)
        return read_answers(s, expected)
    finally:
        s.close()


LOG_ENTRY = re.compile(r"\[[A-Z]+\] - \[\n\n.*?\n\n\] - \[[^\n]*? - line: \d+\]\n\n\n", re.S)


class HostileHttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global PORT
        cls.controller, controller_port = refusing_port()
        cls.daemon = Child(daemon_argv(DAEMON, controller_port))
        listening = cls.daemon.wait_line(lambda l: l.startswith(LISTENING))
        assert listening is not None, cls.daemon.output()
        PORT = port_of(listening)
        cls.rpc = xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (HOST, PORT))

        def serving():
            try:
                cls.rpc.isConnectController()
                return True
            except (OSError, xmlrpc.client.ProtocolError):
                return False

        assert eventually(serving), cls.daemon.output()
        assert cls.rpc.setExternIORange(0, 127, 0, 47, 0, 47) is True

    @classmethod
    def tearDownClass(cls):
        alive = cls.daemon.proc.poll() is None
        cls.daemon.stop()
        cls.controller.close()
        assert alive, "the daemon ended:\n" + cls.daemon.output()
        # Every byte on standard output belongs to a log entry.
        stray = LOG_ENTRY.sub("", cls.daemon.output() + "\n")
        assert stray.strip() == "", "stray output: %r" % stray[:500]

    def assertServing(self):
        self.assertIsNone(self.daemon.proc.poll(), self.daemon.output())
        start = time.monotonic()
        self.assertIs(self.rpc.isConnectController(), False)
        return time.monotonic() - start

    def test_table_of_hostile_exchanges(self):
        read = call_body("isConnectController")
        own = "127.0.0.1:%d" % PORT
        rebound = "rebind.example:%d" % PORT
        other_port = 8080 if PORT != 8080 else 8081
        write = xmlrpc.client.dumps(([{"methodName": "occupyInput", "params": ["hostile", 1, 7]},
                                      {"methodName": "setInputIntData", "params": ["hostile", 7, 666]}],),
                                    "system.multicall").encode()
        cases = [
            # (what, request bytes, expected statuses in order, half-close after sending)
            ("reflected path", b"GET /%3Cscript%3Ealert(1)%3C/script%3E<script> HTTP/1.1\r\nHost: x\r\n\r\n",
             [404], False),
            ("text/plain body", post(read, "Content-Type: text/plain\r\n"), [415], False),
            ("no Content-Type", post(read, ""), [415], False),
            ("xml with parameters", post(read, "Content-Type: text/xml; charset=utf-8\r\n"), [200], False),
            ("application/xml", post(read, "Content-Type: application/xml\r\n"), [200], False),
            ("foreign Origin", post(read, "Content-Type: text/xml\r\nOrigin: http://evil.example\r\n"),
             [403], False),
            ("null Origin", post(read, "Content-Type: text/xml\r\nOrigin: null\r\n"), [403], False),
            ("Origin on another port",
             post(read, "Content-Type: text/xml\r\nOrigin: http://127.0.0.1:%d\r\n" % other_port), [403], False),
            ("own Origin writes", post(write, "Content-Type: text/xml\r\nOrigin: http://%s\r\n" % own),
             [200], False),
            ("rebound name reads", post(read, "Content-Type: text/xml\r\nOrigin: http://%s\r\n" % rebound,
                                        host=rebound), [200], False),
            ("rebound name writes", post(write, "Content-Type: text/xml\r\nOrigin: http://%s\r\n" % rebound,
                                         host=rebound), [403], False),
            ("rebound name in a multicall",
             post(xmlrpc.client.dumps(([{"methodName": "isConnectController", "params": []},
                                        {"methodName": "setInputIntData", "params": ["h", 7, 1]}],),
                                      "system.multicall").encode(),
                  "Content-Type: text/xml\r\nOrigin: http://%s\r\n" % rebound, host=rebound),
             [403], False),
            ("negative Content-Length",
             b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: -5\r\n\r\n" + read,
             [400], False),
            ("non-numeric Content-Length",
             b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 1e3\r\n\r\n" + read,
             [400], False),
            ("conflicting Content-Lengths",
             b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
             b"Content-Length: 5\r\n\r\n" % len(read) + read, [400], False),
            ("chunked body",
             b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"%x\r\n" % len(read) + read + b"\r\n0\r\n\r\n", [400], False),
            ("chunked and Content-Length",
             b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n"
             b"Content-Length: %d\r\n\r\n" % len(read) + read, [400], False),
            ("NUL in the request line", b"GET /\x00x HTTP/1.1\r\nHost: x\r\n\r\n", [400], False),
            ("control byte in the request line", b"GET /\x07 HTTP/1.1\r\nHost: x\r\n\r\n", [400], False),
            ("malformed header line", b"GET / HTTP/1.1\r\nHost x\r\n\r\n", [400], False),
            ("HTTP/2.0", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", [400], False),
            ("100 kB header", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n",
             [431], False),
            ("body above 64 KiB, declared",
             b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 500000\r\n\r\n"
             + b"<" * 60000, [413], False),
            ("body shorter than its length", post(read)[:-10], [400], True),
            ("body longer than its length", post(read, extra=b"surplus bytes\r\n\r\n"), [200, 400], False),
            ("pipelined writes", post(call_body("occupyInput", "pipe", 1, 5)) +
             b"".join(post(call_body("setInputIntData", "pipe", 5, v)) for v in (111, 222, 333)),
             [200, 200, 200, 200], True),
            ("HEAD on the page", b"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [200], False),
            ("DELETE on the page", b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", [405], False),
            ("GET on /RPC2", b"GET /RPC2 HTTP/1.1\r\nHost: x\r\n\r\n", [405], False),
        ]
        for what, request, statuses, half_close in cases:
            with self.subTest(what):
                answers = exchange(request, len(statuses), half_close)
                self.assertEqual(statuses, [a[0] for a in answers], what)
                for status, headers, body in answers:
                    self.assertEqual("nosniff", headers.get("x-content-type-options"), what)
                    self.assertNotIn("server", headers)
                    self.assertNotIn(b"<fault>", body, what)
                    if status != 200:
                        self.assertTrue(headers["content-type"].startswith("text/plain"), what)
                        self.assertNotIn(b"script", body.lower(), what)
                        self.assertNotIn(b"abyss", body.lower(), what)
                    if headers.get("content-type", "").startswith("text/html"):
                        self.assertIn("content-security-policy", headers, what)
                if what == "HEAD on the page":
                    self.assertNotEqual("0", answers[0][1]["content-length"])
                    self.assertEqual(b"", answers[0][2])
                if what in ("DELETE on the page", "GET on /RPC2"):
                    self.assertIn("allow", answers[0][1])
        image = self.rpc.getRegisterImage()
        self.assertEqual(333, image["input"]["ints"][5], "the pipelined writes ran out of order")
        self.assertEqual(666, image["input"]["ints"][7])  # only the own origin wrote
        self.assertServing()

    def test_pacing_deadlines_and_held_connections(self):
        # An idle kept-alive connection: closed 10 s after its answer, while
        # the exchanges below go on. A thread of its own notes when.
        idle = connect()
        idle.sendall(post(call_body("isConnectController")))
        self.assertEqual([200], [a[0] for a in split_responses(idle.recv(65536))])
        idle_since = time.monotonic()
        idle_closed = []

        def wait_for_close():
            idle.settimeout(15)
            try:
                idle_closed.append((idle.recv(100), time.monotonic()))
            except OSError as e:
                idle_closed.append((e, time.monotonic()))

        idle_watch = threading.Thread(target=wait_for_close, daemon=True)
        idle_watch.start()

        request = post(call_body("isConnectController"))
        # Paced evenly over 1.5 s: served.
        chunks = [request[i * len(request) // 6:(i + 1) * len(request) // 6] for i in range(6)]
        start = time.monotonic()
        self.assertEqual([200], [a[0] for a in paced(chunks, 0.3, 1)][:1])
        # A body trickled a byte every 0.5 s: 408 two seconds after its first byte.
        s = connect()
        s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 500\r\n\r\n")
        start = time.monotonic()
        data = b""
        while time.monotonic() - start < 4 and not data:
            try:
                s.sendall(b"<")
            except OSError:
                break
            r, _, _ = select.select([s], [], [], 0.5)
            if r:
                data = read_until_close(s, 1.0)
        s.close()
        took = time.monotonic() - start
        self.assertEqual([408], [a[0] for a in split_responses(data)])
        self.assertLess(took, 2.7)

        # 530 body tricklers and 600 header tricklers at once; an ordinary
        # call on a new connection is answered within a second throughout.
        tricklers = []
        for i in range(1130):
            t = connect()
            t.setblocking(False)
            if i < 530:
                t.send(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 60000\r\n\r\n")
            tricklers.append(t)
        slowest = 0.0
        end = time.monotonic() + 5
        while time.monotonic() < end:
            for t in tricklers:
                try:
                    t.send(b"<" if tricklers.index(t) < 530 else b"X")
                except OSError:
                    pass
            slowest = max(slowest, self.assertServing())
            time.sleep(0.4)
        for t in tricklers:
            t.close()
        print("[ figure ] slowest call among 1130 tricklers: %.1f ms" % (slowest * 1000))
        self.assertLess(slowest, 1.0)
        idle_watch.join()
        idle.close()
        self.assertEqual(b"", idle_closed[0][0])
        idle_for = idle_closed[0][1] - idle_since
        self.assertGreater(idle_for, 9.5)
        self.assertLess(idle_for, 11.5)
        self.assertServing()

    def test_resident_memory_under_the_memory_attacks(self):
        pid = self.daemon.proc.pid
        with open("/proc/%d/maps" % pid) as f:
            if re.search(r"lib[a-z]san", f.read()):
                self.skipTest("a sanitizer's memory use is not the daemon's")
        self.assertServing()
        idle = rss_kib(pid)
        # Malformed requests of every kind, 10,000 each.
        kinds = [
            b"GET /?" + b"q" * 2000 + b" HTTP/1.1\r\nHost x\r\n\r\n",
            b"GET /?" + b"q" * 2000 + b" HTTP/2.0\r\nHost: x\r\n\r\n",
            b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
            b"GET /nothing?" + b"q" * 2000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 9000 + b"\r\n\r\n",
        ]
        for kind in kinds:
            before = rss_kib(pid)
            for _ in range(10000):
                s = connect()
                s.sendall(kind)
                s.recv(4096)
                s.close()
            growth = rss_kib(pid) - before
            self.assertLess(growth, 2048, "%r grew the daemon by %d KiB" % (kind[:30], growth))
        # 500 connections holding nearly complete 64 KiB bodies of values.
        body = b"<?xml version='1.0'?><methodCall><methodName>x</methodName><params>" + b"<value/>" * 8000
        held = []
        peak = 0
        for _ in range(500):
            s = connect()
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                      % (len(body) + 100) + body)
            held.append(s)
            peak = max(peak, rss_kib(pid))
        # 20 whole bodies of <value/> elements at once.
        full = body + b"</params></methodCall>"
        for _ in range(20):
            s = connect()
            s.sendall(post(full))
            held.append(s)
        peak = max(peak, rss_kib(pid))
        self.assertServing()
        peak = max(peak, rss_kib(pid))
        for s in held:
            s.close()
        self.assertServing()
        # Freed memory goes back to the system within a few seconds.
        eventually(lambda: rss_kib(pid) - idle < 4096, 6.0)
        after = rss_kib(pid)
        print("[ figure ] resident memory: idle %d KiB, peak under attack %d KiB, after %d KiB"
              % (idle, peak, after))
        self.assertLess(peak, 64 * 1024)
        self.assertLess(after - idle, 4096)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    DAEMON = sys.argv[1]
    socket.setdefaulttimeout(5.0)
    unittest.main(argv=[sys.argv[0], "-v"])
