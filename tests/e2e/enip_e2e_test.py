#!/usr/bin/python3
"""EtherNet/IP through the real daemon and controller simulator, on loopback.

Usage: enip_e2e_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

The daemon runs with --enip 127.0.0.1:0 --enip-io-port 0, on free ports that
its log names; a small scanner (enip_scanner.py) opens class 1 connections
whose T->O data comes to its own UDP port. It checks what reaches the
simulator, the ownership a connection takes and releases, idle and repeated
packets, the refusals, a flood of packets for no connection, the counters in
getBridgeStatus and /metrics, and that a taken port fails start-up.
"""

import os
import re
import signal
import socket
import struct
import sys
import time
import unittest
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import LISTENING, Child, daemon_argv, eventually, port_of  # noqa: E402
from enip_scanner import Scanner, cip_request  # noqa: E402
from python_client_test import input_fields  # noqa: E402

DAEMON = SIM = None
ENIP_LISTENING = "EtherNet/IP adapter listening on "


class EnipThroughTheDaemon(unittest.TestCase):
    def setUp(self):
        self.sim = self._start([SIM, "--address", "127.0.0.1", "--port", "0", "--print-inputs"])
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, self.sim.output())
        self.sim_port = port_of(listening)
        self.daemon = self._start(daemon_argv(DAEMON, self.sim_port, "--enip", "127.0.0.1:0",
                                              "--enip-io-port", "0"))
        rpc_line = self.daemon.wait_line(lambda l: LISTENING in l)
        enip_line = self.daemon.wait_line(lambda l: ENIP_LISTENING in l)
        self.assertIsNotNone(enip_line, self.daemon.output())
        self.port = port_of(enip_line.split(ENIP_LISTENING, 1)[1])
        self.io_port = int(re.search(r"UDP port (\d+)", enip_line).group(1))
        self.base = "http://127.0.0.1:%d" % port_of(rpc_line)
        self.rpc = xmlrpc.client.ServerProxy(self.base + "/RPC2")
        self.addCleanup(self.rpc("close"))
        self.scanner = Scanner("127.0.0.1", self.port, self.io_port)
        self.addCleanup(self.scanner.close)
        self.scanner.register()

    def _start(self, argv):
        child = Child(argv)
        self.addCleanup(child.stop)
        return child

    def _set_ranges(self):
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertIsNotNone(self.sim.wait_line(lambda l: l == "started"), self.sim.output())

    def _enip_status(self):
        return self.rpc.getBridgeStatus()["enip"]

    def test_a_scanner_exchanges_assemblies_and_ownership_follows_the_connection(self):
        s = self.scanner
        # Before the ranges: refused with 0x0110.
        self.assertEqual(s.forward_open(150, 100, 6 + 208, 2 + 208, 10000)[:2], (1, [0x0110]))
        self._set_ranges()
        # A register held over XML-RPC: refused with 0x0106, nothing taken.
        self.assertIs(self.rpc.occupyInput("plc", 1, 7), True)
        self.assertEqual(s.forward_open(150, 100, 6 + 208, 2 + 208, 10000)[:2], (1, [0x0106]))
        self.assertEqual(self.rpc.getOccupyRelationship(), [{"type": 1, "index": 7, "owner": "plc"}])
        self.rpc.releaseInput("plc", 1, 7)

        # The robot's integer 3 reaches the PLC in assembly 100, every 20 ms
        # (the connection times out after 20 ms x 512 without O->T data).
        self.sim.command("set output_int_register3 -123456789")
        general, _, ot_id, to_id = s.forward_open(150, 100, 6 + 208, 2 + 208, 20000, multiplier=7)
        self.assertEqual(general, 0)
        owners = self.rpc.getOccupyRelationship()
        self.assertEqual(len(owners), 128 + 48)
        self.assertTrue(all(o["owner"] == "enip" for o in owners))
        seen = []
        while len(seen) < 5:
            conn, seq, _count, data = s.receive_io()
            self.assertEqual(conn, to_id)
            self.assertEqual(len(data), 208)
            seen.append((seq, struct.unpack_from("<i", data, 16 + 4 * 3)[0]))
        self.assertEqual([q for q, _ in seen], list(range(seen[0][0], seen[0][0] + 5)))
        self.assertTrue(eventually(lambda: struct.unpack_from("<i", s.receive_io()[3], 28)[0] == -123456789))

        # The PLC's integer 5 and bit 17 reach the robot; idle and a repeated
        # count do not.
        out = bytearray(208)
        out[2] = 0x02  # bit 17
        struct.pack_into("<i", out, 16 + 4 * 5, -42)
        s.send_io(bytes(out))
        line = self.sim.wait_line(lambda l: (input_fields(l) or {}).get("input_int_register5") == "-42")
        self.assertIsNotNone(line, self.sim.output()[-3000:])
        self.assertEqual(input_fields(line).get("input_bit_registers0_to_31"), str(1 << 17))
        struct.pack_into("<i", out, 16 + 4 * 5, 1000)
        s.send_io(bytes(out), new_count=False)
        s.send_io(bytes(out), run=False)
        self.assertTrue(eventually(lambda: self._enip_status()["packetsIdle"] == 1
                                   and self._enip_status()["packetsStale"] == 1), self._enip_status())
        self.assertEqual(self.rpc.getRegisterImage()["input"]["ints"][5], -42)

        # Explicit read of the output assembly shows what the robot gets.
        general, _, data = s.request(cip_request(0x0E, 4, 150, 3))
        self.assertEqual(general, 0)
        self.assertEqual(struct.unpack_from("<i", data, 16 + 20)[0], -42)

        # Forward_Close frees the registers; the values stay.
        self.assertEqual(s.forward_close(), (0, []))
        self.assertEqual(self.rpc.getOccupyRelationship(), [])
        self.assertEqual(self.rpc.getRegisterImage()["input"]["ints"][5], -42)

        # A connection left silent times out (10 ms x 4) and frees them too.
        self.assertEqual(s.forward_open(150, 100, 6 + 208, 2 + 208, 10000)[0], 0)
        self.assertTrue(eventually(lambda: self._enip_status()["connectionsTimedOut"] == 1))
        self.assertEqual(self.rpc.getOccupyRelationship(), [])

        status = self._enip_status()
        self.assertEqual(status["connectionsOpened"], 2)
        self.assertEqual(status["connectionsClosed"], 1)
        self.assertEqual(status["connectionsOpen"], 0)
        self.assertEqual(status["forwardOpenRefused"]["0x0110"], 1)
        self.assertEqual(status["forwardOpenRefused"]["0x0106"], 1)
        self.assertGreaterEqual(status["packetsSent"], 5)
        with urllib.request.urlopen(self.base + "/metrics", timeout=5) as answer:
            metrics = answer.read().decode()
        self.assertIn('\nfieldbus_enip_forward_open_refused_total{status="0x0106"} 1\n', metrics)
        self.assertIn('\nfieldbus_enip_connections_closed_total{reason="timeout"} 1\n', metrics)

    def test_a_flood_for_unknown_connections_is_dropped_and_counted(self):
        self._set_ranges()
        flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(flood.close)
        packet = struct.pack("<HHHIIHHHI", 2, 0x8002, 8, 0xDEAD, 1, 0xB1, 6, 1, 1)
        # In bursts small enough for the socket's receive buffer, so that each
        # packet reaches the adapter and is counted there.
        for burst in range(1, 21):
            for i in range(100):
                flood.sendto(packet if i % 2 else b"\xff" * (i * 5), ("127.0.0.1", self.io_port))
            self.assertTrue(eventually(lambda: self._enip_status()["packetsDropped"] == burst * 100),
                            self._enip_status())
        # The adapter goes on answering after dropping them.
        general, _, data = self.scanner.request(cip_request(0x0E, 1, 1, 7))
        self.assertEqual((general, data[1:]), (0, b"fieldbus_daemon"))
        # An unknown class and an unknown service, over the same session.
        self.assertEqual(self.scanner.request(cip_request(0x0E, 0x70, 1, 1))[0], 0x05)
        self.assertEqual(self.scanner.request(cip_request(0x4B, 4, 100, 3))[0], 0x08)

    def test_packets_waiting_behind_a_flood_keep_the_connection(self):
        # The daemon is held still while the PLC's packets arrive on time
        # behind a flood of short packets for its connection from its own
        # address (the kernel drops any other while a connection is open: from
        # another host, or for no open connection); when the daemon goes on,
        # its T->O timer is overdue, and the packets waiting in its socket are
        # read before the connection is given up.
        self._set_ranges()
        s = self.scanner
        general, _, _, _ = s.forward_open(150, 100, 6 + 208, 2 + 208, 50000, multiplier=1)  # 400 ms
        self.assertEqual(general, 0)
        out = bytes(208)
        for _ in range(5):
            s.send_io(out)
            time.sleep(0.05)
        flood = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(flood.close)
        flood.bind(("127.0.0.1", 0))
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(other.close)
        other.bind(("127.0.0.3", 0))
        junk = struct.pack("<HHHIIHHHI", 2, 0x8002, 8, s.ot_id, 1, 0xB1, 6, 1, 1)
        for _ in range(100):
            other.sendto(junk, ("127.0.0.1", self.io_port))
            flood.sendto(struct.pack("<HHHIIHHHI", 2, 0x8002, 8, s.ot_id ^ 1, 1, 0xB1, 6, 1, 1),
                         ("127.0.0.1", self.io_port))
        os.kill(self.daemon.pid, signal.SIGSTOP)
        try:
            for _ in range(1000):  # more than the adapter reads in one turn
                flood.sendto(junk, ("127.0.0.1", self.io_port))
            for _ in range(20):  # 1 s, a packet each 50 ms among junk
                for _ in range(10):
                    flood.sendto(junk, ("127.0.0.1", self.io_port))
                s.send_io(out)
                time.sleep(0.05)
        finally:
            os.kill(self.daemon.pid, signal.SIGCONT)
        for _ in range(10):
            s.send_io(out)
            time.sleep(0.05)
        status = self._enip_status()
        self.assertEqual((status["connectionsTimedOut"], status["connectionsOpen"]), (0, 1), status)
        self.assertEqual(status["packetsDropped"], 1200, "only the short packets for the connection are read")
        self.assertGreaterEqual(status["packetsReceived"], 35)

    def test_only_the_originator_closes_its_connection(self):
        self._set_ranges()
        s = self.scanner
        self.assertEqual(s.forward_open(150, 100, 6 + 208, 2 + 208, 20000, multiplier=7)[0], 0)
        other = Scanner("127.0.0.1", self.port, self.io_port, local="127.0.0.2")
        self.addCleanup(other.close)
        other.register()
        other.serial = s.serial  # the same triple, from another host
        self.assertEqual(other.forward_close(), (1, [0x0107]))
        status = self._enip_status()
        self.assertEqual((status["connectionsOpen"], status["forwardCloseRefused"]), (1, 1))
        self.assertEqual(len(self.rpc.getOccupyRelationship()), 128 + 48)
        warning = self.daemon.wait_line(lambda l: "EtherNet/IP Forward_Close from 127.0.0.2 refused" in l)
        self.assertIsNotNone(warning, self.daemon.output()[-2000:])
        # A new session of the originator's host closes it.
        again = Scanner("127.0.0.1", self.port, self.io_port)
        self.addCleanup(again.close)
        again.register()
        again.serial = s.serial
        self.assertEqual(again.forward_close(), (0, []))
        self.assertEqual(self.rpc.getOccupyRelationship(), [])

    def test_a_host_opening_sessions_pushes_out_its_own(self):
        # 80 sessions from one host against 64 slots: the sessions it gives
        # way to are its own, and the scanner's session from another host
        # stays.
        crowd = []
        for _ in range(80):
            c = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=("127.0.0.2", 0))
            self.addCleanup(c.close)
            crowd.append(c)
        self.assertTrue(eventually(lambda: self._enip_status()["sessionsEvicted"] == 80 - 63), self._enip_status())
        self.assertEqual(self.scanner.request(cip_request(0x0E, 4, 102, 4))[::2], (0, b"\x1c\x00"))
        self.assertIsNotNone(self.daemon.wait_line(
            lambda l: "EtherNet/IP session from 127.0.0.2 closed to make room for a session from 127.0.0.2" in l))

    def test_oversized_and_unfinished_messages_close_the_session(self):
        oversized = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(oversized.close)
        oversized.sendall(struct.pack("<HHII8sI", 0x6F, 60000, 0, 0, b"\0" * 8, 0))
        self.assertEqual(oversized.recv(100), b"", "closed without an answer")
        unfinished = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        self.addCleanup(unfinished.close)
        unfinished.sendall(struct.pack("<HHII8sI", 0x63, 4, 0, 0, b"\0" * 8, 0) + b"\0")
        started = time.monotonic()
        self.assertEqual(unfinished.recv(100), b"")
        self.assertGreaterEqual(time.monotonic() - started, 1.5, "closed at the 2 s deadline, not before")
        status = self._enip_status()
        self.assertEqual((status["sessionsMalformed"], status["sessionsTimedOut"]), (1, 1))
        # The registered session of setUp still answers.
        self.assertEqual(self.scanner.request(cip_request(0x0E, 4, 102, 4))[::2], (0, b"\x1c\x00"))

    def test_a_taken_port_fails_start_up(self):
        second = self._start(daemon_argv(DAEMON, self.sim_port, "--enip", "127.0.0.1:%d" % self.port))
        self.assertEqual(second.proc.wait(30), 1, second.output())
        error = second.wait_line(lambda l: "EtherNet/IP cannot listen on 127.0.0.1:%d" % self.port in l)
        self.assertIsNotNone(error, second.output())
        with second.cond:
            at = second.lines.index(error)
            self.assertEqual(second.lines[at - 2], "[ERROR] - [", second.output())


if __name__ == "__main__":
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
