#!/usr/bin/env python3
"""fieldbusctl against the real daemon and controller simulator.

Usage: fieldbusctl_e2e_test.py FIELDBUSCTL FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

Commissions a cell through fieldbusctl's commands, checks their output, JSON
and exit statuses, and drives `fieldbusctl watch` in a tmux terminal, reading
its screen and the terminal's state after q, Ctrl-C, Ctrl-\\ and SIGTERM.
Every process is stopped by its own PID; the tmux server runs on a socket of
its own.
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
import unittest
import xmlrpc.client

from e2e_support import LISTENING, Child, daemon_argv, eventually, port_of, stop_process

CTL = DAEMON = SIM = None
# The port of the daemon the running test started.
PORT = None


def ctl(*args):
    """fieldbusctl toward the test's daemon, named in the environment."""
    env = dict(os.environ, FIELDBUSCTL_URL="http://127.0.0.1:%d/RPC2" % PORT)
    return subprocess.run([CTL] + list(args), capture_output=True, text=True, timeout=30, env=env)


class Cell(unittest.TestCase):
    """A simulator and a daemon, fresh for each test."""

    sim_options = []

    def setUp(self):
        global PORT
        self.sim = Child([SIM, "--address", "127.0.0.1", "--port", "0"] + self.sim_options)
        listening = self.sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening)
        self.sim_port = port_of(listening)
        self.daemon = Child(daemon_argv(DAEMON, self.sim_port))
        listening = self.daemon.wait_line(lambda l: l.startswith(LISTENING))
        self.assertIsNotNone(listening, "\n".join(self.daemon.lines))
        PORT = port_of(listening)
        self.assertTrue(eventually(lambda: ctl("owners").returncode == 0), "daemon does not answer")

    def tearDown(self):
        self.daemon.stop()
        self.sim.stop()

    def check(self, result, status, out=None):
        self.assertEqual(result.returncode, status, "stdout %r stderr %r" % (result.stdout, result.stderr))
        if out is not None:
            self.assertEqual(result.stdout, out)


class CommissioningTest(Cell):
    def test_commissioning_a_cell(self):
        self.check(ctl("owners"), 0, "no input register is held\n")
        self.check(ctl("occupy", "plc", "int", "5"), 1)
        self.check(ctl("ranges", "0", "127", "0", "10", "0", "47"), 0,
                   "ranges set: bits 0..127, ints 0..10, doubles 0..47\n")
        refused = ctl("ranges", "0", "127", "0", "47", "0", "47")
        self.check(refused, 1)
        self.assertIn("refused the ranges", refused.stderr)

        self.check(ctl("occupy", "plc", "int", "5"), 0, "plc holds int 5\n")
        self.check(ctl("occupy", "plc", "int", "11"), 1)  # outside the range
        self.check(ctl("occupy", "hmi", "int", "5"), 1)   # held by plc
        self.check(ctl("set", "plc", "int", "5", "-42"), 0, "int 5 = -42\n")
        self.check(ctl("set", "hmi", "int", "5", "7"), 1)
        self.check(ctl("occupy", "Zelle 3 \"Ofen\"", "double", "2"), 0)
        self.check(ctl("occupy", "plc", "bit", "100"), 0)
        self.check(ctl("set", "plc", "bit", "100", "true"), 0, "bit 100 = true\n")

        # Doubles arrive exactly as written, in text and in JSON.
        for text in ["0.1", "0.30000000000000004", "-1e-300", "1.7976931348623157e308", "5e-324"]:
            self.check(ctl("set", "Zelle 3 \"Ofen\"", "double", "2", text), 0)
            got = ctl("get", "in", "double", "2", "--json")
            self.check(got, 0)
            answer = json.loads(got.stdout)
            self.assertEqual(answer, {"direction": "in", "kind": "double", "index": 2, "value": float(text)})
            self.assertEqual(float(ctl("get", "in", "double", "2").stdout), float(text))

        self.check(ctl("get", "in", "int", "5"), 0, "-42\n")
        self.check(ctl("get", "in", "bit", "100"), 0, "true\n")

        owners = ctl("owners", "--json")
        self.check(owners, 0)
        self.assertEqual(json.loads(owners.stdout), [
            {"type": 0, "kind": "bit", "index": 100, "owner": "plc"},
            {"type": 1, "kind": "int", "index": 5, "owner": "plc"},
            {"type": 2, "kind": "double", "index": 2, "owner": "Zelle 3 \"Ofen\""},
        ])
        self.check(ctl("owners"), 0, "bit    100  plc\nint      5  plc\ndouble   2  Zelle 3 \"Ofen\"\n")
        # Only the holder releases; anyone else is told so with exit status 1.
        for owner, kind, index, message in [
                ("hmi", "bit", "100", "bit 100 not released: hmi does not hold it (held by plc)\n"),
                ("plc", "bit", "101", "bit 101 not released: plc does not hold it (no one holds it)\n")]:
            refused = ctl("release", owner, kind, index)
            self.check(refused, 1, "")
            self.assertEqual(refused.stderr, "fieldbusctl: " + message)
        self.check(ctl("release", "plc", "bit", "100"), 0, "bit 100 released by plc\n")
        self.assertNotIn("bit", ctl("owners").stdout)
        self.check(ctl("release", "plc", "bit", "100"), 1)

        # The robot's outputs.
        self.sim.command("set output_int_register3 77")
        self.assertTrue(eventually(lambda: ctl("get", "out", "int", "3").stdout == "77\n"))
        self.sim.command("set output_double_register4 2.5")
        self.assertTrue(eventually(lambda: json.loads(ctl("get", "out", "double", "4", "--json").stdout)["value"]
                                   == 2.5))

    def test_status_exit_statuses(self):
        # Connected, but nothing is exchanged before the ranges are set.
        self.assertTrue(eventually(lambda: ctl("status").returncode == 0))
        waiting = ctl("status")
        self.assertTrue(waiting.stdout.startswith("link:        connected, waiting for ranges (connection state 1,"),
                        waiting.stdout)
        self.assertIn("last output package never", waiting.stdout)
        self.assertEqual(json.loads(ctl("status", "--json").stdout)["rangesSet"], False)

        self.check(ctl("ranges", "0", "127", "0", "47", "0", "47"), 0)
        self.assertTrue(eventually(lambda: "packages" in ctl("status").stdout and
                                   json.loads(ctl("status", "--json").stdout)["outputPackages"] > 0))
        status = ctl("status", "--json")
        self.check(status, 0)
        answer = json.loads(status.stdout)
        self.assertTrue(answer["linkUp"])
        self.assertEqual(answer["ranges"], {"bitFirst": 0, "bitLast": 127, "intFirst": 0, "intLast": 47,
                                            "dblFirst": 0, "dblLast": 47})
        text = ctl("status")
        self.assertTrue(text.stdout.startswith("link:        up (connection state 2, configuration state 1)\n"),
                        text.stdout)

        # --json carries every member the daemon answers, nested ones as they are.
        direct = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % PORT).getBridgeStatus()
        answer = json.loads(ctl("status", "--json").stdout)
        self.assertLessEqual(set(direct), set(answer))
        self.assertEqual(answer["controller"], direct["controller"])
        self.assertGreaterEqual(answer["outputPackagesSkipped"], 0)

        controller = "127.0.0.1:%d" % self.sim_port
        self.sim.stop()  # the controller goes away: link down
        self.assertTrue(eventually(lambda: ctl("status").returncode == 1))
        # Where the daemon connects, why it cannot, and that it keeps trying.
        self.assertTrue(eventually(lambda: json.loads(ctl("status", "--json").stdout)["retrying"]))
        down = json.loads(ctl("status", "--json").stdout)
        self.assertEqual(down["controller"], controller)
        self.assertNotEqual(down["lastLinkError"], "")
        text = ctl("status").stdout
        self.assertIn("link:        down", text)
        self.assertIn("controller:  %s, retrying (next attempt in " % controller, text)
        self.assertIn("last error:  ", text)

        self.daemon.stop()
        gone = ctl("status")
        self.check(gone, 2)
        self.assertIn("cannot reach the daemon", gone.stderr)


class RecordTest(Cell):
    """`fieldbusctl record` against a stream at 500 packages a second whose
    bit 64 flips and int 3 counts up in every package."""

    sim_options = ["--rate", "500"]

    def setUp(self):
        super().setUp()
        self.check(ctl("ranges", "0", "127", "0", "47", "0", "47"), 0)
        self.sim.command("toggle output_bit_register64")
        self.sim.command("toggle output_int_register3")
        self.assertTrue(eventually(lambda: json.loads(ctl("status", "--json").stdout)["outputPackages"] > 100))
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def rows(self, text, names):
        lines = text.splitlines()
        self.assertEqual(lines[0], ",".join(["seq", "t_us"] + names))
        rows = [[int(field) for field in line.split(",")] for line in lines[1:]]
        for row in rows:
            self.assertEqual(len(row), 2 + len(names), row)
        return rows

    def assert_every_package(self, rows):
        """Consecutive sequence numbers and rising times: no package the
        daemon exchanged is lost or repeated. The controller's count rises in
        every row, and the bit flipped as often as the count rose: each row is
        one whole controller package. (The count rises by more than one where
        the daemon, running late, took only the newest of two packages.)"""
        first = rows[0]
        for before, row in zip(rows, rows[1:]):
            self.assertEqual(row[0], before[0] + 1, (before, row))
            self.assertGreater(row[1], before[1], (before, row))
            self.assertGreater(row[3], before[3], (before, row))
            self.assertEqual(row[2], (first[2] + row[3] - first[3]) % 2, (first, row))

    def assert_summary(self, err, rows):
        """The summary names the rows, and the controller's packages the
        daemon skipped between them: exactly the steps the controller's count
        (out.int.3, the fourth field) took beyond one."""
        skipped = sum(row[3] - before[3] - 1 for before, row in zip(rows, rows[1:]))
        expected = "fieldbusctl: wrote %d packages, none missed" % len(rows)
        if skipped:
            expected += ("; between the rows the daemon skipped %d of the controller's packages (read but not "
                         "answered as it caught up)" % skipped)
        self.assertEqual(err, expected + "\n")

    def test_two_seconds_hold_every_package(self):
        names = ["out.bit.64", "out.int.3", "in.int.0"]
        path = os.path.join(self.dir.name, "trace.csv")
        result = ctl("record", "--seconds", "2", "--output", path, *names)
        self.check(result, 0, "")
        with open(path) as f:
            rows = self.rows(f.read(), names)
        # About 1,000 at 500 Hz; a busy machine may stream slower, never faster.
        self.assertTrue(600 <= len(rows) <= 1100, len(rows))
        self.assert_every_package(rows)
        self.assert_summary(result.stderr, rows)

    def test_ctrl_c_ends_the_recording_cleanly(self):
        proc = subprocess.Popen([CTL, "--url", "http://127.0.0.1:%d/RPC2" % PORT, "record", "out.bit.64",
                                 "out.int.3"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1.0)
            proc.send_signal(2)
            out, err = proc.communicate(timeout=10)
        finally:
            stop_process(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(out.endswith("\n"))
        rows = self.rows(out, ["out.bit.64", "out.int.3"])
        self.assertGreater(len(rows), 100)
        self.assert_every_package(rows)
        self.assert_summary(err, rows)

    def test_bad_register_names_are_usage_errors(self):
        for name in ["out.int.48", "in.bits.1", "out.int.03"]:
            result = ctl("record", "--seconds", "1", name)
            self.check(result, 64, "")
            self.assertIn(name, result.stderr)


class Tmux:
    """A tmux server on a socket of its own, with one window."""

    def __init__(self, command, width=150, height=70):
        self.socket = "fieldbusctl-test-%d" % os.getpid()
        self.run("new-session", "-d", "-x", str(width), "-y", str(height), command)

    def run(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args), capture_output=True,
                              text=True, timeout=10)

    def screen(self):
        return self.run("capture-pane", "-p").stdout

    def flag(self, name):
        return self.run("display-message", "-p", "#{%s}" % name).stdout.strip()

    def close(self):
        self.run("kill-server")


class WatchTest(Cell):
    def setUp(self):
        super().setUp()
        self.check(ctl("ranges", "0", "127", "0", "47", "0", "47"), 0)
        self.check(ctl("occupy", "plc", "int", "5"), 0)
        self.check(ctl("set", "plc", "int", "5", "42"), 0)
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()
        super().tearDown()

    def start_watch(self):
        d = self.dir.name
        # The shell catches SIGINT and SIGQUIT, as an interactive one does, so
        # that Ctrl-C and Ctrl-\ reach fieldbusctl alone.
        script = ("trap : INT QUIT; stty -g > {d}/before; echo MARK-BEFORE-WATCH; {ctl} --url http://127.0.0.1:{port} watch --interval 100; "
                  "echo $? > {d}/exit; stty -g > {d}/after; sleep 60").format(d=d, ctl=shlex.quote(CTL), port=PORT)
        tmux = Tmux("sh -c %s" % shlex.quote(script))
        self.addCleanup(tmux.close)
        self.assertTrue(eventually(lambda: "link UP" in tmux.screen()), tmux.screen())
        return tmux

    def read(self, name):
        path = os.path.join(self.dir.name, name)
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read().strip()

    def ended(self, tmux, status):
        self.assertTrue(eventually(lambda: self.read("exit") != ""), tmux.screen())
        self.assertEqual(self.read("exit"), str(status))
        self.assertTrue(eventually(lambda: self.read("after") != ""))
        self.assertEqual(self.read("before"), self.read("after"), "terminal mode not restored")
        self.assertEqual(tmux.flag("alternate_on"), "0")
        self.assertEqual(tmux.flag("cursor_flag"), "1")
        screen = tmux.screen()
        self.assertIn("MARK-BEFORE-WATCH", screen)
        self.assertNotIn("link UP", screen)

    def test_screen_follows_the_registers_and_q_restores_the_terminal(self):
        tmux = self.start_watch()
        self.assertEqual(tmux.flag("alternate_on"), "1")
        self.assertEqual(tmux.flag("cursor_flag"), "0")

        def row(index):
            for line in tmux.screen().splitlines():
                fields = line.split()
                if fields and fields[0] == str(index):
                    return fields
            return None

        self.assertTrue(eventually(lambda: row(5) == ["5", "0", "42", "0", "0", "plc", "/", "-"]), row(5))
        self.check(ctl("set", "plc", "int", "5", "43"), 0)
        self.sim.command("set output_int_register7 -9")
        self.assertTrue(eventually(lambda: row(5) == ["5", "0", "43", "0", "0", "plc", "/", "-"]), row(5))
        self.assertTrue(eventually(lambda: (row(7) or [None, None])[1] == "-9"), row(7))
        self.assertIn("ranges bits 0..127  ints 0..47  doubles 0..47", tmux.screen())
        # Scrolling down brings the last rows into view.
        tmux.run("send-keys", "-t", "0", "j", "j", "j")
        tmux.run("send-keys", "-t", "0", "q")
        self.ended(tmux, 0)

    def test_header_is_marked_stale_when_the_daemon_is_gone(self):
        tmux = self.start_watch()
        self.assertNotIn("STALE", tmux.screen())
        self.daemon.stop()
        self.assertTrue(eventually(lambda: "STALE link UP" in tmux.screen()), tmux.screen())
        self.assertIn("cannot read the daemon", tmux.screen())
        tmux.run("send-keys", "-t", "0", "q")
        self.ended(tmux, 0)

    def test_ctrl_c_restores_the_terminal(self):
        tmux = self.start_watch()
        tmux.run("send-keys", "-t", "0", "C-c")
        self.ended(tmux, 130)

    def test_ctrl_backslash_restores_the_terminal(self):
        tmux = self.start_watch()
        tmux.run("send-keys", "-t", "0", "C-\\")
        self.ended(tmux, 131)

    def test_sigterm_restores_the_terminal(self):
        tmux = self.start_watch()
        shell = int(tmux.run("list-panes", "-F", "#{pane_pid}").stdout.split()[0])
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            children = f.read().split()
        self.assertEqual(len(children), 1)
        os.kill(int(children[0]), 15)
        self.ended(tmux, 143)


if __name__ == "__main__":
    CTL, DAEMON, SIM = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
