"""Helpers shared by the end-to-end scripts in this folder."""

import socket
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


def daemon_argv(daemon, controller_port, *extra, listen_port=0):
    """The daemon's command line toward a loopback controller at
    controller_port, listening on loopback at listen_port: by default a free
    port that its log names."""
    return ([daemon, "--controller", "127.0.0.1:%d" % controller_port, "--listen", "127.0.0.1:%d" % listen_port]
            + list(extra))


def port_of(line):
    """The port in "listening on HOST:PORT", with or without " (why)" after it."""
    return int(line.split(" (")[0].rsplit(":", 1)[1])


def free_port():
    """A loopback TCP port that was free a moment ago: bound to port 0, read
    and closed again. Only for a program that cannot report its own port."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refusing_port():
    """(socket, port): a loopback socket bound to a free port that never
    listens, so connections to the port are refused for as long as the caller
    keeps the socket open. A controller address where no controller can be."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]
