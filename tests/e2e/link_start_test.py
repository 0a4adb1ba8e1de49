#!/usr/bin/env python3
"""The robot link before the ranges are set, and --ranges, through the real
daemon and controller simulator.

Usage: link_start_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

A controller that appears after the daemon is connected to without any
client; one that goes away is reported down and connected to again when it
comes back; isConnectController, getBridgeStatus and /metrics agree. With
--ranges the exchange starts with no client at all (the simulator counts the
input packages) and setExternIORange answers false. Every process runs on
free loopback ports and is stopped by its own PID.
"""

import subprocess
import sys
import unittest
import urllib.request
import xmlrpc.client

from e2e_support import LISTENING, Child, daemon_argv, eventually, free_port, port_of, start_simulator

DAEMON = SIM = None
# Connecting again is backed off by at most 1 s; the simulator and the
# daemon start slowly on a loaded machine.
SLOW = 20.0


class LinkStartTest(unittest.TestCase):
    def start_daemon(self, controller_port, *extra):
        daemon = Child(daemon_argv(DAEMON, controller_port, *extra))
        self.addCleanup(daemon.stop)
        listening = daemon.wait_line(lambda l: l.startswith(LISTENING))
        self.assertIsNotNone(listening, daemon.output())
        port = port_of(listening)
        self.rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
        self.addCleanup(self.rpc("close"))
        self.metrics_url = "http://127.0.0.1:%d/metrics" % port
        return daemon

    def start_sim(self, port):
        """The simulator on loopback port `port`, which the daemon was given."""
        sim = Child([SIM, "--address", "127.0.0.1", "--port", str(port)])
        if sim.wait_line(lambda l: l.startswith("listening on")) is None:
            sim.stop()
            self.fail("simulator did not listen:\n" + sim.output())
        return sim

    def link(self):
        """(isConnectController, linkUp of getBridgeStatus, fieldbus_link_up)."""
        with urllib.request.urlopen(self.metrics_url, timeout=5) as reply:
            metrics = reply.read().decode()
        up = [l.split()[1] for l in metrics.splitlines() if l.startswith("fieldbus_link_up ")]
        return (self.rpc.isConnectController(), self.rpc.getBridgeStatus()["linkUp"], up == ["1"])

    def assert_link(self, up, daemon):
        self.assertTrue(eventually(lambda: self.link() == (up, up, up), SLOW),
                        "%s, wanted %s\n%s" % (self.link(), up, daemon.output()[-3000:]))

    def test_late_controller_is_connected_without_a_client(self):
        port = free_port()
        daemon = self.start_daemon(port)
        self.assertEqual(self.link(), (False, False, False))
        sim = self.start_sim(port)
        self.addCleanup(sim.stop)
        self.assert_link(True, daemon)
        self.assertIn("connections=1", sim.command("stats"))
        # The attempts while it was away were logged once, not each time.
        failed = [l for l in daemon.output().splitlines() if "RAVIX connect exception" in l]
        self.assertEqual(len(failed), 1, daemon.output())

    def test_controller_that_goes_away_before_the_ranges_is_reported_down_and_reconnected(self):
        port = free_port()
        sim = self.start_sim(port)
        daemon = self.start_daemon(port)
        self.assert_link(True, daemon)
        sim.stop()
        self.assert_link(False, daemon)
        lost = [l for l in daemon.output().splitlines() if "RAVIX link lost: the controller closed" in l]
        self.assertEqual(len(lost), 1, daemon.output())
        self.assertIn("[ERROR] - [\n\nRAVIX link lost: the controller closed the connection", daemon.output())
        sim = self.start_sim(port)
        self.addCleanup(sim.stop)
        self.assert_link(True, daemon)
        self.assertIn("connections=1", sim.command("stats"))
        # The ranges set now start the exchange on the new connection.
        self.assertTrue(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47))
        self.assertTrue(eventually(lambda: self.rpc.getBridgeStatus()["inputPackages"] > 0, SLOW))
        status = self.rpc.getBridgeStatus()
        self.assertGreaterEqual(status["linkLosses"], 1)

    def test_ranges_option_starts_the_exchange_with_no_client(self):
        sim, port = start_simulator(SIM)
        self.addCleanup(sim.stop)
        daemon = self.start_daemon(port, "--ranges", "0-127,0-47,10-20")

        def inputs_received():
            stats = sim.command("stats")
            return int(stats.split("inputs_received=")[1].split()[0])

        self.assertTrue(eventually(lambda: inputs_received() > 0, SLOW), daemon.output())
        out = daemon.output()
        for entry in ("Ranges bits 0-127, integers 0-47, doubles 10-20 (option --ranges)",
                      "Fieldbus connect", "RAVIX start config...", "float registers range: [10, 20]",
                      "RAVIX config success"):
            self.assertIn(entry, out)
        self.assertFalse(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), "a later call is refused")
        self.assertFalse(self.rpc.setExternIORange(0, 127, 0, 47, 10, 20), "even with the same ranges")
        self.assertTrue(self.rpc.occupyInput("plc", 2, 10))
        self.assertFalse(self.rpc.occupyInput("plc", 2, 9), "outside the ranges given")

    def test_bad_ranges_are_a_usage_error(self):
        result = subprocess.run([DAEMON, "--ranges", "0-127,0-48,0-47"], capture_output=True, text=True,
                                timeout=30)
        self.assertEqual(result.returncode, 64)
        self.assertIn("--ranges '0-127,0-48,0-47': the integer range must lie within 0-47",
                      result.stdout + result.stderr)


if __name__ == "__main__":
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
