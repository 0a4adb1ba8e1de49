#!/usr/bin/env python3
"""fieldbus_daemon --realtime PRIORITY: bad values, and the exchange thread
alone under SCHED_FIFO, with and without the rights it needs.

Usage: realtime_test.py FIELDBUS_DAEMON SANITIZED(0|1)

The rights are taken away with setpriv (CAP_SYS_NICE and CAP_IPC_LOCK out of
the bounding set) and prlimit (the resource limits lowered). In a sanitized
build mlockall is the sanitizer's, which locks nothing and always succeeds:
there the lock itself is not checked. Each daemon listens on a free loopback
port and points at a controller port that refuses. Every process is stopped by
its own PID.
"""

import http.client
import os
import re
import subprocess
import sys
import threading
import unittest

from e2e_support import LISTENING, daemon_argv, eventually, port_of, refusing_port, stop_process

DAEMON = None
SANITIZED = False
SCHED_OTHER, SCHED_FIFO = 0, 1
# One log entry: "[LEVEL] - [\n\nmessage\n\n] - [function - line: N]".
ENTRY = re.compile(r"\[(INFO|WARNING|ERROR)\] - \[\n\n(.*?)\n\n\] - \[", re.DOTALL)


def thread_policies(pid):
    """{tid: (policy, rt_priority)} of every thread of `pid`."""
    policies = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        # Fields 40 and 41 of stat; fields[0] is field 3 (state).
        policies[int(tid)] = (int(fields[38]), int(fields[37]))
    return policies


def serving(port):
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        connection.request("GET", "/metrics")
        ok = connection.getresponse().status == 200
        connection.close()
        return ok
    except OSError:
        return False


class Daemon:
    """The daemon with the capabilities in `drop` taken away and the real-time
    priority and locked memory limits lowered to `rtprio` and `memlock` bytes
    (None keeps a limit as it is)."""

    def __init__(self, drop, rtprio, memlock, *args):
        argv = ["prlimit"]
        if rtprio is not None:
            argv.append("--rtprio=%d" % rtprio)
        if memlock is not None:
            argv.append("--memlock=%d" % memlock)
        if drop:
            caps = ",".join("-" + cap for cap in drop)
            argv += ["setpriv", "--bounding-set=" + caps, "--inh-caps=" + caps]
        self.controller, controller_port = refusing_port()
        argv += ["--"] + daemon_argv(DAEMON, controller_port, *args)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = []
        self.reader = threading.Thread(target=lambda: self.output.extend(self.proc.stdout), daemon=True)
        self.reader.start()

    def text(self):
        return "".join(self.output)

    def port(self):
        """The port from the daemon's listening log entry, None before it."""
        line = next((l for l in list(self.output) if l.startswith(LISTENING)), None)
        return port_of(line.rstrip("\n")) if line else None

    def entries(self, level, words):
        """The messages of the log entries of `level` that hold `words`."""
        return [message for found, message in ENTRY.findall(self.text()) if found == level and words in message]

    def stop(self):
        stop_process(self.proc)
        self.reader.join(5)
        self.proc.stdout.close()
        self.controller.close()


class RealtimeTest(unittest.TestCase):
    def start(self, drop, rtprio, memlock, *args):
        daemon = Daemon(drop, rtprio, memlock, *args)
        self.addCleanup(daemon.stop)
        self.assertTrue(eventually(lambda: daemon.port() is not None), daemon.text())
        self.assertTrue(eventually(lambda: serving(daemon.port())), daemon.text())
        return daemon

    def fifo_thread(self, daemon):
        """The one thread under SCHED_FIFO: not the main (HTTP) thread."""
        policies = thread_policies(daemon.proc.pid)  # prlimit and setpriv exec the daemon
        fifo = [tid for tid, (policy, _) in policies.items() if policy == SCHED_FIFO]
        self.assertEqual(len(fifo), 1, policies)
        self.assertNotEqual(fifo[0], daemon.proc.pid)
        return policies[fifo[0]]

    def test_bad_priorities_are_refused_at_start(self):
        # The parser's own table covers the forms; here the program exits 64
        # with one ERROR entry naming the option, before starting anything.
        for args in (["--realtime", "0"], ["--realtime", "100"], ["--realtime", "ten"], ["--realtime"]):
            result = subprocess.run([DAEMON] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(result.returncode, 64, args)
            self.assertTrue(result.stdout.startswith("[ERROR] - [\n\nWrong command line, nothing started: "),
                            result.stdout)
            self.assertEqual(result.stdout.count("] - [\n\n"), 1, result.stdout)  # one entry
            self.assertIn("--realtime", result.stdout)
            self.assertNotIn("usage:", result.stdout)
            self.assertEqual(result.stderr, "", args)

    def test_with_every_right_the_exchange_thread_alone_runs_under_fifo_locked(self):
        daemon = self.start([], None, None, "--realtime", "10")
        self.assertTrue(eventually(lambda: daemon.entries("INFO", "SCHED_FIFO priority 10, memory locked")),
                        daemon.text())
        self.assertEqual(self.fifo_thread(daemon), (SCHED_FIFO, 10))
        if not SANITIZED:
            with open("/proc/%d/status" % daemon.proc.pid) as f:
                locked_kb = int(next(l for l in f if l.startswith("VmLck:")).split()[1])
            self.assertGreater(locked_kb, 0)
        self.assertEqual(daemon.entries("ERROR", "SCHED_FIFO"), [])
        self.assertTrue(serving(daemon.port()))

    def test_without_memory_to_lock_the_priority_stays_and_one_error_says_why(self):
        if SANITIZED:
            self.skipTest("the sanitizer's mlockall cannot fail")
        daemon = self.start(["ipc_lock"], None, 64 * 1024, "--realtime", "20")
        self.assertTrue(eventually(lambda: daemon.entries("ERROR", "memory cannot be locked")), daemon.text())
        self.assertEqual(len(daemon.entries("ERROR", "SCHED_FIFO")), 1, daemon.text())
        self.assertEqual(self.fifo_thread(daemon), (SCHED_FIFO, 20))
        self.assertTrue(serving(daemon.port()))

    def test_without_the_priority_one_error_says_why_and_the_daemon_runs_on(self):
        daemon = self.start(["sys_nice", "ipc_lock"], 0, 64 * 1024, "--realtime", "10")
        self.assertTrue(eventually(lambda: daemon.entries("ERROR", "SCHED_FIFO")), daemon.text())
        errors = daemon.entries("ERROR", "SCHED_FIFO")
        self.assertEqual(len(errors), 1, daemon.text())
        self.assertIn("Operation not permitted", errors[0])
        self.assertIn("normal priority", errors[0])
        self.assertEqual({p for p, _ in thread_policies(daemon.proc.pid).values()}, {SCHED_OTHER})
        self.assertTrue(serving(daemon.port()))


if __name__ == "__main__":
    DAEMON, SANITIZED = sys.argv[1], sys.argv[2] in ("1", "ON", "TRUE")
    unittest.main(argv=sys.argv[:1])
