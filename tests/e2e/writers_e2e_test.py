#!/usr/bin/env python3
"""Writes only from the writers, and the read-only listener, through the real
daemon and controller simulator.

Usage: writers_e2e_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

The daemon runs with --writers 127.0.0.1, --observe and --modbus on free
loopback ports. Clients bind their sockets to 127.0.0.1 (the writer) or
127.0.0.2 (another host on the cell network): writes from 127.0.0.2 are
refused over XML-RPC, in a multicall and over Modbus with nothing changed,
while its reads are answered; the read-only listener serves the page and
/metrics and refuses every changing method even to the writer; the refusal
counters move and the warnings are throttled per address.
"""

import http.client
import os
import socket
import struct
import sys
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import LISTENING, Child, daemon_argv, eventually, port_of  # noqa: E402
from python_client_test import input_fields  # noqa: E402

DAEMON = SIM = None
WRITER = "127.0.0.1"
READER = "127.0.0.2"
OBSERVING = "Read-only status page, /metrics and reading methods listening on "
MODBUS_LISTENING = "Modbus TCP listening on "
REFUSED = -507  # XMLRPC_REQUEST_REFUSED_ERROR

# Every method that changes something, with arguments it would take.
CHANGING = [
    ("setExternIORange", (0, 127, 0, 47, 0, 47)),
    ("occupyInput", ("hmi", 1, 7)),
    ("releaseInput", ("plc", 1, 5)),
    ("setInputBoolData", ("plc", 3, True)),
    ("setInputIntData", ("plc", 5, 99)),
    ("setInputDoubleData", ("plc", 2, 1.5)),
]


class SourceTransport(xmlrpc.client.Transport):
    """An XML-RPC transport whose connections leave from `source`."""

    def __init__(self, source):
        super().__init__()
        self.source = source

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.source_address = (self.source, 0)
        return connection


def rpc(test, port, source):
    """An XML-RPC client of 127.0.0.1:port from source, closed after the test."""
    proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port, transport=SourceTransport(source))
    test.addCleanup(proxy("close"))
    return proxy


def http_get(port, source, path, headers=None):
    """(status, body) of GET path from source."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=(source, 0))
    try:
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.read().decode()
    finally:
        connection.close()


def http_post(port, source, body, headers):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5, source_address=(source, 0))
    try:
        connection.request("POST", "/RPC2", body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read().decode()
    finally:
        connection.close()


def dual_stack():
    """True when an IPv6 socket bound to :: takes IPv4 connections here."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            s.bind(("::", 0))
            s.listen()
            with socket.create_connection(("127.0.0.1", s.getsockname()[1]), timeout=2):
                return True
    except OSError:
        return False


class ModbusPeer:
    """Raw Modbus TCP from one source address: one request, one answer."""

    def __init__(self, port, source):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
        self.transaction = 0

    def close(self):
        self.sock.close()

    def ask(self, pdu):
        """The answer PDU to `pdu` (bytes)."""
        self.transaction += 1
        self.sock.sendall(struct.pack(">HHHB", self.transaction, 0, len(pdu) + 1, 1) + pdu)
        head = self._read(7)
        transaction, _, length, _ = struct.unpack(">HHHB", head)
        assert transaction == self.transaction
        return self._read(length - 1)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("the daemon closed the Modbus connection")
            data += chunk
        return data


def ints_of_holding(peer, first, count):
    """Signed 32-bit integers from the holding registers (two words each)."""
    answer = peer.ask(struct.pack(">BHH", 3, 2 * first, 2 * count))
    assert answer[0] == 3, answer
    return list(struct.unpack(">%di" % count, answer[2:]))


class WritersAndReadOnlyListener(unittest.TestCase):
    def setUp(self):
        self.sim = self._start([SIM, "--address", "127.0.0.1", "--port", "0", "--print-inputs"])
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, self.sim.output())
        self.daemon = self._start(daemon_argv(DAEMON, port_of(listening), "--writers", WRITER, "--writers",
                                              "fd00:1::/64", "--observe", "127.0.0.1:0", "--modbus",
                                              "127.0.0.1:0"))
        lines = [self.daemon.wait_line(lambda l, t=text: t in l) for text in (LISTENING, OBSERVING,
                                                                               MODBUS_LISTENING)]
        self.assertNotIn(None, lines, self.daemon.output())
        self.port, self.observe_port, self.modbus_port = (port_of(l.split("on ", 1)[1]) for l in lines)
        self.assertIsNotNone(self.daemon.wait_line(
            lambda l: "Only 127.0.0.1/32, fd00:1::/64 may change registers (option --writers)" in l),
            self.daemon.output())
        self.writer = rpc(self, self.port, WRITER)
        self.reader = rpc(self, self.port, READER)

    def _start(self, argv):
        child = Child(argv)
        self.addCleanup(child.stop)
        return child

    def _set_ranges(self):
        self.assertIs(self.writer.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertIsNotNone(self.sim.wait_line(lambda l: l == "started"), self.sim.output())

    def _modbus(self, source):
        peer = ModbusPeer(self.modbus_port, source)
        self.addCleanup(peer.close)
        return peer

    def assertRefused(self, call, *texts):
        with self.assertRaises(xmlrpc.client.Fault) as refusal:
            call()
        self.assertEqual(refusal.exception.faultCode, REFUSED)
        for text in texts:
            self.assertIn(text, refusal.exception.faultString)

    def _warnings(self, address):
        return [l for l in self.daemon.output().splitlines() if "Write refused from %s " % address in l]

    def test_xmlrpc_writes_only_from_the_writer(self):
        # Before the ranges: the reader may not set them, and nothing is set.
        self.assertRefused(lambda: self.reader.setExternIORange(0, 127, 0, 47, 0, 47),
                           "this address (127.0.0.2) may not write", "setExternIORange")
        self.assertIs(self.reader.getBridgeStatus()["rangesSet"], False)
        self._set_ranges()

        self.assertIs(self.writer.occupyInput("plc", 1, 5), True)
        self.assertIs(self.writer.setInputIntData("plc", 5, 42), True)
        self.assertIsNotNone(self.sim.wait_line(
            lambda l: (input_fields(l) or {}).get("input_int_register5") == "42"), self.sim.output()[-3000:])

        for method, args in CHANGING:
            with self.subTest(method=method):
                self.assertRefused(lambda: getattr(self.reader, method)(*args), "127.0.0.2) may not write")
        # A multicall holding one write is refused whole: its read is not run either.
        calls = xmlrpc.client.MultiCall(self.reader)
        calls.getBridgeStatus()
        calls.setInputIntData("plc", 5, 7)
        self.assertRefused(lambda: tuple(calls()), "system.multicall with setInputIntData")

        # Nothing changed; the reader still reads, a multicall of reads included.
        image = self.reader.getRegisterImage()
        self.assertEqual(image["input"]["ints"][5], 42)
        self.assertEqual(image["input"]["bits"][3], False)
        self.assertEqual(image["owners"], [{"type": 1, "index": 5, "owner": "plc"}])
        reads = xmlrpc.client.MultiCall(self.reader)
        reads.getOccupyRelationship()
        reads.getOutputIntData(0)
        self.assertEqual(len(tuple(reads())), 2)
        self.assertEqual(len(self.reader.system.listMethods()) > 10, True)

        refusals = 2 + len(CHANGING)
        status = self.reader.getBridgeStatus()
        self.assertEqual((status["writersRestricted"], status["writerNetworks"], status["writesRefused"]),
                         (True, 2, refusals))
        self.assertEqual(status["readOnlyListener"], "127.0.0.1:%d" % self.observe_port)
        code, metrics = http_get(self.port, READER, "/metrics")
        self.assertEqual(code, 200)
        self.assertIn('\nfieldbus_writes_refused_total{protocol="xmlrpc"} %d\n' % refusals, metrics)
        self.assertIn('\nfieldbus_rpc_requests_total{method="system.multicall",outcome="fault"} 1\n', metrics)
        # One warning for the address, however many refusals within the minute.
        self.assertTrue(eventually(lambda: len(self._warnings(READER)) == 1), self.daemon.output()[-3000:])
        self.assertEqual(self._warnings(WRITER), [])
        # The writer is still served after the refusals.
        self.assertIs(self.writer.setInputIntData("plc", 5, 43), True)

    def test_modbus_writes_only_from_the_writer(self):
        self._set_ranges()
        reader = self._modbus(READER)
        writer = self._modbus(WRITER)
        # Function 16 from the writer: the integer 5 takes holding registers 10 and 11.
        self.assertEqual(writer.ask(struct.pack(">BHHBi", 16, 10, 2, 4, -42)), struct.pack(">BHH", 16, 10, 2))
        self.assertIsNotNone(self.sim.wait_line(
            lambda l: (input_fields(l) or {}).get("input_int_register5") == "-42"), self.sim.output()[-3000:])

        writes = [
            ("5 write coil", struct.pack(">BHH", 5, 17, 0xFF00)),
            ("6 write register", struct.pack(">BHH", 6, 10, 1)),
            ("15 write coils", struct.pack(">BHHBB", 15, 0, 8, 1, 0xFF)),
            ("16 write registers", struct.pack(">BHHBi", 16, 10, 2, 4, 7)),
            ("23 read/write", struct.pack(">BHHHHBi", 23, 10, 2, 12, 2, 4, 7)),
        ]
        for name, pdu in writes:
            with self.subTest(request=name):
                self.assertEqual(reader.ask(pdu), bytes([pdu[0] | 0x80, 1]))
        # Nothing changed, and the reader reads the holding registers and coils.
        self.assertEqual(ints_of_holding(reader, 5, 2), [-42, 0])
        self.assertEqual(reader.ask(struct.pack(">BHH", 1, 0, 8)), bytes([1, 1, 0]))
        self.assertEqual(reader.ask(struct.pack(">BHH", 4, 300, 1))[0], 4)
        owners = self.reader.getOccupyRelationship()
        self.assertEqual(owners, [{"type": 1, "index": 5, "owner": "modbus"}])

        status = self.reader.getBridgeStatus()
        self.assertEqual(status["modbus"]["writesRefused"], len(writes))
        self.assertEqual(status["writesRefused"], 0)
        code, metrics = http_get(self.port, READER, "/metrics")
        self.assertIn('\nfieldbus_writes_refused_total{protocol="modbus"} %d\n' % len(writes), metrics)
        self.assertTrue(eventually(lambda: len(self._warnings(READER)) == 1), self.daemon.output()[-3000:])
        self.assertIn("over Modbus TCP (function 5)", self._warnings(READER)[0])

    def test_the_read_only_listener_serves_reads_and_refuses_every_change(self):
        self._set_ranges()
        self.assertIs(self.writer.occupyInput("plc", 1, 5), True)
        observer = rpc(self, self.observe_port, WRITER)  # the writer's address, through the read-only listener
        for method, args in CHANGING:
            with self.subTest(method=method):
                self.assertRefused(lambda: getattr(observer, method)(*args), "this listener is read-only")
        calls = xmlrpc.client.MultiCall(observer)
        calls.getOutputIntData(0)
        calls.releaseInput("plc", 1, 5)
        self.assertRefused(lambda: tuple(calls()), "read-only")
        self.assertEqual(self.writer.getOccupyRelationship(), [{"type": 1, "index": 5, "owner": "plc"}])

        status = observer.getBridgeStatus()
        self.assertEqual(status["writesRefused"], len(CHANGING) + 1)
        self.assertEqual(observer.getRegisterImage()["input"]["ints"][5], 0)
        self.assertIsInstance(observer.getTrace(0, ["out.int.0"], 1), dict)
        self.assertIs(observer.isConnectController(), True)

        code, page = http_get(self.observe_port, READER, "/")
        self.assertEqual(code, 200)
        self.assertIn('<body class="read-only-listener">', page)
        self.assertIn('id="read-only-listener" role="status">', page)
        code, main_page = http_get(self.port, READER, "/")
        self.assertIn('id="read-only-listener" role="status" hidden>', main_page)
        code, metrics = http_get(self.observe_port, READER, "/metrics")
        self.assertEqual(code, 200)
        self.assertIn('\nfieldbus_writes_refused_total{protocol="xmlrpc"} %d\n' % (len(CHANGING) + 1), metrics)
        self.assertTrue(eventually(lambda: len(self._warnings(WRITER)) == 1), self.daemon.output()[-3000:])
        self.assertIn("read-only listener", self._warnings(WRITER)[0])

        # The browser rules hold there too: another origin, another content type.
        read = xmlrpc.client.dumps((), "getBridgeStatus")
        self.assertEqual(http_post(self.observe_port, READER, read,
                                   {"Content-Type": "text/xml", "Origin": "http://evil.example"})[0], 403)
        self.assertEqual(http_post(self.observe_port, READER, read, {"Content-Type": "text/plain"})[0], 415)
        self.assertEqual(http_post(self.observe_port, READER, read, {"Content-Type": "text/xml"})[0], 200)


class WithoutAllowList(unittest.TestCase):
    def test_every_address_writes_and_an_ipv4_mapped_peer_matches_an_ipv4_writer(self):
        # No --writers: 127.0.0.2 writes as it always could.
        plain = Child(daemon_argv(DAEMON, 1))
        self.addCleanup(plain.stop)
        line = plain.wait_line(lambda l: LISTENING in l)
        self.assertIsNotNone(line, plain.output())
        reader = rpc(self, port_of(line.split("on ", 1)[1]), READER)
        self.assertIs(reader.setExternIORange(0, 127, 0, 47, 0, 47), True)
        status = reader.getBridgeStatus()
        self.assertEqual((status["writersRestricted"], status["readOnlyListener"]), (False, ""))

        # On a dual-stack listener an IPv4 client arrives as ::ffff:127.0.0.2.
        if not dual_stack():
            self.skipTest("no dual-stack IPv6 socket on this machine")
        dual = Child([DAEMON, "--controller", "127.0.0.1:1", "--listen", "[::]:0", "--writers", "127.0.0.2"])
        self.addCleanup(dual.stop)
        line = dual.wait_line(lambda l: LISTENING in l)
        self.assertIsNotNone(line, dual.output())
        port = port_of(line.split("on ", 1)[1])
        with self.assertRaises(xmlrpc.client.Fault):
            rpc(self, port, WRITER).setExternIORange(0, 127, 0, 47, 0, 47)
        self.assertIs(rpc(self, port, READER).setExternIORange(0, 127, 0, 47, 0, 47), True)


if __name__ == "__main__":
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
