"""Helpers shared by the benchmark scripts in this folder: the daemon started
on a free loopback port, one fixed XML-RPC call, and wrk posting it."""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_support import LISTENING, Child, daemon_argv, port_of, stop_process  # noqa: E402

# The call every HTTP benchmark posts: "getOutputIntData"(3).
BODY = ('<?xml version="1.0"?><methodCall><methodName>getOutputIntData</methodName>'
        '<params><param><value><int>3</int></value></param></params></methodCall>')


def rpc_url(port):
    return "http://127.0.0.1:%d/RPC2" % port


def start_daemon(daemon, controller_port, *extra, prefix=(), on_line=None):
    """The daemon toward a loopback controller at controller_port, listening on
    a free loopback port that its log names: (child, port). `prefix` goes in
    front of its command line (taskset, ...)."""
    child = Child(list(prefix) + daemon_argv(daemon, controller_port, *extra), on_line)
    listening = child.wait_line(lambda l: l.startswith(LISTENING))
    if listening is None:
        child.stop()
        raise RuntimeError("daemon does not listen:\n" + child.output())
    return child, port_of(listening)


def stop_each(children):
    """Stops each child by its PID: a Child with its pipes, a bare Popen too;
    None (not started) is passed over."""
    for child in children:
        if isinstance(child, Child):
            child.stop()
        elif child is not None:
            stop_process(child)


def read_to_close(sock):
    """Everything the peer sends until it closes the connection."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def load_average():
    """The 1, 5 and 15 minute load averages as printed by /proc/loadavg."""
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """User plus system CPU time of a process so far, in seconds (clock ticks)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_serving(url, deadline=10.0):
    """Posts BODY to url until it answers with an integer; RuntimeError after
    `deadline` seconds or on any other answer."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            request = urllib.request.Request(url, BODY.encode(), {"Content-Type": "text/xml"})
            with urllib.request.urlopen(request, timeout=2) as answer:
                text = answer.read().decode()
                if "<i4>" not in text and "<int>" not in text:
                    raise RuntimeError("unexpected answer from %s: %s" % (url, text))
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("%s does not answer" % url)


def wrk_arguments(doc):
    """The command line of a wrk benchmark whose usage is `doc`: BUILD_DIR,
    --seconds, --rounds and --connections; the parser, for more options."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    parser.add_argument("build", nargs="?",
                        default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-release"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--connections", type=int, default=4)
    return parser


def wrk_script(folder):
    """Writes a wrk script posting BODY into `folder`; its path."""
    script = os.path.join(folder, "post.lua")
    with open(script, "w") as f:
        f.write('wrk.method = "POST"\nwrk.headers["Content-Type"] = "text/xml"\n')
        f.write("wrk.body = [[%s]]\n" % BODY)
    return script


def wrk(url, seconds, connections, script):
    """Calls a second wrk reached on url; RuntimeError if any call failed."""
    out = subprocess.run(["wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds, "-s", script, url],
                         capture_output=True, text=True, timeout=seconds + 30, check=True).stdout
    if "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk saw errors:\n" + out)
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))


def wrk_rounds(servers, args, script, width):
    """Once each of servers [(name, url, pid)] answers, prints the load average
    and runs wrk on each in turn, args.rounds rounds of args.seconds on
    args.connections connections, printing each round; per name the medians
    (calls a second, us CPU a call)."""
    for _, url, _ in servers:
        wait_serving(url)
    print("load average before: %s" % load_average())
    results = {name: ([], []) for name, _, _ in servers}
    for round_number in range(1, args.rounds + 1):
        for name, url, pid in servers:
            before = cpu_seconds(pid)
            rate = wrk(url, args.seconds, args.connections, script)
            per_call = (cpu_seconds(pid) - before) / (rate * args.seconds) * 1e6
            results[name][0].append(rate)
            results[name][1].append(per_call)
            print("round %d %-*s %8.0f calls/s  %5.1f us CPU a call" % (round_number, width, name, rate, per_call),
                  flush=True)
    return {name: (statistics.median(rates), statistics.median(cpu)) for name, (rates, cpu) in results.items()}
