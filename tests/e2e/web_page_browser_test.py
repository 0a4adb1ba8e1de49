#!/usr/bin/env python3
"""The status page in a real browser: headless Chromium against the daemon and the simulator.

Usage: web_page_browser_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM [--screenshot PNG]

Starts the controller simulator and the daemon on free loopback ports, opens
the daemon's page in headless Chromium and
reads the rendered page: the notice while the ranges are not set, a value the
controller streams and a value a client writes appearing within a second, a
hostile owner name shown as text, doubles shown as the daemon wrote them,
registers chosen for the trace drawn as lines that move with the stream, and
the notice once the daemon has stopped. Every process is stopped by its own
PID (Chromium by its process group). --screenshot keeps a picture of the
populated page.
"""

import argparse
import os
import re
import socket
import sys
import unittest
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp_client import Browser, eventually  # noqa: E402
from e2e_support import LISTENING, daemon_argv, port_of  # noqa: E402
from python_client_test import Child  # noqa: E402

EVENTUALLY = 10.0
# The page refreshes four times a second; a value shows within one second.
SHOWS_WITHIN = 1.0
HOSTILE = "<img src=x onerror=alert(1)>"

DAEMON = None
SIM = None
SCREENSHOT = None


def text_of(element_id):
    """A JavaScript expression: the element's text, empty while it does not exist."""
    return "document.getElementById(%r)?.textContent ?? ''" % element_id


def shown(element_id):
    return "(() => { const e = document.getElementById(%r); return !!e && !e.hidden; })()" % element_id


def raw_double_texts(rpc_url, side):
    """The <double> texts of one side's 48 doubles exactly as the daemon writes them."""
    body = (b'<?xml version="1.0"?><methodCall><methodName>getRegisterImage</methodName>'
            b'<params></params></methodCall>')
    request = urllib.request.Request(rpc_url, body, {"Content-Type": "text/xml"})
    with urllib.request.urlopen(request, timeout=5) as r:
        xml = r.read().decode()
    start = xml.index("<name>%s</name>" % side)
    section = xml[start:xml.index("</struct>", start)]
    doubles = section[section.index("<name>doubles</name>"):]
    return re.findall(r"<double>([^<]*)</double>", doubles)[:48]


class WebPageBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser(width=1400, height=1000)
        cls.page = cls.browser.page()
        cls.page.command("Page.enable")
        cls.page.command("Runtime.enable")

    @classmethod
    def tearDownClass(cls):
        cls.page.close()
        cls.browser.stop()

    def setUp(self):
        self.sim = self._start([SIM, "--address", "127.0.0.1", "--port", "0"])
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, self.sim.output())
        self.sim_port = port_of(listening)
        self.daemon = self._start(daemon_argv(DAEMON, self.sim_port))
        listening = self.daemon.wait_line(lambda l: l.startswith(LISTENING))
        self.assertIsNotNone(listening, self.daemon.output())
        self.url = "http://127.0.0.1:%d/" % port_of(listening)
        self.rpc_url = self.url + "RPC2"
        self.rpc = xmlrpc.client.ServerProxy(self.rpc_url)
        self.addCleanup(lambda: self.rpc("close")())

        def serving():
            try:
                self.rpc.isConnectController()
                return True
            except (OSError, xmlrpc.client.ProtocolError):
                return False

        self.assertTrue(eventually(serving, EVENTUALLY)[0], self.daemon.output())
        # Another daemon on the port would answer too; ours must still run.
        self.assertIsNone(self.daemon.proc.poll(), "the daemon ended:\n" + self.daemon.output())
        self.page.events.clear()
        self.page.navigate(self.url)
        self.wait_for(lambda: self.page.evaluate(text_of("refreshed")).startswith("live"),
                      "the page never showed live data")

    def _start(self, argv):
        child = Child(argv)
        self.addCleanup(child.stop)
        return child

    def wait_for(self, predicate, message, timeout=EVENTUALLY):
        ok, elapsed = eventually(predicate, timeout)
        self.assertTrue(ok, "%s (%.1f s)\n%s" % (message, elapsed, self.page_text()))
        return elapsed

    def page_text(self):
        try:
            return "page text:\n" + (self.page.evaluate("document.body.innerText") or "")[:3000]
        except Exception as e:  # the page itself may be what failed
            return "no page text: %s" % e

    def shows_within_a_second(self, element_id, text):
        elapsed = self.wait_for(lambda: self.page.evaluate(text_of(element_id)) == text,
                                "%s never showed %r" % (element_id, text))
        self.assertLessEqual(elapsed, SHOWS_WITHIN, "%s showed %r only after %.2f s"
                             % (element_id, text, elapsed))
        print("  %s showed %r after %.2f s" % (element_id, text, elapsed), file=sys.stderr)

    def test_live_registers_owners_and_ranges(self):
        # Before any client set the ranges the page says so: the controller is
        # connected, but nothing is exchanged yet, so the link is not "UP".
        self.assertTrue(self.page.evaluate(shown("ranges-unset")))
        self.assertEqual("not set", self.page.evaluate(text_of("st-ranges")))
        self.wait_for(lambda: self.page.evaluate(text_of("st-link")) == "CONNECTED",
                      "the link never showed CONNECTED")
        self.assertEqual("waiting for ranges", self.page.evaluate(text_of("st-state")))
        self.assertEqual(["–", "no output package yet"],
                         [self.page.evaluate(text_of(i)) for i in ("st-age", "st-age-note")])
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.wait_for(lambda: not self.page.evaluate(shown("ranges-unset")),
                      "the ranges notice stayed")
        self.assertIsNotNone(self.sim.wait_line(lambda l: l == "started"), self.sim.output())
        self.wait_for(lambda: self.page.evaluate(text_of("st-link")) == "UP", "the link never showed UP")

        # A value the controller streams.
        self.sim.command("set output_int_register3 77")
        self.shows_within_a_second("out-int-3", "77")

        # A value a client writes.
        self.assertIs(self.rpc.occupyInput("plc", 1, 5), True)
        self.assertIs(self.rpc.setInputIntData("plc", 5, 42), True)
        self.shows_within_a_second("in-int-5", "42")
        self.assertEqual("plc", self.page.evaluate(text_of("in-int-5-owner")))

        # A hostile owner name is text, in the register's cell and in the list.
        self.assertIs(self.rpc.occupyInput(HOSTILE, 1, 7), True)
        self.assertIs(self.rpc.setInputIntData(HOSTILE, 7, -17), True)
        self.shows_within_a_second("in-int-7-owner", HOSTILE)
        owners = self.page.evaluate(
            "Array.from(document.querySelectorAll('#owners-body td.owner'), td => td.textContent)")
        self.assertEqual(["plc", HOSTILE], owners)
        self.assertEqual(0, self.page.evaluate("document.querySelectorAll('img').length"))
        dialogs = [e for e in self.page.events if e["method"] == "Page.javascriptDialogOpening"]
        self.assertEqual([], dialogs)

        # Bits and doubles in both directions; doubles as the daemon wrote them.
        self.sim.command("set output_bit_registers0_to_31 2147483653")
        self.sim.command("set output_bit_register70 1")
        self.sim.command("set output_double_register1 2.718281828459045")
        self.assertIs(self.rpc.occupyInput("hmi", 0, 3), True)
        self.assertIs(self.rpc.setInputBoolData("hmi", 3, True), True)
        self.assertIs(self.rpc.occupyInput("hmi", 2, 2), True)
        self.assertIs(self.rpc.setInputDoubleData("hmi", 2, -1234.5625), True)
        self.wait_for(lambda: self.page.evaluate(
            "['out-bit-0', 'out-bit-2', 'out-bit-31', 'out-bit-70', 'in-bit-3']"
            ".every(id => document.getElementById(id).dataset.value === '1') && "
            "['out-bit-1', 'out-bit-32', 'in-bit-4']"
            ".every(id => document.getElementById(id).dataset.value === '0')"),
            "bits not shown")
        self.wait_for(lambda: self.page.evaluate(text_of("out-double-1")) != "0",
                      "output double 1 never changed")
        for side, prefix in (("output", "out"), ("input", "in")):
            written = raw_double_texts(self.rpc_url, side)
            on_page = self.page.evaluate(
                "Array.from({length: 48}, (_, i) => document.getElementById('%s-double-' + i)"
                ".textContent)" % prefix)
            self.assertEqual(written, on_page, side)
        self.assertEqual("-1234.5625", self.page.evaluate(text_of("in-double-2")))


    def test_a_controller_gone_is_named_with_the_reason(self):
        controller = "127.0.0.1:%d" % self.sim_port
        self.wait_for(lambda: self.page.evaluate(text_of("st-controller")) == "controller " + controller,
                      "the controller was never named")
        self.assertFalse(self.page.evaluate(shown("link-problem")))
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.wait_for(lambda: self.page.evaluate(text_of("st-link")) == "UP", "the link never showed UP")
        self.sim.stop()
        self.wait_for(lambda: self.page.evaluate(shown("link-problem")), "no notice of the link's problem")
        self.wait_for(lambda: "connects to %s again" % controller in self.page.evaluate(text_of("link-problem")),
                      "the notice does not say that the daemon retries")
        self.assertTrue(self.page.evaluate(text_of("link-problem")).startswith("Robot link: "))
        self.assertEqual("DOWN", self.page.evaluate(text_of("st-link")))

    def lane_ink(self, color):
        """Pixels of the trace canvas drawn in `color` (#rrggbb), give or take
        anti-aliasing."""
        return self.page.evaluate("""(() => {
            const c = document.getElementById('trace-canvas');
            if (c.hidden || c.width === 0) return 0;
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            const want = [%d, %d, %d];
            let n = 0;
            for (let i = 0; i < d.length; i += 4) {
              if (d[i + 3] > 200 && Math.abs(d[i] - want[0]) < 24 && Math.abs(d[i + 1] - want[1]) < 24 &&
                  Math.abs(d[i + 2] - want[2]) < 24) ++n;
            }
            return n;
        })()""" % tuple(int(color[i:i + 2], 16) for i in (1, 3, 5)))

    def plot_intrusions(self):
        """Where the lines of the trace reach into what is kept for text:
        per lane, the pixels of its colour in the label strip to the right of
        the label's text, and the pixels of any lane's colour in the scale's
        gutter right of the plot; with the gutter's grey text pixels, which
        show that the scale is drawn there."""
        return self.page.evaluate("""(() => {
            const c = document.getElementById('trace-canvas');
            const ratio = c.width / c.clientWidth;
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            const lane = Number(c.dataset.lanePx), label = Number(c.dataset.labelPx);
            const plot = Number(c.dataset.plotWidth);
            const ends = c.dataset.labelEnds.split(' ').map(Number);
            const colors = %s;
            const near = (i, rgb) => d[i + 3] > 120 && Math.abs(d[i] - rgb[0]) < 40 &&
                Math.abs(d[i + 1] - rgb[1]) < 40 && Math.abs(d[i + 2] - rgb[2]) < 40;
            const result = {label: [], gutter: 0, scale: 0};
            ends.forEach((end, r) => {
              let n = 0;
              for (let y = Math.floor(r * lane * ratio); y < (r * lane + label) * ratio; ++y)
                for (let x = Math.ceil((end + 2) * ratio); x < c.width; ++x)
                  if (near((y * c.width + x) * 4, colors[r])) ++n;
              result.label.push(n);
              for (let y = Math.floor(r * lane * ratio); y < (r + 1) * lane * ratio; ++y)
                for (let x = Math.ceil((plot + 2) * ratio); x < c.width; ++x) {
                  const i = (y * c.width + x) * 4;
                  if (colors.slice(0, ends.length).some(rgb => near(i, rgb))) ++result.gutter;
                  if (near(i, [0x66, 0x70, 0x85])) ++result.scale;
                }
            });
            return result;
        })()""" % [[int(c[i:i + 2], 16) for i in (1, 3, 5)] for c in ("#2f6fdb", "#d9480f")])

    def test_trace_plots_selected_registers_live(self):
        self.assertIs(self.rpc.setExternIORange(0, 127, 0, 47, 0, 47), True)
        self.wait_for(lambda: self.page.evaluate(text_of("st-link")) == "UP", "the link never showed UP")
        # int 3 counts up and bit 64 flips in every package.
        self.sim.command("toggle output_int_register3")
        self.sim.command("toggle output_bit_register64")
        self.assertTrue(self.page.evaluate("document.getElementById('trace-canvas').hidden"))

        # A click on the register's cell plots it; the selector adds a bit.
        self.page.evaluate("document.getElementById('out-int-3').parentElement.click()")
        self.page.evaluate("""(() => {
            document.getElementById('trace-dir').value = 'out';
            document.getElementById('trace-kind').value = 'bit';
            document.getElementById('trace-index').value = '64';
            document.getElementById('trace-add').requestSubmit();
        })()""")
        self.assertEqual("out.int.3 out.bit.64",
                         self.page.evaluate("document.getElementById('trace-canvas').dataset.registers"))
        self.assertEqual(["out.int.3", "out.bit.64"], self.page.evaluate(
            "Array.from(document.querySelectorAll('#trace-legend li span'), s => s.textContent)"))

        # Both lines appear (first and second colour) and move with new packages.
        self.wait_for(lambda: self.lane_ink("#2f6fdb") > 100 and self.lane_ink("#d9480f") > 100,
                      "the lines never appeared")
        last_seq = "Number(document.getElementById('trace-canvas').dataset.lastSeq)"
        picture = "document.getElementById('trace-canvas').toDataURL()"
        seq, before = self.page.evaluate(last_seq), self.page.evaluate(picture)
        self.wait_for(lambda: self.page.evaluate(last_seq) > seq + 10 and self.page.evaluate(picture) != before,
                      "the lines did not move")

        # The bit flips in every package, so its steps fill its band; still no
        # line reaches into a label strip or the scale's gutter, where the
        # highest and lowest values are written.
        seen = self.plot_intrusions()
        self.assertEqual({"label": [0, 0], "gutter": 0}, {k: seen[k] for k in ("label", "gutter")}, seen)
        self.assertGreater(seen["scale"], 20, seen)

        if SCREENSHOT:
            self.sim.command("set output_int_register10 -2048")
            self.sim.command("set output_double_register4 0.125")
            self.sim.command("set output_bit_register70 1")
            self.assertIs(self.rpc.occupyInput("plc", 1, 5), True)
            self.assertIs(self.rpc.setInputIntData("plc", 5, 42), True)
            self.page.evaluate("new Promise(r => setTimeout(r, 3000))")
            self.page.screenshot(SCREENSHOT)

        # A second click on the cell removes its line.
        self.page.evaluate("document.getElementById('out-int-3').parentElement.click()")
        self.assertEqual("out.bit.64",
                         self.page.evaluate("document.getElementById('trace-canvas').dataset.registers"))
        self.page.evaluate("document.querySelector('#trace-legend button').click()")
        self.assertTrue(self.page.evaluate("document.getElementById('trace-canvas').hidden"))

    def test_reports_a_stopped_daemon(self):
        self.assertFalse(self.page.evaluate(shown("unreachable")))
        self.daemon.stop()
        self.wait_for(lambda: self.page.evaluate(shown("unreachable")),
                      "the page never reported the stopped daemon")
        self.assertIn("cannot be reached", self.page.evaluate(text_of("unreachable")))
        self.assertEqual("not reachable", self.page.evaluate(text_of("refreshed")))
        # The link tile no longer claims a state it cannot know.
        self.assertEqual("UNKNOWN", self.page.evaluate(text_of("st-link")))
        self.assertEqual("tile unknown", self.page.evaluate("document.getElementById('tile-link').className"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("daemon")
    parser.add_argument("sim")
    parser.add_argument("--screenshot", help="write a picture of the populated page here")
    args, rest = parser.parse_known_args()
    DAEMON, SIM, SCREENSHOT = args.daemon, args.sim, args.screenshot
    # A hung daemon fails the call instead of blocking the test.
    socket.setdefaulttimeout(5.0)
    unittest.main(argv=[sys.argv[0], "-v"] + rest)
