#!/usr/bin/env python3
"""Calls a second of fieldbus_daemon's XML-RPC service against the library's
own default server (xmlrpc_reference_server), measured in the same run with
wrk and keep-alive clients.

Usage: xmlrpc_bench.py [BUILD_DIR] [--seconds S] [--rounds N] [--connections C]

BUILD_DIR (default: build-release next to this script's parent) holds
daemon/fieldbus_daemon and bench/xmlrpc_reference_server; build them with
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build build-release --target fieldbus_daemon xmlrpc_reference_server

Both servers answer the same call, "getOutputIntData"(3), posted by wrk over
C kept-alive connections for S seconds. The servers take turns, N rounds each;
it prints every round (calls a second, and the server's CPU time a call from
/proc/<pid>/stat, which clock ticks make coarse), the median of each and the
ratio of the calls a second (daemon divided by reference). The daemon runs
without a controller (its robot link keeps retrying in the background, as in
the field while the controller is down) and listens on a free loopback port.
Every process started here is stopped by its own PID.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import (load_average, rpc_url, start_daemon, stop_each,  # noqa: E402
                           wrk_arguments, wrk_rounds, wrk_script)
from e2e_support import free_port, refusing_port  # noqa: E402


def main():
    parser = wrk_arguments(__doc__)
    args = parser.parse_args()

    daemon_path = os.path.join(args.build, "daemon", "fieldbus_daemon")
    reference_path = os.path.join(args.build, "bench", "xmlrpc_reference_server")
    # No controller listens on this port as long as the socket stays open.
    controller, controller_port = refusing_port()
    port = free_port()
    daemon = reference = None
    with tempfile.TemporaryDirectory() as tmp:
        script = wrk_script(tmp)
        try:
            daemon, daemon_port = start_daemon(daemon_path, controller_port)
            reference = subprocess.Popen([reference_path, str(port)], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            servers = [("daemon", rpc_url(daemon_port), daemon.pid),
                       ("reference", rpc_url(port), reference.pid)]
            medians = wrk_rounds(servers, args, script, 9)
            for name, (rate, cpu) in medians.items():
                print("median    %-9s %8.0f calls/s  %5.1f us CPU a call" % (name, rate, cpu))
            print("ratio daemon/reference: %.2f (%d connections, %d s x %d rounds)"
                  % (medians["daemon"][0] / medians["reference"][0], args.connections, args.seconds, args.rounds))
            print("load average after: %s" % load_average())
        finally:
            stop_each([reference, daemon])
            controller.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
