#!/usr/bin/python3
"""EtherNet/IP with a scanner nobody here wrote: the npm package
st-ethernet-ip against the real daemon and simulator.

Usage: enip_netns_test.py FIELDBUS_DAEMON RAVIX_CONTROLLER_SIM NPM_DIR

Scanner and adapter both use UDP port 2222, so they run in two network
namespaces of this test's own, joined by a veth pair with private addresses;
nothing is added to the machine's own namespace. The daemon and the
simulator run in the first, the scanner (enip_st_client.js under node) in
the second. Every frame on the daemon's side is captured with tshark and
decoded again afterwards; no frame may be marked malformed. The package is
installed from the npm registry into NPM_DIR (in the build folder) when it is
not there yet. Needs root (ip netns); skips otherwise, and when node, npm,
tshark or the registry cannot be had.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import Child, port_of  # noqa: E402
from python_client_test import input_fields  # noqa: E402

DAEMON = SIM = NPM_DIR = None
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "st-ethernet-ip@2.7.5"
SKIP = 77

TAG = "%x" % (os.getpid() & 0xFFFF)
NS_ADAPTER = "fbd-enip-a-" + TAG
NS_SCANNER = "fbd-enip-s-" + TAG
VETH_ADAPTER = "fbea" + TAG
VETH_SCANNER = "fbes" + TAG
ADAPTER_ADDRESS = "10.227.27.1"
SCANNER_ADDRESS = "10.227.27.2"


def run(*argv, check=True):
    return subprocess.run(list(argv), check=check, capture_output=True, text=True, timeout=60)


def in_ns(ns, *argv):
    return ["ip", "netns", "exec", ns] + list(argv)


# npm's own defaults retry an unreachable registry for minutes; these bound
# it, so that a machine without the registry skips within seconds.
NPM_LIMITS = ["--fetch-retries=0", "--fetch-timeout=5000"]
REGISTRY_WAIT = 20
INSTALL_WAIT = 180


def npm(args, wait):
    """npm with `args`; None when it did not end within `wait` seconds."""
    try:
        return subprocess.run(["npm"] + args, capture_output=True, text=True, timeout=wait)
    except subprocess.TimeoutExpired:
        return None


def install_package():
    """The package in NPM_DIR/node_modules, installed now if missing; False when
    it cannot be had. The registry is asked first with a short deadline."""
    if os.path.isdir(os.path.join(NPM_DIR, "node_modules", "st-ethernet-ip")):
        return True
    ping = npm(["ping"] + NPM_LIMITS, REGISTRY_WAIT)
    if ping is None or ping.returncode != 0:
        print("npm ping: %s" % ("no answer within %d s" % REGISTRY_WAIT if ping is None
                                 else (ping.stdout + ping.stderr).strip()[-500:]))
        return False
    os.makedirs(NPM_DIR, exist_ok=True)
    done = npm(["install", "--no-audit", "--no-fund", "--fetch-retries=1", "--fetch-timeout=30000",
                "--prefix", NPM_DIR, PACKAGE], INSTALL_WAIT)
    if done is None:
        print("npm install: not done within %d s" % INSTALL_WAIT)
        return False
    if done.returncode != 0:
        print(done.stdout + done.stderr)
    return done.returncode == 0


class StEthernetIpThroughTheDaemon(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="enip-netns-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        for ns in (NS_ADAPTER, NS_SCANNER):
            run("ip", "netns", "add", ns)
            self.addCleanup(run, "ip", "netns", "delete", ns, check=False)
        # Created inside the adapter's namespace, so that no end of the pair is
        # ever in the machine's own.
        run(*in_ns(NS_ADAPTER, "ip", "link", "add", VETH_ADAPTER, "type", "veth", "peer", "name", VETH_SCANNER))
        run(*in_ns(NS_ADAPTER, "ip", "link", "set", VETH_SCANNER, "netns", NS_SCANNER))
        for ns, dev, address in ((NS_ADAPTER, VETH_ADAPTER, ADAPTER_ADDRESS),
                                 (NS_SCANNER, VETH_SCANNER, SCANNER_ADDRESS)):
            run(*in_ns(ns, "ip", "addr", "add", address + "/24", "dev", dev))
            run(*in_ns(ns, "ip", "link", "set", dev, "up"))
            run(*in_ns(ns, "ip", "link", "set", "lo", "up"))

    def _start(self, argv, on_line=None):
        child = Child(argv, on_line)
        self.addCleanup(child.stop)
        return child

    def rpc(self, method, *args):
        """An XML-RPC call to the daemon inside its namespace."""
        code = ("import json, sys, xmlrpc.client\n"
                "p = xmlrpc.client.ServerProxy('http://127.0.0.1:%d/RPC2')\n"
                "print(json.dumps(getattr(p, sys.argv[1])(*json.loads(sys.argv[2]))))\n" % self.rpc_port)
        out = run(*in_ns(NS_ADAPTER, sys.executable, "-c", code, method, json.dumps(args)))
        return json.loads(out.stdout)

    def test_the_npm_scanner_exchanges_assemblies_and_every_frame_decodes(self):
        pcap = os.path.join(self.tmp, "enip.pcapng")
        capture = self._start(in_ns(NS_ADAPTER, "tshark", "-i", VETH_ADAPTER, "-w", pcap, "-q"))
        self.assertIsNotNone(capture.wait_line(lambda l: "Capturing on" in l), capture.output())

        sim = self._start(in_ns(NS_ADAPTER, SIM, "--address", "127.0.0.1", "--port", "0", "--print-inputs"))
        listening = sim.wait_line(lambda l: l.startswith("listening on"))
        self.assertIsNotNone(listening, sim.output())
        daemon = self._start(in_ns(NS_ADAPTER, DAEMON, "--controller", "127.0.0.1:%d" % port_of(listening),
                                   "--listen", "127.0.0.1:0", "--enip", ADAPTER_ADDRESS))
        rpc_line = daemon.wait_line(lambda l: "XML-RPC and status page listening on " in l)
        enip_line = daemon.wait_line(lambda l: "EtherNet/IP adapter listening on " in l)
        self.assertIsNotNone(enip_line, daemon.output())
        self.assertIn("%s:44818" % ADAPTER_ADDRESS, enip_line)
        self.assertIn("UDP port 2222", enip_line)
        self.rpc_port = port_of(rpc_line.split("listening on ", 1)[1])
        self.assertIs(self.rpc("setExternIORange", 0, 127, 0, 47, 0, 47), True)
        self.assertIsNotNone(sim.wait_line(lambda l: l == "started"), sim.output())
        sim.command("set output_int_register3 4321")
        sim.command("set output_bit_registers0_to_31 16")

        client = self._start(in_ns(NS_SCANNER, "node", os.path.join(HERE, "enip_st_client.js"),
                                   os.path.join(NPM_DIR, "node_modules"), ADAPTER_ADDRESS, SCANNER_ADDRESS,
                                   "4321"))
        # The scanner reports "connected" at its once-a-second check once T->O
        # data is flowing; on a loaded machine (sanitizers) that may take a few.
        for expected in ("identity fieldbus_daemon", "assembly100 size 208", "unknown class status 5",
                         "unknown service status 8", "connected", "input int3 4321 bit4 true"):
            line = client.wait_line(lambda l: l.startswith(expected) or l.startswith("FAIL"), timeout=40)
            self.assertEqual(line, expected, client.output())
        line = sim.wait_line(lambda l: (input_fields(l) or {}).get("input_int_register5") == "4242"
                             and (input_fields(l) or {}).get("input_bit_registers0_to_31") == str(1 << 17),
                             timeout=30)
        self.assertIsNotNone(line, sim.output()[-3000:])
        owners = self.rpc("getOccupyRelationship")
        self.assertIn({"type": 1, "index": 5, "owner": "enip"}, owners)

        client.proc.stdin.write("close\n")
        client.proc.stdin.flush()
        self.assertEqual(client.wait_line(lambda l: l in ("closed",) or l.startswith("FAIL")), "closed",
                         client.output())
        self.assertEqual(client.proc.wait(10), 0, client.output())
        self.assertEqual(self.rpc("getOccupyRelationship"), [])
        status = self.rpc("getBridgeStatus")["enip"]
        self.assertEqual(status["connectionsOpened"], 1)
        self.assertEqual(status["connectionsClosed"], 1)
        self.assertGreater(status["packetsApplied"], 0)
        self.assertGreater(status["packetsSent"], 0)

        capture.stop()
        decoded = run("tshark", "-r", pcap, "-T", "fields", "-e", "frame.number", "-e", "_ws.col.Protocol",
                      "-e", "_ws.col.Info")
        frames = decoded.stdout.splitlines()
        malformed = run("tshark", "-r", pcap, "-Y", "_ws.malformed || _ws.expert.severity >= error")
        self.assertEqual(malformed.stdout.strip(), "", "\n".join(frames[:80]))
        protocols = {f.split("\t")[1] for f in frames if "\t" in f}
        self.assertTrue({"ENIP", "CIP", "CIP CM"} <= protocols, protocols)
        io = run("tshark", "-r", pcap, "-Y", "udp.port == 2222 && enip", "-T", "fields", "-e", "frame.number")
        self.assertGreater(len(io.stdout.split()), 10, "\n".join(frames[:80]))


def main():
    global DAEMON, SIM, NPM_DIR
    DAEMON, SIM, NPM_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        return SKIP
    for tool in ("ip", "node", "npm", "tshark"):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return SKIP
    if not install_package():
        print("skipped: %s could not be installed from the npm registry" % PACKAGE)
        return SKIP
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
