#!/usr/bin/python3
"""Modbus TCP through the real daemon and controller simulator.

Usage: modbus_e2e_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

The daemon runs with --modbus 127.0.0.1:0 beside its XML-RPC listener, both
on free ports that its log names. pymodbus (and mbpoll once) read an integer
and a double the simulator streams and write an integer, a double and bits
that the simulator prints as it receives them; getBridgeStatus counts the
requests, and so does /metrics. A second daemon whose Modbus port is taken
fails at start-up.
Runs with the system interpreter, for Debian's python3-pymodbus.
"""

import os
import subprocess
import sys
import unittest
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (LISTENING, Child, daemon_argv, double_of, eventually, int_of,  # noqa: E402
                         modbus_client, port_of, words_of_double, words_of_int)
from python_client_test import input_fields  # noqa: E402

DAEMON = SIM = None
MODBUS_LISTENING = "Modbus TCP listening on "


def logged(child, text):
    """The first line of the child's output that holds text, or None."""
    return child.wait_line(lambda l: text in l)


class ModbusThroughTheDaemon(unittest.TestCase):
    def setUp(self):
        self.sim = self._start([SIM, "--address", "127.0.0.1", "--port", "0", "--print-inputs"])
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, self.sim.output())
        self.sim_port = port_of(listening)
        self.daemon = self._start(daemon_argv(DAEMON, self.sim_port, "--modbus", "127.0.0.1:0"))
        rpc_line = logged(self.daemon, LISTENING)
        modbus_line = logged(self.daemon, MODBUS_LISTENING)
        self.assertIsNotNone(rpc_line, self.daemon.output())
        self.assertIsNotNone(modbus_line, self.daemon.output())
        self.assertIn("(option --modbus)", modbus_line)
        self.modbus_port = port_of(modbus_line.split(MODBUS_LISTENING, 1)[1])
        self.base = "http://127.0.0.1:%d" % port_of(rpc_line)
        self.rpc = xmlrpc.client.ServerProxy(self.base + "/RPC2")
        self.client = modbus_client(self.modbus_port)
        self.addCleanup(self.client.close)

    def _start(self, argv):
        child = Child(argv)
        self.addCleanup(child.stop)
        return child

    def _set_ranges(self):
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertIsNotNone(self.sim.wait_line(lambda l: l == "started"), self.sim.output())

    def _input(self, predicate):
        return self.sim.wait_line(lambda l: predicate(input_fields(l) or {}))

    def test_pymodbus_reads_the_stream_and_writes_what_the_simulator_prints(self):
        # Before the ranges, the daemon is busy (exception 6).
        busy = self.client.read_input_registers(0, 2, slave=1)
        self.assertTrue(busy.isError())
        self.assertEqual(busy.exception_code, 6)
        self._set_ranges()

        self.sim.command("set output_int_register3 -123456789")
        self.sim.command("set output_double_register5 %s" % (-2.5e-7).hex())
        # The two commands may reach the controller's packages one cycle apart.
        self.assertTrue(eventually(
            lambda: int_of(self.client.read_input_registers(6, 2, slave=1).registers) == -123456789))
        self.assertTrue(eventually(
            lambda: double_of(self.client.read_input_registers(120, 4, slave=1).registers) == -2.5e-7))

        self.assertFalse(self.client.write_registers(10, words_of_int(-42), slave=1).isError())
        self.assertFalse(self.client.write_registers(108, words_of_double(0.1), slave=1).isError())
        self.assertFalse(self.client.write_coil(17, True, slave=1).isError())
        self.assertFalse(self.client.write_coils(70, [True, False, True], slave=1).isError())
        line = self._input(lambda f: f.get("input_int_register5") == "-42"
                           and f.get("input_double_register2") in ("0.1", "0.10000000000000001")
                           and f.get("input_bit_registers0_to_31") == str(1 << 17)
                           and f.get("input_bit_register70") in ("1", "true")
                           and f.get("input_bit_register72") in ("1", "true"))
        self.assertIsNotNone(line, self.sim.output()[-3000:])

        # The registers are held for "modbus", as XML-RPC shows and keeps.
        owners = self.rpc.getOccupyRelationship()
        self.assertIn({"type": 1, "index": 5, "owner": "modbus"}, owners)
        self.assertIs(self.rpc.occupyInput("plc", 1, 5), False)

        status = self.rpc.getBridgeStatus()["modbus"]
        self.assertGreaterEqual(status["requests"], 7)
        self.assertEqual(status["exceptions"]["6"], 1)
        self.assertEqual(status["connectionsAccepted"], 1)
        with urllib.request.urlopen(self.base + "/metrics", timeout=5) as answer:
            metrics = answer.read().decode()
        self.assertRegex(metrics, r"\nfieldbus_modbus_requests_total [1-9]")
        self.assertIn('\nfieldbus_modbus_exceptions_total{code="6"} 1\n', metrics)

        # mbpoll, one more outside client: the streamed integer.
        out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(self.modbus_port), "-0", "-1", "-B", "-o", "3",
                              "-t", "3:int", "-r", "6", "127.0.0.1"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertRegex(out.stdout, r"\[6\]:\s+-123456789\b")

    def test_a_taken_modbus_port_fails_start_up(self):
        second = self._start(daemon_argv(DAEMON, self.sim_port, "--modbus", "127.0.0.1:%d" % self.modbus_port))
        self.assertEqual(second.proc.wait(30), 1, second.output())
        error = logged(second, "Modbus TCP cannot listen on 127.0.0.1:%d" % self.modbus_port)
        self.assertIsNotNone(error, second.output())
        # An entry is "[LEVEL] - [", a blank line, then the message.
        with second.cond:
            at = second.lines.index(error)
            self.assertEqual(second.lines[at - 2], "[ERROR] - [", second.output())
        # The first daemon goes on serving (busy until the ranges are set).
        self.assertEqual(self.client.read_coils(0, 8, slave=1).exception_code, 6)


if __name__ == "__main__":
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
