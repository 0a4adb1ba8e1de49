#!/usr/bin/env python3
"""The daemon's XML-RPC service seen from Python's standard xmlrpc.client.

Usage: python_client_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

Starts the controller simulator and the daemon on free loopback ports, drives
them through the standard client and stops both by their own PIDs.
"""

import socket
import struct
import sys
import time
import unittest
import xmlrpc.client

from e2e_support import LISTENING, Child, daemon_argv, eventually, port_of

DAEMON = None
SIM = None


def input_fields(line):
    """'input t_us=1 a=2' -> {'t_us': '1', 'a': '2'}; None for other lines."""
    words = line.split()
    if not words or words[0] != "input":
        return None
    return dict(w.split("=", 1) for w in words[1:] if "=" in w)


def bits(number):
    """The IEEE-754 bit pattern of a double, so that -0.0 and 0.0 differ."""
    return struct.unpack("<Q", struct.pack("<d", number))[0]


class PythonClientTest(unittest.TestCase):
    def setUp(self):
        self.children = []
        self.sim = self._start([SIM, "--address", "127.0.0.1", "--port", "0", "--print-inputs"])
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, self.sim.output())
        self.daemon = self._start(daemon_argv(DAEMON, port_of(listening)))
        listening = self.daemon.wait_line(lambda l: l.startswith(LISTENING))
        self.assertIsNotNone(listening, self.daemon.output())
        self.rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port_of(listening))

        def serving():
            try:
                self.rpc.isConnectController()
                return True
            except (OSError, xmlrpc.client.ProtocolError):
                return False

        self.assertTrue(eventually(serving), self.daemon.output())
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertIsNotNone(self.sim.wait_line(lambda l: l == "started"),
                             self.sim.output() + "\n--- daemon:\n" + self.daemon.output())

    def _start(self, argv):
        child = Child(argv)
        self.children.append(child)
        self.addCleanup(child.stop)
        return child

    def test_write_and_read_roads(self):
        self.assertIs(self.rpc.occupyInput("plc", 1, 5), True)
        self.assertIs(self.rpc.setInputIntData("plc", 5, 42), True)
        line = self.sim.wait_line(
            lambda l: (input_fields(l) or {}).get("input_int_register5") == "42")
        self.assertIsNotNone(line, self.sim.output())

        self.sim.command("set output_int_register3 77")
        self.assertTrue(eventually(lambda: self.rpc.getOutputIntData(3) == 77))
        self.assertIs(self.rpc.isConnectController(), True)
        self.assertIs(self.rpc.isInputInUse(), False)

    def test_occupancy_listing_and_faults(self):
        self.assertEqual(self.rpc.getOccupyRelationship(), [])
        self.assertIs(self.rpc.occupyInput("plc", 1, 5), True)
        self.assertIs(self.rpc.occupyInput("hmi", 0, 3), True)
        self.assertIs(self.rpc.occupyInput("hmi", 1, 5), False)
        self.assertEqual(self.rpc.getOccupyRelationship(),
                         [{"type": 0, "index": 3, "owner": "hmi"},
                          {"type": 1, "index": 5, "owner": "plc"}])
        # Only the holder releases; the answer is 0 either way.
        self.assertEqual(self.rpc.releaseInput("plc", 0, 3), 0)
        self.assertEqual(len(self.rpc.getOccupyRelationship()), 2)
        self.assertEqual(self.rpc.releaseInput("hmi", 0, 3), 0)
        self.assertEqual(self.rpc.getOccupyRelationship(),
                         [{"type": 1, "index": 5, "owner": "plc"}])

        # An index past the register count and a wrongly typed parameter are
        # faults, and the service goes on answering.
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.getOutputIntData(48)
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.setInputIntData("plc", 5, "42")
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), False)

    def test_hard_doubles_cross_bit_for_bit_both_ways(self):
        values = [0.1, 1.0000000000000002, 437934.28060177015, -0.0, 5e-324,
                  2.2250738585072014e-308, 2.225073858507201e-308, 5e-310,
                  sys.float_info.max, -sys.float_info.max, 1e16, 1e-05, 0.30000000000000004,
                  1e23, 123456789.12345679, -2.5]
        # Client to robot: the simulator prints what it received with 17 digits.
        for i, value in enumerate(values):
            self.assertIs(self.rpc.occupyInput("plc", 2, i), True)
            self.assertIs(self.rpc.setInputDoubleData("plc", i, value), True, repr(value))

        def all_arrived(line):
            fields = input_fields(line) or {}
            return all(bits(float(fields.get("input_double_register%d" % i, "nan"))) == bits(v)
                       for i, v in enumerate(values))

        self.assertIsNotNone(self.sim.wait_line(all_arrived), self.sim.output()[-3000:])

        # Robot to client: hexadecimal text sets every bit exactly.
        for i, value in enumerate(values):
            self.sim.command("set output_double_register%d %s" % (i, value.hex()))
        last = len(values) - 1
        self.assertTrue(eventually(
            lambda: bits(self.rpc.getOutputDoubleData(last)) == bits(values[last])))
        for i, value in enumerate(values):
            self.assertEqual(bits(self.rpc.getOutputDoubleData(i)), bits(value), repr(value))

        # NaN and infinities are refused, and the register keeps its value.
        for bad in (float("nan"), float("inf"), float("-inf")):
            with self.assertRaises(xmlrpc.client.Fault):
                self.rpc.setInputDoubleData("plc", 0, bad)
        time.sleep(0.3)  # a change would be printed within a few stream periods
        with self.sim.cond:
            last_input = [line for line in self.sim.lines if line.startswith("input ")][-1]
        self.assertTrue(all_arrived(last_input), last_input)

    def test_multicall_and_fault_texts(self):
        multi = xmlrpc.client.MultiCall(self.rpc)
        multi.occupyInput("plc", 1, 6)
        multi.setInputIntData("plc", 6, -7)
        multi.getOutputIntData(48)
        results = multi()
        self.assertIs(results[0], True)
        self.assertIs(results[1], True)
        with self.assertRaises(xmlrpc.client.Fault) as raised:
            results[2]
        self.assertEqual(raised.exception.faultCode, -500)
        self.assertEqual(raised.exception.faultString, "integer register index 48 is outside 0..47")
        self.assertIn("getOccupyRelationship", self.rpc.system.listMethods())
        with self.assertRaises(xmlrpc.client.Fault) as raised:
            self.rpc.occupyInput("o" * 257, 1, 7)
        self.assertEqual(raised.exception.faultCode, -501)
        self.assertEqual(self.rpc.getOccupyRelationship(), [{"type": 1, "index": 6, "owner": "plc"}])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    # A hung daemon fails the call instead of blocking the test.
    socket.setdefaulttimeout(5.0)
    unittest.main(argv=[sys.argv[0], "-v"])
