#!/usr/bin/python3
"""Inputs that fail safe, through the real daemon and controller simulator.

Usage: fail_safe_e2e_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

--input-timeout takes the registers of a writer that went quiet (XML-RPC and
Modbus), --fault-action decides whether the controller then gets zero or the
last value, --health-bit tells the robot whether any writer is alive, and an
EtherNet/IP scanner killed in the middle of its exchange leaves zero behind
with --fault-action zero. What the controller receives is read from the
simulator's --print-inputs lines.
Runs with the system interpreter, for Debian's python3-pymodbus.
"""

import os
import re
import struct
import subprocess
import sys
import time
import unittest
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (LISTENING, Child, daemon_argv, eventually, modbus_client,  # noqa: E402
                         port_of, words_of_int)
from python_client_test import input_fields  # noqa: E402

DAEMON = SIM = None
MODBUS_LISTENING = "Modbus TCP listening on "
ENIP_LISTENING = "EtherNet/IP adapter listening on "
INT = 1


class FailSafeInputs(unittest.TestCase):
    def _start(self, *extra):
        """The simulator and a daemon with `extra` options; the ranges are set."""
        self.sim = Child([SIM, "--address", "127.0.0.1", "--port", "0", "--print-inputs"])
        self.addCleanup(self.sim.stop)
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, self.sim.output())
        self.daemon = Child(daemon_argv(DAEMON, port_of(listening), *extra))
        self.addCleanup(self.daemon.stop)
        rpc_line = self.daemon.wait_line(lambda l: LISTENING in l)
        self.assertIsNotNone(rpc_line, self.daemon.output())
        self.base = "http://127.0.0.1:%d" % port_of(rpc_line)
        self.rpc = xmlrpc.client.ServerProxy(self.base + "/RPC2")
        self.addCleanup(self.rpc("close"))

    def _set_ranges(self):
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertIsNotNone(self.sim.wait_line(lambda l: l == "started"), self.sim.output())

    def _received(self, name, value, start=0, timeout=10):
        """The first input line from `start` on in which the controller got
        `value` for the input `name`; None when none comes within timeout."""
        return self.sim.wait_line(lambda l: (input_fields(l) or {}).get(name) == value, timeout, start)

    def _last_received(self, name):
        for line in reversed(self.sim.output().splitlines()):
            fields = input_fields(line)
            if fields and name in fields:
                return fields[name]
        return None

    def _timed_out(self, count=1):
        return eventually(lambda: self.rpc.getBridgeStatus()["inputTimeouts"] == count)

    def _warning_for(self, owner):
        return self.daemon.wait_line(lambda l: l.startswith('Input owner "%s" wrote nothing' % owner))

    def test_a_quiet_xmlrpc_writer_loses_its_registers(self):
        for action, after in (("zero", "0"), ("hold", "42")):
            with self.subTest(action=action):
                self._start("--input-timeout", "1", "--fault-action", action)
                self._set_ranges()
                self.assertIs(self.rpc.occupyInput("plc", INT, 5), True)
                self.assertIs(self.rpc.occupyInput("plc", INT, 6), True)  # held, never written
                self.assertIs(self.rpc.setInputIntData("plc", 5, 42), True)
                self.assertIsNotNone(self._received("input_int_register5", "42"), self.sim.output()[-3000:])
                # Writing well within the timeout keeps both registers, for 2 s.
                for _ in range(8):
                    time.sleep(0.25)
                    self.assertIs(self.rpc.setInputIntData("plc", 5, 42), True)
                self.assertEqual(self.rpc.getBridgeStatus()["inputTimeouts"], 0)
                self.assertEqual(len(self.rpc.getOccupyRelationship()), 2)

                self.assertTrue(self._timed_out(), self.daemon.output()[-3000:])
                warning = self._warning_for("plc")
                self.assertIsNotNone(warning, self.daemon.output()[-3000:])
                self.assertIn("its 2 registers are free", warning)
                self.assertEqual(self.rpc.getOccupyRelationship(), [])
                self.assertIs(self.rpc.setInputIntData("plc", 5, 7), False)
                self.assertTrue(eventually(lambda: self._last_received("input_int_register5") == after),
                                self.sim.output()[-3000:])
                self.assertEqual(self.rpc.getRegisterImage()["input"]["ints"][5], int(after))
                with urllib.request.urlopen(self.base + "/metrics", timeout=5) as answer:
                    self.assertIn("\nfieldbus_input_timeouts_total 1\n", answer.read().decode())
                self.doCleanups()

    def test_a_quiet_modbus_master_falls_to_zero(self):
        self._start("--input-timeout", "1", "--fault-action", "zero", "--modbus", "127.0.0.1:0")
        line = self.daemon.wait_line(lambda l: MODBUS_LISTENING in l)
        self.assertIsNotNone(line, self.daemon.output())
        client = modbus_client(port_of(line.split(MODBUS_LISTENING, 1)[1]))
        self.addCleanup(client.close)
        self._set_ranges()
        # Two masters share the owner "modbus": either one's writes renew it.
        for _ in range(6):
            self.assertFalse(client.write_registers(10, words_of_int(-42), slave=1).isError())
            self.assertFalse(client.write_coil(17, True, slave=1).isError())
            time.sleep(0.3)
        self.assertEqual(self.rpc.getBridgeStatus()["inputTimeouts"], 0)
        self.assertEqual(self._last_received("input_int_register5"), "-42", self.sim.output()[-3000:])
        mark = self.sim.mark()
        self.assertTrue(self._timed_out(), self.daemon.output()[-3000:])
        self.assertIsNotNone(self._warning_for("modbus"), self.daemon.output()[-3000:])
        line = self._received("input_int_register5", "0", start=mark)
        self.assertIsNotNone(line, self.sim.output()[-3000:])
        self.assertEqual(input_fields(line)["input_bit_registers0_to_31"], "0")
        # The master comes back: its write takes the registers again.
        self.assertFalse(client.write_registers(10, words_of_int(9), slave=1).isError())
        self.assertIsNotNone(self._received("input_int_register5", "9", start=mark))

    def test_the_health_bit_says_whether_a_writer_is_alive(self):
        self._start("--input-timeout", "1", "--health-bit", "100")
        # Ranges that leave the health bit out are refused, and say why.
        self.assertIs(self.rpc.setExternIORange(0, 99, 0, 47, 0, 47), False)
        self.assertIsNotNone(self.daemon.wait_line(lambda l: "leaves out the health bit 100" in l))
        self._set_ranges()
        self.assertIs(self.rpc.occupyInput("plc", 0, 100), False)
        self.assertIn({"type": 0, "index": 100, "owner": "(health bit)"}, self.rpc.getOccupyRelationship())
        self.assertIs(self.rpc.getRegisterImage()["input"]["bits"][100], False)

        mark = self.sim.mark()
        self.assertIs(self.rpc.occupyInput("plc", INT, 1), True)
        self.assertIsNotNone(self._received("input_bit_register100", "1", start=mark), self.sim.output()[-3000:])
        mark = self.sim.mark()
        self.assertIsNotNone(self._received("input_bit_register100", "0", start=mark), self.sim.output()[-3000:])
        self.assertTrue(self._timed_out())

    def test_a_killed_scanner_leaves_zero_behind(self):
        self._start("--fault-action", "zero", "--enip", "127.0.0.1:0", "--enip-io-port", "0")
        line = self.daemon.wait_line(lambda l: ENIP_LISTENING in l)
        self.assertIsNotNone(line, self.daemon.output())
        port = port_of(line.split(ENIP_LISTENING, 1)[1])
        io_port = int(re.search(r"UDP port (\d+)", line).group(1))
        self._set_ranges()
        scanner = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--scanner", str(port),
                                    str(io_port)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(scanner.stdout.close)
        self.addCleanup(scanner.wait)
        self.addCleanup(scanner.kill)
        self.assertEqual(scanner.stdout.readline().strip(), "open")
        self.assertIsNotNone(self._received("input_int_register5", "-42"), self.sim.output()[-3000:])
        self.assertEqual(self._last_received("input_bit_registers0_to_31"), str(1 << 17))
        mark = self.sim.mark()
        scanner.kill()
        scanner.wait()
        line = self._received("input_int_register5", "0", start=mark)
        self.assertIsNotNone(line, self.sim.output()[-3000:])
        self.assertEqual(input_fields(line)["input_bit_registers0_to_31"], "0")
        self.assertTrue(eventually(lambda: self.rpc.getBridgeStatus()["enip"]["connectionsTimedOut"] == 1))
        self.assertEqual(self.rpc.getOccupyRelationship(), [])


def run_scanner(port, io_port):
    """The scanner process of test_a_killed_scanner_leaves_zero_behind: owns
    assembly 150 (RPI 10 ms, timeout 640 ms), prints "open" and sends integer
    5 = -42 and bit 17 until it is killed."""
    from enip_scanner import Scanner
    scanner = Scanner("127.0.0.1", port, io_port)
    scanner.register()
    general, extended, _, _ = scanner.forward_open(150, 100, 6 + 208, 2 + 208, 10000, multiplier=4)
    if general != 0:
        print("refused %d %s" % (general, extended), flush=True)
        return
    out = bytearray(208)
    out[2] = 0x02  # bit 17
    struct.pack_into("<i", out, 16 + 4 * 5, -42)
    print("open", flush=True)
    while True:
        scanner.send_io(bytes(out))
        time.sleep(0.01)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--scanner":
        run_scanner(int(sys.argv[2]), int(sys.argv[3]))
        sys.exit(0)
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
