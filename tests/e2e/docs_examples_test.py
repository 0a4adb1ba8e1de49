#!/usr/bin/env python3
"""The documentation's examples, run against the real daemon and simulator.

Usage: docs_examples_test.py SOURCE_DIR FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM FIELDBUSCTL

Runs, as a reader of each page would after `./scripts/run.sh --sim`:

- the Python session of docs/xmlrpc.md as a doctest; a line commented "after
  the simulator's `COMMAND`" first sends COMMAND to the simulator's control
  port and is then tried again until the stream brought its value (at most
  5 s), as a reader would wait;
- every "$ fieldbusctl ..." block of docs/fieldbusctl.md: each command through
  the shell, its standard output and error compared with the lines below it;
  the counters, rates and times of `status` are compared by shape (digits
  masked), and tried again until they match (at most 5 s), since the link
  starts within moments of the ranges.

One simulator (with --demo and a control port, as run.sh starts it) serves
both; each page gets a fresh daemon, since each sets the ranges, which a
daemon takes once per run. The documented ports (9602, 9603, 30005) are
replaced by the test's free ports.
"""

import doctest
import os
import re
import socket
import subprocess
import sys
import time
import unittest
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import LISTENING, Child, daemon_argv, eventually, port_of  # noqa: E402

SOURCE = DAEMON = SIM = CTL = None
WAIT = 5.0
SIM_NOTE = re.compile(r"after the simulator's `([^`]+)`")


def read_doc(name):
    with open(os.path.join(SOURCE, "docs", name), encoding="utf-8") as f:
        return f.read()


def fenced_blocks(text, language=""):
    """The bodies of the ``` blocks of that language ("" for unnamed ones)."""
    return re.findall(r"^```%s\n(.*?)^```$" % re.escape(language), text, re.DOTALL | re.MULTILINE)




def sim_send(control_port, command):
    """Sends one line through the simulator's own client, as a reader would."""
    result = subprocess.run([SIM, "--send", "127.0.0.1:%d" % control_port] + command.split(),
                            capture_output=True, text=True, timeout=10)
    if result.returncode != 0:
        raise RuntimeError("simulator refused %r: %s%s" % (command, result.stdout, result.stderr))


def free_refusing_port():
    """A loopback port nobody listens on for the test's life: bound, never
    listening, so a connection to it is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


class DocsExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Child([SIM, "--address", "127.0.0.1", "--port", "0", "--demo", "--control", "127.0.0.1:0"])
        listening = cls.sim.wait_line(lambda l: l.startswith("listening on"))
        control = cls.sim.wait_line(lambda l: l.startswith("control on"))
        if listening is None or control is None:
            raise RuntimeError("simulator did not start:\n" + cls.sim.output())
        cls.sim_port = port_of(listening)
        cls.control_port = port_of(control)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def start_daemon(self):
        daemon = Child(daemon_argv(DAEMON, self.sim_port))
        self.addCleanup(daemon.stop)
        listening = daemon.wait_line(lambda l: l.startswith(LISTENING))
        self.assertIsNotNone(listening, daemon.output())
        port = port_of(listening)
        # The daemon connects to the simulator within moments of starting;
        # a reader types the first line later than that.
        with xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port) as rpc:
            self.assertTrue(eventually(lambda: rpc.isConnectController()), daemon.output())
        return port

    def test_xmlrpc_session(self):
        port = self.start_daemon()
        (session,) = [b for b in fenced_blocks(read_doc("xmlrpc.md"), "python") if "ServerProxy" in b]
        session = session.replace("127.0.0.1:9602", "127.0.0.1:%d" % port)
        parser = doctest.DocTestParser()
        examples = parser.get_examples(session)
        self.assertGreater(len(examples), 10)
        globs = {}
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        for number, example in enumerate(examples):
            test = doctest.DocTest([example], globs, "xmlrpc.md session", "docs/xmlrpc.md", example.lineno, None)
            note = SIM_NOTE.search(example.source)
            if note:
                sim_send(self.control_port, note.group(1))
            deadline = time.monotonic() + (WAIT if note else 0)
            while True:
                out = []
                failed = runner.run(test, out=out.append, clear_globs=False).failed
                if not failed or time.monotonic() >= deadline:
                    break
                time.sleep(0.05)
            globs.update(test.globs)  # each DocTest works on a copy
            self.assertFalse(failed, "example %d of docs/xmlrpc.md's session:\n%s" % (number + 1, "".join(out)))

    def test_fieldbusctl_examples(self):
        port = self.start_daemon()
        refusing = free_refusing_port()
        self.addCleanup(refusing.close)
        closed = refusing.getsockname()[1]
        blocks = [b for b in fenced_blocks(read_doc("fieldbusctl.md")) if b.startswith("$ fieldbusctl")]
        self.assertTrue(blocks)
        env = dict(os.environ, PATH=os.path.dirname(CTL) + os.pathsep + os.environ["PATH"])
        env.pop("FIELDBUSCTL_URL", None)
        ran = 0
        for block in blocks:
            for command, expected in self.commands(block):
                shown = command.replace("9602", str(port)).replace("9603", str(closed))
                # The documented default URL is the test daemon's.
                if "--port" not in shown and "--url" not in shown:
                    shown = shown.replace("fieldbusctl ", "fieldbusctl --port %d " % port)
                fuzzy = " status" in command
                deadline = time.monotonic() + (WAIT if fuzzy else 0)
                while True:
                    result = subprocess.run(["bash", "-c", shown], stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True, env=env, timeout=30)
                    got = result.stdout.replace(str(port), "9602").replace(str(closed), "9603")
                    if self.same(got, expected, fuzzy) or time.monotonic() >= deadline:
                        break
                    time.sleep(0.1)
                self.assertTrue(self.same(got, expected, fuzzy),
                                "docs/fieldbusctl.md: $ %s\nexpected:\n%sgot:\n%s" % (command, expected, got))
                ran += 1
        self.assertGreater(ran, 5)

    @staticmethod
    def commands(block):
        """(command, expected output) pairs of a "$ ..." block."""
        pairs = []
        for line in block.splitlines(keepends=True):
            if line.startswith("$ "):
                pairs.append([line[2:].rstrip("\n"), ""])
            elif pairs:
                pairs[-1][1] += line
        return pairs

    @staticmethod
    def same(got, expected, fuzzy):
        if not fuzzy:
            return got == expected
        mask = lambda text: re.sub(r"\d+(\.\d+)?", "N", text)  # noqa: E731
        return mask(got) == mask(expected)


if __name__ == "__main__":
    SOURCE, DAEMON, SIM, CTL = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
