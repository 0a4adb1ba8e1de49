"""Helpers shared by the end-to-end scripts in this folder."""

import subprocess
import time

EVENTUALLY = 10.0


def eventually(pred, timeout=EVENTUALLY):
    """Polls pred() every 50 ms until it holds or timeout seconds pass; the
    last check comes after the time is up."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def stop_process(proc, grace=5.0):
    """Ends a child by its own PID: SIGTERM, then SIGKILL after grace seconds.
    Returns its exit status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


# The start of the daemon's log entry that names its bound listener.
LISTENING = "XML-RPC and status page listening on "


def daemon_argv(daemon, controller_port, *extra):
    """The daemon's command line toward a loopback controller at
    controller_port, listening on a free loopback port that its log names."""
    return [daemon, "--controller", "127.0.0.1:%d" % controller_port, "--listen", "127.0.0.1:0"] + list(extra)


def port_of(line):
    """The port in "listening on HOST:PORT", with or without " (why)" after it."""
    return int(line.split(" (")[0].rsplit(":", 1)[1])
