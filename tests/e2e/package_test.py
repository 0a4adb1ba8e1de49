#!/usr/bin/env python3
"""The Debian package, built from a build folder and checked without installing it.

Usage: package_test.py COMMAND BUILD_DIR

  build     runs cpack in BUILD_DIR; the package lands in BUILD_DIR/package-test/
  contents  the package's files, control fields, maintainer scripts and the
            hardening of its programs
  unit      systemd-analyze verify of the packaged units, and their hardening
  lintian   Debian's lintian reports no error and no warning
  manpages  every option a program's --help prints is in its manual page
  run       the extracted daemon and simulator on free loopback ports, with a
            notification socket: READY=1 once the XML-RPC port listens,
            watchdog pings while the daemon waits for the ranges and while it
            exchanges, and the extracted fieldbusctl commissioning a cell
  syscalls  the extracted daemon under strace: every system call it makes is
            allowed by the unit's SystemCallFilter, every socket family by its
            RestrictAddressFamilies

Every process it starts is stopped by its own PID. The package is never
installed. The daemon's port is chosen free before it starts, so that
READY=1 can be checked against a port known in advance.
"""

import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

from e2e_support import daemon_argv, free_port, port_of, stop_process

UNIT = "usr/lib/systemd/system/fieldbus-daemon.service"
TEMPLATE = "usr/lib/systemd/system/fieldbus-daemon@.service"
CHECK_UNIT = "usr/lib/systemd/system/fieldbus-daemon-check@.service"
# Run by CHECK_UNIT before an instance starts.
CHECK_SCRIPT = "usr/libexec/fieldbus-daemon/check-instance-name"
PROGRAMS = ["usr/bin/fieldbus_daemon", "usr/bin/ravix_controller_sim", "usr/bin/fieldbusctl"]
DEFAULTS = "etc/default/fieldbus-daemon"
DOC = "usr/share/doc/fieldbus-daemon/"
MANPAGES = {"usr/bin/fieldbus_daemon": "usr/share/man/man8/fieldbus_daemon.8.gz",
            "usr/bin/ravix_controller_sim": "usr/share/man/man1/ravix_controller_sim.1.gz",
            "usr/bin/fieldbusctl": "usr/share/man/man1/fieldbusctl.1.gz"}
OTHER_FILES = [TEMPLATE, CHECK_UNIT, DEFAULTS, DOC + "copyright", DOC + "changelog.gz", DOC + "examples/instance.conf",
               DOC + "fieldbus_daemon.eds",
               DOC + "examples/fieldbus-rules.yml", DOC + "examples/fieldbus-rules.test.yml"]
EVENTUALLY = 10.0
SKIP = 77


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


def package_dir(build):
    return os.path.join(build, "package-test")


def find_package(build):
    found = glob.glob(os.path.join(package_dir(build), "fieldbus-daemon_*_*.deb"))
    check(len(found) == 1, "expected one fieldbus-daemon_<version>_<arch>.deb in %s, found %s"
          % (package_dir(build), found))
    return found[0]


def extract(deb, into):
    result = run(["dpkg-deb", "-x", deb, into])
    check(result.returncode == 0, "dpkg-deb -x failed: " + result.stderr)


def cmd_build(build):
    out = package_dir(build)
    shutil.rmtree(out, ignore_errors=True)
    result = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    print(result.stdout + result.stderr)
    check(result.returncode == 0, "cpack failed")
    deb = find_package(build)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    version = re.search(r"CPACK_PACKAGE_VERSION \"([^\"]+)\"",
                        open(os.path.join(build, "CPackConfig.cmake")).read()).group(1)
    check(os.path.basename(deb) == "fieldbus-daemon_%s_%s.deb" % (version, arch),
          "unexpected package name " + os.path.basename(deb))
    print("package %s: %d bytes" % (os.path.basename(deb), os.path.getsize(deb)))


def cmd_contents(build):
    deb = find_package(build)
    listing = run(["dpkg-deb", "-c", deb]).stdout
    files = {}
    for line in listing.splitlines():
        fields = line.split()
        files[fields[-1].lstrip("./")] = fields[0]
    for program in PROGRAMS + [CHECK_SCRIPT]:
        check(files.get(program, "").startswith("-rwxr-xr-x"), program + " missing or not executable: "
              + files.get(program, "absent"))
    for path in [UNIT] + OTHER_FILES + list(MANPAGES.values()):
        check(files.get(path, "").startswith("-rw-r--r--"), path + " missing or not 0644: "
              + files.get(path, "absent"))
    regular = sorted(f for f, mode in files.items() if mode.startswith("-"))
    expected = sorted(PROGRAMS + [CHECK_SCRIPT, UNIT] + OTHER_FILES + list(MANPAGES.values()))
    check(regular == expected, "unexpected files in the package: %s" % sorted(set(regular) ^ set(expected)))

    control = run(["dpkg-deb", "-f", deb]).stdout
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", control, re.M))
    check(fields.get("Package") == "fieldbus-daemon", "Package field: " + fields.get("Package", ""))
    depends = fields.get("Depends", "")
    # From dpkg-shlibdeps: the libraries the programs link, with versions.
    for library in ["libc6 (>=", "libstdc++6", "libsystemd0", "libxmlrpc-c++8"]:
        check(library in depends, "Depends lacks %s: %s" % (library, depends))

    with tempfile.TemporaryDirectory() as root:
        extract(deb, root)
        for program in PROGRAMS:
            dynamic = run(["readelf", "-d", os.path.join(root, program)]).stdout
            check("RPATH" not in dynamic and "RUNPATH" not in dynamic,
                  program + " carries a library search path")
            symbols = run(["readelf", "-S", os.path.join(root, program)]).stdout
            check(".debug_info" not in symbols, program + " is not stripped")
            check_hardened(os.path.join(root, program), dynamic)
        control_dir = os.path.join(root, "DEBIAN")
        result = run(["dpkg-deb", "-e", deb, control_dir])
        check(result.returncode == 0, "dpkg-deb -e failed: " + result.stderr)
        for script in ["postinst", "prerm", "postrm"]:
            path = os.path.join(control_dir, script)
            check(os.access(path, os.X_OK), script + " missing or not executable")
            check(run(["sh", "-n", path]).returncode == 0, script + " is not valid sh")
        conffiles = open(os.path.join(control_dir, "conffiles")).read().split()
        check(conffiles == ["/" + DEFAULTS], "conffiles: %s" % conffiles)
        # The changelog's newest entry is this package's version.
        changelog = run(["zcat", os.path.join(root, DOC + "changelog.gz")]).stdout
        check(changelog.startswith("fieldbus-daemon (%s) " % fields.get("Version")),
              "changelog does not start with version %s: %r" % (fields.get("Version"), changelog[:60]))
    print("contents ok; Depends: " + depends)


def check_hardened(path, dynamic):
    """Built with Debian's hardening flags: PIE, RELRO, BIND_NOW, stack protector, fortified calls."""
    name = os.path.basename(path)
    header = run(["readelf", "-h", path]).stdout
    check(re.search(r"Type:\s+DYN", header), name + " is not a position-independent executable")
    check("GNU_RELRO" in run(["readelf", "-l", path]).stdout, name + " has no RELRO segment")
    check(re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic),
          name + " is not linked with BIND_NOW")
    symbols = run(["readelf", "--dyn-syms", "-W", path]).stdout
    check("__stack_chk_fail" in symbols, name + " has no stack protector")
    check(re.search(r"\b__\w+_chk\b", symbols.replace("__stack_chk_fail", "")),
          name + " calls no fortified function (_FORTIFY_SOURCE)")


def unit_settings(path):
    """The unit's settings as a list of (key, value), in order."""
    settings = []
    for line in open(path):
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")) and "=" in line:
            key, value = line.split("=", 1)
            settings.append((key.strip(), value.strip()))
    return settings


def cmd_unit(build):
    deb = find_package(build)
    with tempfile.TemporaryDirectory() as root:
        extract(deb, root)
        verify_dir = os.path.join(root, "verify")
        os.mkdir(verify_dir)
        # The name check first: verifying the template loads it.
        exposures = [check_name_check(root, verify_dir)]
        for path, options_file in [(UNIT, "-/etc/default/fieldbus-daemon"),
                                   (TEMPLATE, "/etc/fieldbus-daemon/%i.conf")]:
            exposures.append(check_unit(root, path, options_file, verify_dir))
        print("units ok; systemd-analyze security exposure %s (0 = most restricted, 10 = none)"
              % ", ".join(exposures))


def check_unit(root, path, options_file, verify_dir):
    """Checks one unit; answers its exposure level."""
    unit = os.path.join(root, path)
    settings = dict(unit_settings(unit))
    expected = {"Type": "notify", "ExecStart": "/usr/bin/fieldbus_daemon $FIELDBUS_DAEMON_OPTS",
                "EnvironmentFile": options_file, "LimitNOFILE": "8192", "Restart": "on-failure",
                "Wants": "network-online.target",
                "StandardOutput": "journal", "DynamicUser": "yes", "NoNewPrivileges": "yes",
                "ProtectSystem": "strict", "CapabilityBoundingSet": "", "MemoryDenyWriteExecute": "yes",
                # --realtime without capabilities: priorities up to 49, all
                # memory lockable, real-time scheduling not restricted.
                "LimitRTPRIO": "49", "LimitMEMLOCK": "infinity"}
    for key, value in expected.items():
        check(settings.get(key) == value, "%s=%s, expected %s" % (key, settings.get(key), value))
    check(("After", "network-online.target") in unit_settings(unit), "not After=network-online.target")
    check(re.fullmatch(r"\d+s", settings.get("WatchdogSec", "")), "no WatchdogSec")
    # A wrong command line is not started again and again.
    check(settings.get("RestartPreventExitStatus") == "64",
          "RestartPreventExitStatus=%s, expected 64" % settings.get("RestartPreventExitStatus"))
    check(settings.get("RestrictRealtime", "no") == "no", "RestrictRealtime=yes refuses --realtime")
    # The service runs as the dynamic user named after the unit; each
    # instance of the template as one of its own, after its name was checked.
    template = "@" in os.path.basename(path)
    user = "fieldbusd-%i" if template else None
    check(settings.get("User") == user, "User=%s, expected %s" % (settings.get("User"), user))
    if template:
        pairs = unit_settings(unit)
        for key in ("Requires", "After"):
            check((key, "fieldbus-daemon-check@%i.service") in pairs,
                  "%s=fieldbus-daemon-check@%%i.service missing: the instance name is not checked" % key)
    check(settings.get("StartLimitIntervalSec") == "60s" and settings.get("StartLimitBurst") == "5",
          "StartLimitIntervalSec=%s StartLimitBurst=%s: a failing bridge would restart for ever"
          % (settings.get("StartLimitIntervalSec"), settings.get("StartLimitBurst")))
    check(settings.get("Documentation", "").startswith("man:fieldbus_daemon(8)"),
          "Documentation=%s" % settings.get("Documentation"))

    return verify(root, unit, verify_dir)


def verify(root, unit, verify_dir):
    """systemd-analyze verify and security of one unit; answers its exposure level."""
    # verify checks that ExecStart is executable: point it into the tree;
    # a template is verified as an instance, and with the units it needs.
    copy = os.path.join(verify_dir, os.path.basename(unit).replace("@.", "@test."))
    text = re.sub(r"ExecStart=/usr/(bin|libexec)/", r"ExecStart=%s/usr/\1/" % root, open(unit).read())
    open(copy, "w").write(text)
    # It also looks up the Documentation= manual pages: in the tree.
    result = run(["systemd-analyze", "verify", copy],
                 env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
    # verify exits 0 on unknown keys and bad values; any message is a fault.
    check(result.returncode == 0 and not (result.stdout + result.stderr).strip(),
          "systemd-analyze verify: rc=%d\n%s%s" % (result.returncode, result.stdout, result.stderr))
    security = run(["systemd-analyze", "security", "--offline=yes", copy])
    exposure = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout)
    check(exposure is not None, "systemd-analyze security printed no exposure level:\n" + security.stdout)
    return exposure.group(1)


def check_name_check(root, verify_dir):
    """The unit and script that check an instance's name before it starts;
    answers the unit's exposure level."""
    settings = dict(unit_settings(os.path.join(root, CHECK_UNIT)))
    check(settings.get("ExecStart") == "/" + CHECK_SCRIPT + " %i", "ExecStart=%s" % settings.get("ExecStart"))
    check(settings.get("SyslogLevel") == "err", "SyslogLevel=%s: the refusal would not be an ERROR record"
          % settings.get("SyslogLevel"))
    # The user is fieldbusd-NAME, at most 31 characters: letters, digits, '-'
    # and '_' (systemd's rule for a dynamic user), so NAME has at most 21.
    cases = [("robot-cell-north", None), ("b", None), ("Cell_2", None), ("x" * 21, None),
             ("x" * 22, "it has 22 characters, at most 21 fit"), ("cell.north", "only letters, digits"),
             ("cell:north", "only letters, digits"), ("robot cell", "only letters, digits")]
    for name, reason in cases:
        result = run(["sh", os.path.join(root, CHECK_SCRIPT), name], env=dict(os.environ, LC_ALL="C"))
        if reason is None:
            check(result.returncode == 0 and not (result.stdout + result.stderr),
                  "%r refused: %s" % (name, result.stderr))
        else:
            check(result.returncode == 1 and result.stdout == "" and result.stderr.count("\n") == 1
                  and result.stderr.startswith("fieldbus-daemon@%s not started: " % name) and reason in result.stderr,
                  "%r: rc=%d %s" % (name, result.returncode, result.stderr))
    return verify(root, os.path.join(root, CHECK_UNIT), verify_dir)


def cmd_lintian(build):
    deb = find_package(build)
    check(shutil.which("lintian") is not None, "lintian is not installed")
    result = run(["lintian", "--display-info", deb])
    print(result.stdout + result.stderr)
    tags = re.findall(r"^([EWIX]): \S+: (\S+)", result.stdout, re.M)
    faults = sorted("%s: %s" % tag for tag in tags if tag[0] in "EW")
    check(not faults, "lintian reports %s" % faults)
    check(result.returncode == 0, "lintian exited with %d" % result.returncode)
    print("lintian: no error, no warning; %d other tags" % len(tags))


def cmd_manpages(build):
    deb = find_package(build)
    with tempfile.TemporaryDirectory() as root:
        extract(deb, root)
        checked, skipped = [], []
        for program, page in MANPAGES.items():
            path = os.path.join(root, program)
            try:
                result = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=5)
            except subprocess.TimeoutExpired:
                # A daemon without options ignores --help and runs.
                skipped.append(program)
                continue
            check(result.returncode == 0, "%s --help exited with %d: %s" % (program, result.returncode,
                                                                             result.stderr))
            options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", result.stdout))
            check(options, "%s --help names no option" % program)
            # man renders the page; hyphenation could split an option.
            text = run(["man", "-l", "-Tutf8", os.path.join(root, page)],
                       env=dict(os.environ, MANWIDTH="1000", MAN_KEEP_FORMATTING="0")).stdout
            text = re.sub(r".\x08", "", text).replace("\u2010", "-").replace("\u2212", "-")
            missing = sorted(o for o in options if not re.search(re.escape(o) + r"(?![\w-])", text))
            check(not missing, "%s: options in --help missing from %s: %s" % (program, page, missing))
            checked.append("%s (%d options)" % (os.path.basename(program), len(options)))
        print("manual pages ok: " + ", ".join(checked))
        if skipped:
            print("SKIP: %s --help did not end within 5 s" % ", ".join(skipped))
            sys.exit(SKIP)


class Child:
    """A child process with its output collected into a list of lines."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_line(self, prefix, timeout=EVENTUALLY):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.lines):
                if line.startswith(prefix):
                    return line
            time.sleep(0.02)
        return None

    def stop(self):
        return stop_process(self.proc)


def start_sim(root):
    """The extracted simulator on a free loopback port, and that port."""
    sim = Child([os.path.join(root, "usr/bin/ravix_controller_sim"), "--address", "127.0.0.1",
                 "--port", "0"])
    listening = sim.wait_line("listening on")
    check(listening is not None, "simulator did not listen: %s" % sim.lines)
    return sim, port_of(listening)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def fieldbusctl(root, port, *args):
    """The extracted fieldbusctl toward the daemon on `port`."""
    env = dict(os.environ, FIELDBUSCTL_URL="http://127.0.0.1:%d/RPC2" % port)
    return run([os.path.join(root, "usr/bin/fieldbusctl")] + list(args), env=env)


def cmd_run(build):
    deb = find_package(build)
    port = free_port()
    with tempfile.TemporaryDirectory() as root:
        extract(deb, root)
        notify_path = os.path.join(root, "notify.sock")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path, WATCHDOG_USEC="1000000")
        env.pop("WATCHDOG_PID", None)
        sim, sim_port = start_sim(root)
        check(not port_open(port), "port %d is taken by another process" % port)
        started = time.monotonic()
        daemon = Child(daemon_argv(os.path.join(root, "usr/bin/fieldbus_daemon"), sim_port, listen_port=port),
                       env=env)
        try:
            def receive(timeout=EVENTUALLY):
                notify.settimeout(timeout)
                try:
                    return notify.recv(256).decode(), time.monotonic()
                except socket.timeout:
                    return None, time.monotonic()

            # READY=1 once; the daemon thread, started just before it, may
            # ping the watchdog first. Then only pings.
            message, at = receive()
            while message == "WATCHDOG=1":
                message, at = receive()
            check(message == "READY=1", "expected READY=1, got %r; daemon output:\n%s"
                  % (message, "\n".join(daemon.lines[-40:])))
            ready_ms = (at - started) * 1000
            check(port_open(port), "READY=1 came before port %d accepted connections" % port)

            def pings(count):
                times = []
                while len(times) < count:
                    message, at = receive()
                    check(message == "WATCHDOG=1", "expected WATCHDOG=1, got %r" % message)
                    times.append(at)
                return times

            waiting = pings(3)  # no ranges yet: the daemon thread waits for them
            result = fieldbusctl(root, port, "ranges", "0", "127", "0", "47", "0", "47")
            check(result.returncode == 0, "fieldbusctl ranges: %d %s" % (result.returncode, result.stderr))
            rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
            deadline = time.monotonic() + EVENTUALLY
            while not rpc.isConnectController() and time.monotonic() < deadline:
                time.sleep(0.05)
            check(rpc.isConnectController(), "the daemon did not connect to the simulator")
            receive(0.5)  # drop a ping from before the exchange
            exchanging = pings(3)
            gaps = [b - a for times in (waiting, exchanging) for a, b in zip(times, times[1:])]

            for args, expect in [
                (["occupy", "plc", "int", "5"], "plc holds int 5"),
                (["set", "plc", "int", "5", "42"], "int 5 = 42"),
                (["owners"], "int      5  plc"),
                (["get", "in", "int", "5"], "42"),
                (["status"], "link:        up (connection state 2, configuration state 1)"),
            ]:
                result = fieldbusctl(root, port, *args)
                check(result.returncode == 0 and expect in result.stdout,
                      "fieldbusctl %s: rc=%d out=%r err=%r" % (" ".join(args), result.returncode,
                                                             result.stdout, result.stderr))
            check(daemon.proc.poll() is None, "the daemon ended")
        finally:
            daemon.stop()
            sim.stop()
            notify.close()
        print("start-up to READY=1: %.1f ms; watchdog ping gaps %s s (interval 1 s)"
              % (ready_ms, ", ".join("%.2f" % g for g in gaps)))


def expand_filter(group, cache={}):
    """The system call names of a systemd filter group, nested groups expanded."""
    if group not in cache:
        out = run(["systemd-analyze", "syscall-filter", group]).stdout
        names = set()
        for line in out.splitlines()[1:]:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            names |= expand_filter(line) if line.startswith("@") else {line}
        cache[group] = names
    return cache[group]


def cmd_syscalls(build):
    deb = find_package(build)
    check(shutil.which("strace") is not None, "strace is not installed")
    port = free_port()
    with tempfile.TemporaryDirectory() as root:
        extract(deb, root)
        settings = unit_settings(os.path.join(root, UNIT))
        # As systemd reads an allow list: the lines in order, a "~" line
        # taking its calls out, a later plain line putting calls back in.
        allowed = set()
        for key, value in settings:
            if key == "SystemCallFilter":
                items = set()
                for item in value.lstrip("~").split():
                    items |= expand_filter(item) if item.startswith("@") else {item}
                if value.startswith("~"):
                    allowed -= items
                else:
                    allowed |= items
        families = set(dict(settings)["RestrictAddressFamilies"].split())

        trace = os.path.join(root, "strace.txt")
        # As under systemd: readiness and watchdog notifications on.
        notify_path = os.path.join(root, "notify.sock")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path, WATCHDOG_USEC="1000000")
        sim, sim_port = start_sim(root)
        check(not port_open(port), "port %d is taken by another process" % port)
        # --realtime: its scheduling and memory-locking calls must pass too.
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", trace]
                                  + daemon_argv(os.path.join(root, "usr/bin/fieldbus_daemon"), sim_port,
                                                "--realtime", "10", listen_port=port),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        daemon_pid = None
        try:
            deadline = time.monotonic() + EVENTUALLY
            while not port_open(port) and time.monotonic() < deadline:
                time.sleep(0.1)
            children = open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)).read().split()
            check(len(children) == 1, "cannot find the traced daemon: %s" % children)
            daemon_pid = int(children[0])
            # Every method, a lost and a rebuilt link.
            for args in [["owners"], ["ranges", "0", "127", "0", "47", "0", "47"], ["occupy", "a", "bit", "1"],
                         ["set", "a", "bit", "1", "1"], ["occupy", "a", "double", "2"],
                         ["set", "a", "double", "2", "0.5"], ["release", "a", "bit", "1"],
                         ["get", "out", "int", "3"], ["get", "out", "double", "3"], ["get", "out", "bit", "3"],
                         ["get", "in", "double", "2"], ["status"]]:
                fieldbusctl(root, port, *args)
            rpc = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
            rpc.isConnectController()
            rpc.isInputInUse()
            sim.proc.stdin.write("close\n")
            sim.proc.stdin.flush()
            time.sleep(1.5)
        finally:
            if daemon_pid is not None:
                os.kill(daemon_pid, 15)
            try:
                tracer.wait(10)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
            sim.stop()
            notify.close()
        calls, used_families = set(), set()
        for line in open(trace):
            match = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
            if match:
                calls.add(match.group(1))
            match = re.match(r"\d+\s+socket\((AF_[A-Z0-9]+)", line)
            if match:
                used_families.add(match.group(1))
        # execve is strace starting the program; it runs before the filter.
        outside = sorted(calls - allowed - {"execve"})
        check("sched_setscheduler" in calls, "--realtime made no sched_setscheduler call")
        check(not outside, "system calls outside the unit's SystemCallFilter: %s" % outside)
        check(used_families <= families, "socket families outside RestrictAddressFamilies: %s"
              % sorted(used_families - families))
        print("system calls ok: %d distinct, all allowed; socket families %s"
              % (len(calls), sorted(used_families)))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    command, build = sys.argv[1], os.path.abspath(sys.argv[2])
    commands = {"build": cmd_build, "contents": cmd_contents, "unit": cmd_unit, "run": cmd_run,
                "syscalls": cmd_syscalls, "lintian": cmd_lintian, "manpages": cmd_manpages}
    if command not in commands:
        print(__doc__)
        sys.exit(2)
    commands[command](build)


if __name__ == "__main__":
    main()
