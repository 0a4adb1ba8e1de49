#!/usr/bin/env python3
"""--frequency and --immediate-inputs of the real daemon against the
controller simulator.

Usage: immediate_inputs_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

The simulator streams at the rate the daemon asks for, here 2 Hz, so that a
write's input package arriving before the next output package was sent for
the write. Writes through XML-RPC and Modbus (pymodbus) each send one extra
package, counted in getBridgeStatus and /metrics. Both processes run on free
loopback ports and are stopped by their own PIDs.
"""

import sys
import unittest
import urllib.request
import xmlrpc.client

from e2e_support import (LISTENING, Child, daemon_argv, eventually, modbus_client, port_of,
                         start_simulator, words_of_int)

DAEMON = SIM = None
OWNER = "plc"


class ImmediateInputsTest(unittest.TestCase):
    def setUp(self):
        self.sim, sim_port = start_simulator(SIM, "--print-inputs")
        self.addCleanup(self.sim.stop)
        self.daemon = Child(daemon_argv(DAEMON, sim_port, "--frequency", "2", "--immediate-inputs",
                                        "--modbus", "127.0.0.1:0"))
        self.addCleanup(self.daemon.stop)
        listening = self.daemon.wait_line(lambda l: l.startswith(LISTENING))
        self.assertIsNotNone(listening, self.daemon.output())
        self.port = port_of(listening)
        modbus = self.daemon.wait_line(lambda l: l.startswith("Modbus TCP listening on "))
        self.assertIsNotNone(modbus, self.daemon.output())
        self.modbus_port = port_of(modbus)
        self.rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % self.port)
        self.addCleanup(self.rpc("close"))

    def status(self):
        return self.rpc.getBridgeStatus()

    def after_output_package(self):
        """Waits for the next output package and its cycle's input package;
        the status then, so that a write from here on is not in that package."""
        seen = self.status()["outputPackages"]

        def caught_up():
            s = self.status()
            return (s["outputPackages"] > seen
                    and s["inputPackages"] - s["immediateInputPackages"] >= s["outputPackages"])

        self.assertTrue(eventually(caught_up, 5))
        return self.status()

    def sent(self, name, value, start):
        """The simulator's input line carrying name=value, from line `start` on."""
        return self.sim.wait_line(lambda l: l.startswith("input ") and (" %s=%d " % (name, value)) in l + " ",
                                  timeout=5, start=start)

    def test_writes_go_out_before_the_next_output_package(self):
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertIs(self.rpc.occupyInput(OWNER, 1, 5), True)
        setup = self.sim.wait_line(lambda l: l.startswith("setup output "))
        self.assertIsNotNone(setup, self.sim.output())
        self.assertIn(" frequency=2", setup)

        client = modbus_client(self.modbus_port)
        self.addCleanup(client.close)
        cases = [("XML-RPC", "input_int_register5", 41, lambda: self.rpc.setInputIntData(OWNER, 5, 41)),
                 ("Modbus", "input_int_register6", 42,
                  lambda: not client.write_registers(12, words_of_int(42), slave=1).isError())]
        for extra, (label, name, value, write) in enumerate(cases, start=1):
            with self.subTest(label):
                before = self.after_output_package()
                start = self.sim.mark()
                self.assertTrue(write())
                self.assertIsNotNone(self.sent(name, value, start), self.sim.output()[-2000:])
                # The daemon thread counts the package just after sending it.
                self.assertTrue(eventually(lambda: self.status()["immediateInputPackages"] == extra, 5))
                self.assertEqual(self.status()["outputPackages"], before["outputPackages"],
                                 "the package left before the next output package")

        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.port, timeout=5) as answer:
            metrics = answer.read().decode()
        self.assertIn("\nfieldbus_immediate_input_packages_total 2\n", metrics)


if __name__ == "__main__":
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
