#!/usr/bin/env python3
"""The HTTP server under a mix of the known memory and time attacks.

Usage: http_attack_bench.py [BUILD_DIR] [--seconds S] [--connections N,N...]
                            [--attack mix|fields|churn[,...]] [--realtime P]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon and tools/ravix_controller_sim; build them with
  cmake --build build-release --target fieldbus_daemon ravix_controller_sim

On loopback, with the controller simulator streaming at 500 Hz (so the trace
fills) and every input register occupied under a 256-byte owner name of
"<x>&" (escaped to 3.25 times its size in every owner listing): for each
count N of attacking connections (default 0, for the ordinary calls' own
latency on this machine, 200 and 2000), for S seconds
(default 10), N connections at once, reopened when the daemon closes them,
for each attack asked for (default mix):
mix:
  - 40% pipeline requests and never read: the read methods one by one
    (getRegisterImage, getOccupyRelationship, getBridgeStatus, getTrace, ...),
    a multicall of 64 x getTrace(0, [6 registers], 2500), a multicall of
    64 x getOccupyRelationship and GET of the page's files;
  - 20% pipeline the same and read 200 bytes a second;
  - 10% send a header one byte a second, 10% a body one byte a second, 20%
    stay idle.
fields: each sends a 7.6 KB header of 950 tiny fields and a Content-Length,
  but no body.
churn: each connects, sends a call (getRegisterImage) and resets the
  connection (RST) as soon as the call is sent, over and over.
Meanwhile, from another process and another address (127.0.0.2; the
attackers come from 127.0.0.1), an ordinary call on a new connection every
100 ms, "getOutputIntData" and the status page's "getBridgeStatus" in turn,
and the daemon's resident memory every 100 ms.
Printed per N: resident memory idle, peak and 3 s after the attackers closed;
the ordinary calls' median, 99th percentile and slowest; calls that failed.
Targets: peak <= 64 MB, slowest <= 100 ms, back within 2 MB of idle.

The attacker raises its own descriptor limit to the hard one (2,000
connections need more than 1,024). Every process started here is stopped by
its own PID.
"""

import argparse
import errno
import multiprocessing
import os
import random
import resource
import selectors
import socket
import statistics
import struct
import sys
import time
import urllib.request
import xmlrpc.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import BODY, read_to_close, rpc_url, start_daemon, stop_each, wait_serving  # noqa: E402
from e2e_support import rss_kib, start_simulator  # noqa: E402

OWNER = "<x>&" * 64  # 256 bytes


def call_body(method, params_xml=""):
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params>%s</params></methodCall>'
            % (method, params_xml))


def multicall_body(method, params_xml, count=64):
    one = ("<value><struct><member><name>methodName</name><value><string>%s</string></value></member>"
           "<member><name>params</name><value><array><data>%s</data></array></value></member></struct></value>"
           % (method, params_xml))
    return call_body("system.multicall", "<param><value><array><data>%s</data></array></value></param>"
                     % (one * count))


# getTrace(0, [6 registers], 2500) as a multicall's params.
TRACE_PARAMS = ("<value><int>0</int></value><value><array><data>%s</data></array></value>"
                "<value><int>2500</int></value>"
                % "".join("<value><string>out.double.%d</string></value>" % i for i in range(6)))


def post(body):
    return ("POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s"
            % (len(body), body)).encode()


def get(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


def requests():
    """The pipelined requests, one list per kind of attacker."""
    reads = [call_body(m) for m in ("getRegisterImage", "getOccupyRelationship", "getBridgeStatus",
                                    "isConnectController", "isInputInUse")]
    reads.append(call_body("getOutputDoubleData", "<param><value><int>3</int></value></param>"))
    registers = "".join("<value><string>out.double.%d</string></value>" % i for i in range(6))
    reads.append(call_body("getTrace", "<param><value><int>0</int></value></param><param><value><array><data>%s"
                           "</data></array></value></param><param><value><int>2500</int></value></param>"
                           % registers))
    kinds = [b"".join(post(b) for b in reads),
             post(multicall_body("getTrace", TRACE_PARAMS)),
             post(multicall_body("getOccupyRelationship", "")),
             get("/app.js") + get("/") + get("/app.css") + get("/rpc.js") + get("/tables.js") + get("/trace.js")]
    return [k * max(1, 65536 // len(k)) for k in kinds]


FIELDS_HEADER = (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n"
                 + b"xx: yy\r\n" * 950 + b"\r\n")


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def churner(port, count, seconds, ready):
    """Up to `count` connections at once, each sending a call and resetting
    the connection as soon as it is sent, for `seconds`."""
    raise_descriptor_limit()
    request = post(call_body("getRegisterImage"))
    linger = struct.pack("ii", 1, 0)  # close() sends RST
    sel = selectors.DefaultSelector()
    ready.set()
    end = time.monotonic() + seconds
    opened = 0

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return False
        sel.register(s, selectors.EVENT_WRITE)
        return True

    while time.monotonic() < end:
        while len(sel.get_map()) < count and open_one():
            opened += 1
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                s.send(request)
            except OSError:
                pass
            sel.unregister(s)
            s.close()
    for key in list(sel.get_map().values()):
        sel.unregister(key.fileobj)
        key.fileobj.close()
    print("  churn: %d connections in %.0f s" % (opened, seconds), flush=True)


def attacker(port, count, seconds, ready, kind="mix"):
    """Runs the attacking connections for `seconds`, then closes them."""
    if kind == "churn":
        churner(port, count, seconds, ready)
        return
    raise_descriptor_limit()
    blobs = [FIELDS_HEADER] if kind == "fields" else requests()
    sel = selectors.DefaultSelector()
    conns = {}

    def role_of(i):
        if kind == "fields":
            return "deaf"
        r = i % 10
        return ("deaf" if r < 4 else "slow-reader" if r < 6 else "slow-header" if r == 6 else
                "slow-body" if r == 7 else "idle")

    def open_one(i):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        c = {"sock": s, "role": role_of(i), "blob": blobs[i % len(blobs)], "sent": 0, "index": i}
        if c["role"] == "slow-header":
            c["blob"] = b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000
        elif c["role"] == "slow-body":
            c["blob"] = (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                         b"Content-Length: 60000\r\n\r\n" + b"x" * 60000)
        conns[i] = c
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)

    def close_one(c):
        try:
            sel.unregister(c["sock"])
        except (KeyError, ValueError):
            pass
        c["sock"].close()
        conns.pop(c["index"], None)

    for i in range(count):
        open_one(i)
    ready.set()
    end = time.monotonic() + seconds
    last_tick = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        tick = now - last_tick >= 1.0
        if tick:
            last_tick = now
        for key, events in sel.select(timeout=0.05):
            c = key.data
            s = c["sock"]
            try:
                if events & selectors.EVENT_WRITE and c["role"] in ("deaf", "slow-reader"):
                    blob = c["blob"]
                    n = s.send(blob[c["sent"] % len(blob):] or blob)
                    c["sent"] += n
                if events & selectors.EVENT_READ:
                    if c["role"] == "slow-reader":
                        pass  # read on the tick below
                    elif c["role"] != "deaf":
                        if not s.recv(4096):
                            raise ConnectionResetError()
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                i = c["index"]
                close_one(c)
                open_one(i)
                continue
            # Roles that do not pipeline: stop watching for writability.
            if c["role"] in ("slow-header", "slow-body", "idle") and not c.get("quiet"):
                c["quiet"] = True
                sel.modify(s, selectors.EVENT_READ, c)
        if tick:
            for c in list(conns.values()):
                s = c["sock"]
                try:
                    if c["role"] == "slow-reader":
                        data = s.recv(200)
                        if not data:
                            raise ConnectionResetError()
                    elif c["role"] in ("slow-header", "slow-body"):
                        s.send(c["blob"][c["sent"]:c["sent"] + 1])
                        c["sent"] += 1
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    i = c["index"]
                    close_one(c)
                    open_one(i)
    for c in list(conns.values()):
        close_one(c)


STATUS_BODY = call_body("getBridgeStatus")


def ordinary_call(port, body=BODY):
    request = post(body).replace(b"\r\nContent-Type", b"\r\nConnection: close\r\nContent-Type", 1)
    start = time.monotonic()
    # From another loopback address: another client than the attacker.
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.2", 0)) as s:
        connected = time.monotonic()
        s.sendall(request)
        data = read_to_close(s)
    if b" 200 " not in data.split(b"\r\n", 1)[0] or b"faultCode" in data:
        raise RuntimeError("unexpected answer: %r" % data[:200])
    return time.monotonic() - start, connected - start


def measure(port, pid, seconds, stop_when):
    """Ordinary calls and resident memory every 100 ms for `seconds`:
    (latencies, slowest connect, failures, peak KiB)."""
    latencies, connect, failures, peak = [], 0, 0, 0
    begin = time.monotonic()
    end = begin + seconds
    calls = 0
    while time.monotonic() < end and not stop_when():
        calls += 1
        try:
            total, connecting = ordinary_call(port, BODY if calls % 2 else STATUS_BODY)
            latencies.append(total)
            connect = max(connect, connecting)
            if total > 0.1 and os.environ.get("ATTACK_VERBOSE"):
                print("  slow call at %.1f s: %.0f ms" % (time.monotonic() - begin, total * 1e3), flush=True)
        except (OSError, RuntimeError) as e:
            failures += 1
            if os.environ.get("ATTACK_VERBOSE"):
                print("  failed call at %.1f s: %s" % (time.monotonic() - begin, e), flush=True)
        peak = max(peak, rss_kib(pid))
        time.sleep(0.1)
    return latencies, connect, failures, peak


def print_largest_mappings(pid, count=6):
    """The mappings of `pid` holding the most resident memory, and how much
    of it is locked."""
    mappings, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and not fields[0].endswith(":"):
                current = {"name": fields[5] if len(fields) > 5 else "[anon]", "rss": 0, "locked": 0}
                mappings.append(current)
            elif fields[0] == "Rss:":
                current["rss"] = int(fields[1])
            elif fields[0] == "Locked:":
                current["locked"] = int(fields[1])
    for m in sorted(mappings, key=lambda m: -m["rss"])[:count]:
        print("    %-40s %8d KiB resident, %8d KiB locked" % (m["name"][-40:], m["rss"], m["locked"]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build-release"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--connections", default="0,200,2000")
    parser.add_argument("--attack", default="mix", help="mix, fields, churn, or several, comma-separated")
    parser.add_argument("--realtime", type=int, default=0,
                        help="run the daemon with --realtime P (its memory locked)")
    args = parser.parse_args()
    daemon_path = os.path.join(args.build, "daemon", "fieldbus_daemon")
    sim_path = os.path.join(args.build, "tools", "ravix_controller_sim")
    daemon = sim = None
    try:
        sim, sim_port = start_simulator(sim_path, "--rate", "500")
        extra = ("--realtime", str(args.realtime)) if args.realtime else ()
        daemon, port = start_daemon(daemon_path, sim_port, *extra)
        wait_serving(rpc_url(port))
        rpc = xmlrpc.client.ServerProxy(rpc_url(port))
        rpc.setExternIORange(0, 127, 0, 47, 0, 47)
        for kind, n in ((0, 128), (1, 48), (2, 48)):
            for i in range(n):
                rpc.occupyInput(OWNER, kind, i)
        time.sleep(3)  # the trace fills
        for kind, count in ((k, int(c)) for k in args.attack.split(",") for c in args.connections.split(",")):
            time.sleep(3)
            idle = rss_kib(daemon.pid)
            ready = multiprocessing.Event()
            attack = multiprocessing.Process(target=attacker, args=(port, count, args.seconds, ready, kind))
            attack.start()
            ready.wait(60)
            latencies, connect, failures, peak = measure(port, daemon.pid, args.seconds + 30,
                                                lambda: not attack.is_alive())
            attack.join()
            time.sleep(3)
            after = rss_kib(daemon.pid)
            time.sleep(5)
            later = rss_kib(daemon.pid)
            if os.environ.get("ATTACK_SMAPS"):
                print_largest_mappings(daemon.pid)
                metrics = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port).read().decode()
                print("    " + "; ".join(l for l in metrics.splitlines() if l.startswith("fieldbus_http_conn")
                                         or l.startswith("fieldbus_requests_refused")), flush=True)
            latencies.sort()
            p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] if latencies else float("nan")
            print("%-6s %5d attackers %4.0f s: resident idle %6.1f MB, peak %6.1f MB, 3 s after %6.1f MB "
                  "(%+.1f MB), 8 s after %+.1f MB; ordinary calls: %d, median %.1f ms, p99 %.1f ms, slowest %.1f ms (its connect at most %.1f ms), %d failed"
                  % (kind, count, args.seconds, idle / 1024, peak / 1024, after / 1024, (after - idle) / 1024, (later - idle) / 1024,
                     len(latencies), statistics.median(latencies) * 1e3 if latencies else float("nan"),
                     p99 * 1e3, latencies[-1] * 1e3 if latencies else float("nan"), connect * 1e3, failures), flush=True)
    finally:
        stop_each([daemon, sim])


if __name__ == "__main__":
    main()
