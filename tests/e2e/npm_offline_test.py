#!/usr/bin/python3
"""enip_netns_test.py on a machine that cannot reach the npm registry: it must
skip (exit status 77) within its registry wait instead of waiting on npm's
retries until ctest kills it, which would end test.sh before its sanitizer
stages.

Usage: npm_offline_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM

The registry is a loopback listener that takes connections and never
answers (a network that drops packets looks the same to npm), given to npm
through npm_config_registry; the package folder is empty, so the test must
ask the registry.
"""

import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77


def main():
    daemon, sim = sys.argv[1], sys.argv[2]
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    registry = "http://127.0.0.1:%d/" % silent.getsockname()[1]
    with tempfile.TemporaryDirectory(prefix="npm-offline-") as npm_dir:
        env = dict(os.environ, npm_config_registry=registry, npm_config_cache=os.path.join(npm_dir, "cache"))
        try:
            result = subprocess.run([sys.executable, os.path.join(HERE, "enip_netns_test.py"), daemon, sim,
                                     os.path.join(npm_dir, "npm")],
                                    capture_output=True, text=True, timeout=120, env=env)
        except subprocess.TimeoutExpired:
            print("FAIL: enip_netns_test.py still waited on the registry after 120 s")
            return 1
    print(result.stdout + result.stderr)
    if result.returncode != SKIP or "skipped: " not in result.stdout:
        print("FAIL: expected a skip (77), got %d" % result.returncode)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
