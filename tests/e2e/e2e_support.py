"""Helpers shared by the end-to-end scripts in this folder."""

import socket
import struct
import subprocess
import threading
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


class Child:
    """A child process (the daemon, the controller simulator, ...) whose merged
    stdout/stderr a thread reads line by line as it comes. on_line(line, ns),
    if given, sees each line first with its CLOCK_MONOTONIC arrival time."""

    def __init__(self, argv, on_line=None, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, env=env)
        self.on_line = on_line
        self.lines = []
        self.cond = threading.Condition()
        self.eof = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _read(self):
        for raw in self.proc.stdout:
            now = time.monotonic_ns()
            line = raw.rstrip("\n")
            if self.on_line:
                self.on_line(line, now)
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def mark(self):
        """The number of lines read so far: a `start` for wait_line that skips them."""
        with self.cond:
            return len(self.lines)

    def wait_line(self, match, timeout=EVENTUALLY, start=0):
        """The first line from index `start` on for which match(line) holds;
        None once the output ends or timeout seconds pass without one."""
        deadline = time.monotonic() + timeout
        with self.cond:
            checked = start
            while True:
                while checked < len(self.lines):
                    if match(self.lines[checked]):
                        return self.lines[checked]
                    checked += 1
                remaining = deadline - time.monotonic()
                if self.eof or remaining <= 0:
                    return None
                self.cond.wait(remaining)

    def command(self, text):
        """Sends one command line to the simulator and returns its answer:
        "ok WORD", or the line that starts with WORD ("stats ..."). Raises
        RuntimeError on "error ..." or no answer."""
        start = self.mark()
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        word = text.split()[0]
        reply = self.wait_line(lambda l: l == "ok " + word or l.startswith(word + " ")
                               or l.startswith("error"), start=start)
        if reply is None or reply.startswith("error"):
            raise RuntimeError("no answer %r to %r:\n%s" % (reply, text, self.output()[-3000:]))
        return reply

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def stop(self, grace=5.0):
        """Ends the child by its PID (see stop_process) and closes its pipes;
        returns its exit status."""
        status = stop_process(self.proc, grace)
        self.reader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout):
            try:
                stream.close()
            except OSError:
                pass  # the pipe is gone with the process; nothing left to flush
        return status


def start_simulator(sim, *extra, on_line=None):
    """ravix_controller_sim on a free loopback port: (child, port)."""
    child = Child([sim, "--address", "127.0.0.1", "--port", "0"] + list(extra), on_line)
    listening = child.wait_line(lambda l: l.startswith("listening on"))
    if listening is None:
        child.stop()
        raise RuntimeError("simulator did not listen:\n" + child.output())
    return child, port_of(listening)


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


def rss_kib(pid):
    """The resident memory of process pid in KiB (VmRSS); 0 if none is shown."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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


# Modbus register words (big-endian, high word first) of the values the
# bridge maps: a 32-bit integer takes two registers, a double four.
def words_of_int(value):
    return list(struct.unpack(">HH", struct.pack(">i", value)))


def words_of_double(value):
    return list(struct.unpack(">HHHH", struct.pack(">d", value)))


def int_of(words):
    return struct.unpack(">i", struct.pack(">HH", *words))[0]


def double_of(words):
    return struct.unpack(">d", struct.pack(">HHHH", *words))[0]


def modbus_client(port, timeout=5):
    """A connected pymodbus TCP client toward 127.0.0.1:port (pymodbus is
    imported only here: Debian's python3 has it, other interpreters may not)."""
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=timeout)
    if not client.connect():
        raise RuntimeError("no Modbus connection to port %d" % port)
    return client
