#!/usr/bin/env python3
"""GET /metrics of the real daemon, read by Prometheus's own parser.

Usage: metrics_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

Starts the controller simulator and the daemon, each on a free loopback port,
lets the stream run, and checks that the text parses (python3-prometheus-client from
Debian), that every family has its type, and that the counters follow the
stream and the calls made. Both processes are stopped by their own PIDs.
"""

import http.client
import os
import signal
import sys
import time
import unittest
import xmlrpc.client

from prometheus_client.parser import text_string_to_metric_families

from e2e_support import LISTENING, daemon_argv, eventually, port_of
from python_client_test import Child

DAEMON = SIM = None
# The port the running test's daemon listens on, from its log.
PORT = None

FAMILIES = {
    "fieldbus_link_up": "gauge",
    "fieldbus_ranges_set": "gauge",
    "fieldbus_controller_info": "gauge",
    "fieldbus_link_retrying": "gauge",
    "fieldbus_link_last_error_info": "gauge",
    "fieldbus_output_packages": "counter",
    "fieldbus_output_packages_skipped": "counter",
    "fieldbus_input_packages": "counter",
    "fieldbus_immediate_input_packages": "counter",
    "fieldbus_link_losses": "counter",
    "fieldbus_reconnections": "counter",
    "fieldbus_stream_requested_hz": "gauge",
    "fieldbus_exchange_cycle_seconds": "histogram",
    "fieldbus_rpc_requests": "counter",
    "fieldbus_http_connections": "gauge",
    "fieldbus_requests_refused": "counter",
    "fieldbus_requests_refused_for_room": "counter",
    "fieldbus_writes_refused": "counter",
    "fieldbus_input_timeouts": "counter",
    "process_start_time_seconds": "gauge",
}


def get(path, method="GET"):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read().decode()
    finally:
        connection.close()


def scrape():
    """{family name: family} from one GET /metrics; the parser strips _total."""
    status, content_type, body = get("/metrics")
    assert status == 200, (status, body)
    assert content_type == "text/plain; version=0.0.4; charset=utf-8", content_type
    return {family.name: family for family in text_string_to_metric_families(body)}


def value(families, name, **labels):
    """The value of the one sample called `name` with exactly `labels`."""
    for family in families.values():
        for sample in family.samples:
            if sample.name == name and sample.labels == labels:
                return sample.value
    raise KeyError((name, labels))


class MetricsTest(unittest.TestCase):
    def setUp(self):
        global PORT
        self.sim = Child([SIM, "--address", "127.0.0.1", "--port", "0", "--rate", "500"])
        self.addCleanup(self.sim.stop)
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, self.sim.output())
        self.sim_port = port_of(listening)
        self.daemon = Child(daemon_argv(DAEMON, self.sim_port))
        self.addCleanup(self.daemon.stop)
        listening = self.daemon.wait_line(lambda l: l.startswith(LISTENING))
        self.assertIsNotNone(listening, self.daemon.output())
        PORT = port_of(listening)
        self.rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % PORT)
        self.addCleanup(self.rpc("close"))

        def serving():
            try:
                return get("/metrics")[0] == 200
            except OSError:
                return False

        self.assertTrue(eventually(serving), "the daemon does not serve /metrics")

    def test_metrics_parse_and_follow_the_stream_and_the_calls(self):
        before = scrape()
        self.assertEqual({name: f.type for name, f in before.items()}, FAMILIES)
        self.assertEqual(value(before, "fieldbus_output_packages_total"), 0)
        start = value(before, "process_start_time_seconds")
        self.assertLess(abs(time.time() - start), 60)

        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertTrue(eventually(lambda: value(scrape(), "fieldbus_input_packages_total") >= 200),
                        "the stream does not reach the counters")
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.getOutputIntData(48)
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.noSuchMethod()
        names = self.rpc.system.listMethods()
        first = scrape()
        time.sleep(0.5)
        second = scrape()

        self.assertEqual(value(first, "fieldbus_link_up"), 1)
        # No stream is asked for before the ranges; the daemon's fixed rate after.
        self.assertEqual(value(before, "fieldbus_stream_requested_hz"), 0)
        self.assertEqual(value(first, "fieldbus_stream_requested_hz"), 50)
        for counter in ("fieldbus_output_packages_total", "fieldbus_input_packages_total",
                        "fieldbus_exchange_cycle_seconds_count", "fieldbus_exchange_cycle_seconds_sum"):
            self.assertGreater(value(second, counter), value(first, counter), counter)
        # About 250 packages in half a second at 500 Hz.
        moved = value(second, "fieldbus_output_packages_total") - value(first, "fieldbus_output_packages_total")
        self.assertGreater(moved, 100)

        # Buckets are cumulative, end at +Inf with the count, and a cycle
        # takes well under a period on loopback.
        buckets = [(float(s.labels["le"]), s.value) for s in second["fieldbus_exchange_cycle_seconds"].samples
                   if s.name.endswith("_bucket")]
        self.assertEqual(buckets, sorted(buckets))
        self.assertEqual(buckets[-1], (float("inf"), value(second, "fieldbus_exchange_cycle_seconds_count")))
        self.assertGreater(dict(buckets)[0.002], 0)

        calls = lambda method, outcome: value(second, "fieldbus_rpc_requests_total", method=method,
                                              outcome=outcome)
        self.assertEqual(calls("setExternIORange", "ok"), 1)
        self.assertEqual(calls("getOutputIntData", "fault"), 1)
        self.assertEqual(calls("unknown", "fault"), 1)
        self.assertEqual(calls("system.listMethods", "ok"), 1)
        self.assertEqual(value(second, "fieldbus_requests_refused_total"), 2)
        # Every method has series of its own, getTrace included; names no
        # method has share one label, so a client cannot add series.
        labelled = {s.labels["method"] for s in second["fieldbus_rpc_requests"].samples}
        self.assertIn("getTrace", names)
        self.assertEqual(labelled, set(names) | {"unknown"})

    def test_why_the_exchange_stands_still(self):
        controller = "127.0.0.1:%d" % self.sim_port
        before = scrape()
        self.assertEqual(value(before, "fieldbus_ranges_set"), 0)
        self.assertEqual(value(before, "fieldbus_controller_info", controller=controller), 1)
        self.assertEqual(value(before, "fieldbus_link_retrying"), 0)
        self.assertEqual(before["fieldbus_link_last_error_info"].samples, [])

        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertEqual(value(scrape(), "fieldbus_ranges_set"), 1)
        self.assertTrue(eventually(lambda: value(scrape(), "fieldbus_output_packages_total") > 100))
        self.sim.stop()  # the controller goes away: the daemon says so and tries again
        self.assertTrue(eventually(lambda: value(scrape(), "fieldbus_link_retrying") == 1))
        errors = scrape()["fieldbus_link_last_error_info"].samples
        self.assertEqual(len(errors), 1)
        self.assertNotEqual(errors[0].labels["error"], "")

    def test_packages_read_but_not_answered_are_counted(self):
        """A daemon held still for a moment finds the controller's packages
        waiting, reads them all and answers the newest: every one counts as
        received, the unanswered ones as skipped, so the counters agree with
        what the controller sent."""
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.assertTrue(eventually(lambda: value(scrape(), "fieldbus_output_packages_total") > 100))
        for _ in range(3):
            os.kill(self.daemon.pid, signal.SIGSTOP)
            time.sleep(0.2)
            os.kill(self.daemon.pid, signal.SIGCONT)
            time.sleep(0.2)
        self.sim.command("data off")  # nothing more in flight once the daemon has read what came
        line = self.sim.command("stats")
        sent = int(dict(f.split("=") for f in line.split()[1:])["outputs_sent"])
        self.assertTrue(eventually(lambda: value(scrape(), "fieldbus_output_packages_total") == sent),
                        "the daemon counted %d of %d" % (value(scrape(), "fieldbus_output_packages_total"), sent))
        now = scrape()
        skipped = value(now, "fieldbus_output_packages_skipped_total")
        self.assertGreater(skipped, 20)  # 500 a second, three times 0.2 s held
        status = self.rpc.getBridgeStatus()
        self.assertEqual(status["outputPackagesSkipped"], skipped)

    def test_connection_gauge_follows_open_connections(self):
        connections = lambda: value(scrape(), "fieldbus_http_connections")
        # A scrape's own connection is open while it is answered; a closed
        # one may still be counted until the server sees it go.
        self.assertTrue(eventually(lambda: connections() == 1), "idle connections counted")
        held = []
        for _ in range(3):
            connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            connection.request("GET", "/metrics")
            connection.getresponse().read()  # accepted and kept alive
            held.append(connection)
        try:
            self.assertTrue(eventually(lambda: connections() == 4), connections())
        finally:
            for connection in held:
                connection.close()
        self.assertTrue(eventually(lambda: connections() == 1), connections())

    def test_only_get_and_head_are_answered(self):
        self.assertEqual(get("/metrics", "HEAD")[:2], (200, "text/plain; version=0.0.4; charset=utf-8"))
        status, _, body = get("/metrics", "POST")
        self.assertEqual(status, 405)
        self.assertEqual(body, "method not allowed\n")
        self.assertEqual(scrape()["fieldbus_requests_refused"].samples[0].value, 0)


if __name__ == "__main__":
    DAEMON, SIM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
