#!/usr/bin/env bash
# The package under a real systemd: builds it, boots a minimal Debian in a
# container (systemd-nspawn --boot --private-network) and checks there, as an
# administrator would, that the service installs, runs, is configured through
# /etc/default/fieldbus-daemon, reports a wrong option as one ERROR record and
# is not restarted for it, runs further instances (one with a long name), refuses
# an instance name that cannot make a user name, is restarted by its
# watchdog, survives remove and install, and is purged without a trace (no
# unit left failed).
#
# Usage: sudo scripts/system-test.sh [--fresh]
#
# Needs root, debootstrap and systemd-container (installed if missing), and
# the network of this machine's apt sources the first time: the Debian root
# is made once with debootstrap from those sources and kept in
# /var/tmp/fieldbus-system-test/root (--fresh makes it anew); every run boots
# a copy of it. Prints a line per check (ok, FAIL, or skip when this machine
# cannot run it) and exits with 1 when any failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
repo=$PWD

cache=/var/tmp/fieldbus-system-test
fresh=0
for arg in "$@"; do
  case $arg in
    --fresh) fresh=1 ;;
    *) echo "usage: $0 [--fresh]" >&2; exit 64 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "system-test.sh: needs root (debootstrap, systemd-nspawn)" >&2
  exit 1
fi

failures=0
checks=0
ok() { checks=$((checks + 1)); echo "ok   - $1"; }
bad() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL - $1"; }
skip() { echo "skip - $1"; }
note() { echo "       $1"; }
die() { echo "system-test.sh: $1" >&2; exit 1; }

# --- the host's tools ---------------------------------------------------------
missing=()
for p in debootstrap systemd-container; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null || die "cannot install ${missing[*]}"
fi

# --- cleanup: the container by its PID, the working copy ----------------------
nspawn_pid=""
work=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks the container's systemd to shut down cleanly.
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 1 60); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -0 "$nspawn_pid" 2>/dev/null && kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  if mountpoint -q "$cache/root/proc" 2>/dev/null; then
    umount "$cache/root/proc"
  fi
  if [ -n "$work" ] && [ -d "$work" ]; then
    cp "$work/nspawn.log" "$cache/last-boot.log" 2>/dev/null
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the package --------------------------------------------------------------
echo "building the package"
mkdir -p "$cache"
deb_name=$(./scripts/package.sh 2>"$cache/build.log" | tail -n 1) || true
deb="$repo/$deb_name"
[ -n "$deb_name" ] && [ -f "$deb" ] || { cat "$cache/build.log" >&2; die "package build failed"; }
echo "package: $deb_name"

# --- the Debian root, made once -----------------------------------------------
# The first Debian source of this machine's apt, "URI SUITE", from one-line
# or deb822 files (scripts/apt-source.sh, which runs with mawk too).
apt_source() { "$repo/scripts/apt-source.sh"; }

if [ "$fresh" = 1 ]; then
  rm -rf --one-file-system "$cache/root"
fi
if [ ! -f "$cache/root/.fieldbus-system-test" ]; then
  read -r mirror suite < <(apt_source) || die "no Debian source in /etc/apt/sources.list*"
  echo "making the Debian root: debootstrap $suite from $mirror (once; kept in $cache/root)"
  rm -rf --one-file-system "$cache/root.new"
  timeout 1800 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates \
    "$suite" "$cache/root.new" "$mirror" >"$cache/debootstrap.log" 2>&1 \
    || { tail -n 20 "$cache/debootstrap.log" >&2; die "debootstrap failed (log: $cache/debootstrap.log)"; }
  # The same apt sources as this machine, with the keyrings they name.
  rm -f "$cache/root.new/etc/apt/sources.list"
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    cp "$file" "$cache/root.new$file"
    for key in $(grep -o '/[^] ]*\.gpg' "$file" | sort -u); do
      [ -f "$key" ] && install -D -m 644 "$key" "$cache/root.new$key"
    done
  done
  echo fieldbus-test >"$cache/root.new/etc/hostname"
  touch "$cache/root.new/.fieldbus-system-test"
  mv "$cache/root.new" "$cache/root"
fi

# The package's dependencies, downloaded into the cached root's apt cache
# (the container has no network): installing inside then pulls them from
# there, as it would from a mirror.
cp "$deb" "$cache/root/root/fieldbus-daemon.deb"
in_root() { timeout 600 chroot "$cache/root" "$@"; }
mount -t proc proc "$cache/root/proc" || die "cannot mount /proc in the root"
download() { in_root apt-get install -y -qq --download-only /root/fieldbus-daemon.deb >"$cache/download.log" 2>&1; }
if ! download; then
  in_root apt-get update -qq >>"$cache/download.log" 2>&1
  download || { umount "$cache/root/proc"; cat "$cache/download.log" >&2; die "cannot download the dependencies"; }
fi
umount "$cache/root/proc"

# --- boot a copy --------------------------------------------------------------
work=$(mktemp -d "$cache/run.XXXXXX")
cp -a --reflink=auto "$cache/root" "$work/root" || die "cannot copy the root"
nspawn_args=(--boot --private-network --directory="$work/root" --machine=fieldbus-test --console=read-only)
# Without systemd as PID 1 there is no machined to register with and no
# scope unit to move into.
if [ ! -d /run/systemd/system ]; then
  nspawn_args+=(--register=no --keep-unit)
fi
echo "booting: systemd-nspawn ${nspawn_args[*]}"
systemd-nspawn "${nspawn_args[@]}" </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!

# The container's PID 1 as this machine sees it: the descendant of nspawn
# whose PID in its own namespace is 1.
container_init() {
  local pids=("$nspawn_pid") next p child
  for _ in 1 2 3 4; do
    next=()
    for p in "${pids[@]}"; do
      for child in $(cat /proc/"$p"/task/*/children 2>/dev/null); do
        if awk '/^NSpid:/ { exit !(NF == 3 && $3 == 1) }' /proc/"$child"/status 2>/dev/null; then
          echo "$child"
          return 0
        fi
        next+=("$child")
      done
    done
    pids=("${next[@]}")
    [ ${#pids[@]} -gt 0 ] || return 1
  done
  return 1
}
init_pid=""
for _ in $(seq 1 60); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  init_pid=$(container_init) && break
  sleep 0.5
done
if [ -z "$init_pid" ]; then
  bad "container boots: systemd-nspawn ended or its init did not appear within 30 s"
  tail -n 30 "$work/nspawn.log" | sed 's/^/       /'
  echo "$checks checks, $failures failed"
  exit 1
fi

# A command inside the container, in all its namespaces, with a time limit.
ct() {
  local limit=$1
  shift
  timeout "$limit" nsenter --target "$init_pid" --mount --uts --ipc --net --pid --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Polls COMMAND every 0.5 s until it succeeds or SECONDS pass.
eventually() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  while [ $SECONDS -lt $deadline ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  return 1
}
state=""
for _ in $(seq 1 120); do
  state=$(ct 10 systemctl is-system-running 2>/dev/null)
  case $state in running | degraded) break ;; esac
  sleep 1
done
case $state in
  running | degraded) ok "container boots: systemd $(ct 10 systemctl --version | head -n 1 | cut -d' ' -f2) is PID 1, system $state" ;;
  *)
    bad "container boots: system state '$state' after 120 s"
    tail -n 30 "$work/nspawn.log" | sed 's/^/       /'
    echo "$checks checks, $failures failed"
    exit 1
    ;;
esac
if [ "$state" = degraded ]; then
  note "failed units: $(ct 10 systemctl list-units --state=failed --plain --no-legend | awk '{print $1}' | tr '\n' ' ')"
fi

apt_in() { ct 300 env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Acquire::Retries=0 "$@"; }
active() { [ "$(ct 10 systemctl is-active "$1")" = active ]; }
main_pid() { ct 10 systemctl show -P MainPID "$1"; }

# --- 1. install ---------------------------------------------------------------
deps=$(dpkg-deb -f "$deb" Depends)
if apt_in install /root/fieldbus-daemon.deb >"$work/install.log" 2>&1; then
  newly=$(sed -n '/^The following NEW packages will be installed:/,/^[^ ]/p' "$work/install.log" | sed '1d;$d' | tr -s ' \n' ' ')
  if ct 10 dpkg-query -W -f='${Status}' libxmlrpc-c++8v5 | grep -q "install ok installed" \
    && eventually 30 active fieldbus-daemon; then
    ok "install pulls the dependencies and the service is active (READY): new packages:$newly"
  else
    bad "install: service $(ct 10 systemctl is-active fieldbus-daemon) or dependencies missing"
    ct 10 journalctl -u fieldbus-daemon -n 20 --no-pager | sed 's/^/       /'
  fi
else
  bad "install: apt failed"
  tail -n 20 "$work/install.log" | sed 's/^/       /'
fi
ready_ms=$(ct 10 systemctl show -P ExecMainStartTimestampMonotonic,ActiveEnterTimestampMonotonic fieldbus-daemon |
  paste -sd' ' | awk '{ printf "%.0f", ($2 - $1) / 1000 }')
note "process start to READY: ${ready_ms} ms; Depends: $deps"

# --- 2. the journal -----------------------------------------------------------
# With no controller the daemon logs the failed connection as an ERROR entry:
# one journal record at priority 3 (err), with the function and line.
errors_json() { ct 10 journalctl -u fieldbus-daemon -p err -o json --no-pager; }
has_error() { errors_json | grep -q MESSAGE; }
if eventually 20 has_error; then
  verdict=$(errors_json | python3 -c '
import json, sys
records = [json.loads(line) for line in sys.stdin if line.strip()]
whole = [r for r in records if r.get("PRIORITY") == "3" and r.get("CODE_FUNC") and r.get("CODE_LINE")
         and isinstance(r.get("MESSAGE"), str) and "\n" not in r["MESSAGE"].strip()]
print(len(records), len(whole))')
  read -r all whole <<<"$verdict"
  if [ "$whole" -gt 0 ]; then
    ok "journalctl -p err shows the ERROR entries, one line each ($whole of $all records at priority 3 with function and line)"
    note "$(ct 10 journalctl -u fieldbus-daemon -p err -o short --no-pager | grep -v '^--' | head -n 1)"
  else
    bad "journalctl -p err: $all records, none a one-line entry at priority 3 with CODE_FUNC and CODE_LINE"
  fi
else
  bad "journalctl -u fieldbus-daemon -p err shows no entry (levels lost in the journal)"
  note "$(ct 10 journalctl -u fieldbus-daemon -o short --no-pager | grep -m 1 ERROR)"
fi

# --- 3. the controller set through /etc/default/fieldbus-daemon -------------
# The simulator on a port the discovery would not choose.
ct 20 systemd-run --quiet --unit=fieldbus-sim /usr/bin/ravix_controller_sim --address 127.0.0.1 --port 30005 \
  --print-inputs >/dev/null 2>&1
sed -i 's|^FIELDBUS_DAEMON_OPTS=.*|FIELDBUS_DAEMON_OPTS="--controller 127.0.0.1:30005"|' \
  "$work/root/etc/default/fieldbus-daemon"
ct 60 systemctl restart fieldbus-daemon
ctl() { ct 10 fieldbusctl "$@"; }
ctl ranges 0 127 0 47 0 47 >/dev/null 2>&1
ctl occupy test int 5 >/dev/null 2>&1
ctl set test int 5 4242 >/dev/null 2>&1
sim_got() { ct 10 journalctl -u fieldbus-sim -o cat --no-pager | grep -q 'input_int_register5=4242'; }
if eventually 20 sim_got && ctl status >/dev/null 2>&1; then
  ok "the simulator at --controller 127.0.0.1:30005 (from /etc/default/fieldbus-daemon) gets data"
  note "$(ct 10 journalctl -u fieldbus-sim -o cat --no-pager | grep -m 1 'input_int_register5=4242' | cut -c1-100)"
else
  bad "the simulator at 127.0.0.1:30005 got no input package with int 5 = 4242 (fieldbusctl status: $(ctl status 2>&1 | head -n 1))"
fi

# --- 3b. a wrong option in /etc/default/fieldbus-daemon ----------------------
# One ERROR record at priority 3 naming the option, no usage text, and no
# restart: the same options would fail again.
cp "$work/root/etc/default/fieldbus-daemon" "$work/default.good"
sed -i 's|^FIELDBUS_DAEMON_OPTS=.*|FIELDBUS_DAEMON_OPTS="--controller 127.0.0.1:30005 --writers 192.168.10.5/24"|' \
  "$work/root/etc/default/fieldbus-daemon"
# One property of a unit.
prop() { ct 10 systemctl show -P "$2" "$1"; }
# The running daemon's own entries as it stops fall in the same second: only
# the records of the new start (its invocation) count.
since=$(ct 10 date '+%Y-%m-%d %H:%M:%S')
ct 60 systemctl restart fieldbus-daemon >/dev/null 2>&1
sleep 5  # two restart periods (RestartSec=2s)
invocation=$(prop fieldbus-daemon InvocationID)
usage_state="$(prop fieldbus-daemon ActiveState) $(prop fieldbus-daemon Result) $(prop fieldbus-daemon NRestarts) $(prop fieldbus-daemon ExecMainStatus)"
usage_records=$(ct 10 journalctl -u fieldbus-daemon --since "$since" -o json --no-pager | python3 -c '
import json, sys
records = [json.loads(line) for line in sys.stdin if line.strip()]
ours = [r for r in records
        if r.get("SYSLOG_IDENTIFIER") == "fieldbus_daemon" and r.get("_SYSTEMD_INVOCATION_ID") == sys.argv[1]]
errors = [r for r in ours if r.get("PRIORITY") == "3" and "--writers" in str(r.get("MESSAGE"))]
usage = [r for r in ours if "usage:" in str(r.get("MESSAGE"))]
print(len(ours), len(errors), len(usage))
for r in ours:  # shown when the check fails
    print("%s/%s %s" % (r.get("_PID"), r.get("PRIORITY"), str(r.get("MESSAGE"))[:120].replace(chr(10), " ")),
          file=sys.stderr)' "$invocation" 2>"$work/usage-records")
read -r usage_all usage_errors usage_texts <<<"$usage_records"
if [ "$usage_state" = "failed exit-code 0 64" ] && [ "$usage_all" = 1 ] && [ "$usage_errors" = 1 ] &&
  [ "$usage_texts" = 0 ]; then
  ok "a wrong --writers in /etc/default: one ERROR record naming it, no usage text, failed without a restart (status 64)"
  note "$(ct 10 journalctl -u fieldbus-daemon --since "$since" -p err -o short --no-pager | grep fieldbus_daemon | head -n 1)"
else
  bad "a wrong --writers: state/result/restarts/status '$usage_state', $usage_all daemon records, $usage_errors ERROR naming --writers, $usage_texts with usage text"
  note "the new start's invocation $invocation; the records counted (PID/priority message):"
  sed 's/^/         /' "$work/usage-records"
  ct 10 journalctl -u fieldbus-daemon --since "$since" -o short --no-pager | tail -n 10 | sed 's/^/       /'
fi
cp "$work/default.good" "$work/root/etc/default/fieldbus-daemon"
ct 10 systemctl reset-failed fieldbus-daemon >/dev/null 2>&1
ct 60 systemctl restart fieldbus-daemon >/dev/null 2>&1
eventually 30 active fieldbus-daemon || bad "the service did not come back with the good options"

# --- 4. the watchdog ----------------------------------------------------------
before=$(main_pid fieldbus-daemon)
stopped_at=$SECONDS
ct 10 systemctl kill --kill-who=main --signal=SIGSTOP fieldbus-daemon
restarted() {
  local now
  now=$(main_pid fieldbus-daemon)
  [ -n "$now" ] && [ "$now" != 0 ] && [ "$now" != "$before" ] && active fieldbus-daemon
}
if [ -n "$before" ] && [ "$before" != 0 ] && eventually 60 restarted; then
  ok "kill -STOP is followed by a watchdog restart after $((SECONDS - stopped_at)) s (PID $before -> $(main_pid fieldbus-daemon))"
  note "$(ct 10 journalctl -u fieldbus-daemon -o cat --no-pager | grep -m 1 -i 'watchdog timeout')"
else
  bad "no watchdog restart within 60 s of kill -STOP (PID $before, now $(main_pid fieldbus-daemon))"
fi

# --- 4b. --ranges in /etc/default/fieldbus-daemon -----------------------------
# The ranges from the options file: after a restart the exchange comes back
# without any client setting them.
sed -i 's|^FIELDBUS_DAEMON_OPTS=.*|FIELDBUS_DAEMON_OPTS="--controller 127.0.0.1:30005 --ranges 0-127,0-47,0-47"|' \
  "$work/root/etc/default/fieldbus-daemon"
since=$(ct 10 date +%s)
ct 60 systemctl restart fieldbus-daemon
restarted_pid=$(main_pid fieldbus-daemon)
sim_inputs_since() { ct 10 journalctl -u fieldbus-sim -o cat --no-pager --since "@$since" | grep -q '^input '; }
ranges_logged() {
  ct 10 journalctl -u fieldbus-daemon -o cat --no-pager --since "@$since" | grep -q 'option --ranges'
}
if eventually 30 sim_inputs_since && ranges_logged && ctl status 2>/dev/null | grep -q '^ranges: *bits 0..127'; then
  ok "restarted with --ranges in /etc/default/fieldbus-daemon (PID $restarted_pid): the simulator gets input packages, no client set the ranges"
  note "$(ct 10 journalctl -u fieldbus-daemon -o cat --no-pager --since "@$since" | grep -m 1 'option --ranges')"
else
  bad "restarted with --ranges: no input package at the simulator within 30 s (fieldbusctl status: $(ctl status 2>&1 | head -n 3 | tr '\n' ' '))"
fi

# --- 5. two more instances, each its own user --------------------------------
# The first with a name as long as a plant's cells have (16 characters; up to
# 21 make a user name).
b=robot-cell-north
mkdir -p "$work/root/etc/fieldbus-daemon"
echo 'FIELDBUS_DAEMON_OPTS="--controller 127.0.0.1:30005 --listen 127.0.0.1:9612"' \
  >"$work/root/etc/fieldbus-daemon/$b.conf"
echo 'FIELDBUS_DAEMON_OPTS="--controller 127.0.0.1:30005 --listen 127.0.0.1:9622"' \
  >"$work/root/etc/fieldbus-daemon/c.conf"
ct 60 systemctl enable --now fieldbus-daemon@$b fieldbus-daemon@c >/dev/null 2>&1
if eventually 20 active fieldbus-daemon@$b && active fieldbus-daemon && ctl --port 9612 ranges 0 1 0 1 0 1 >/dev/null 2>&1 \
  && [ "$(main_pid fieldbus-daemon@$b)" != "$(main_pid fieldbus-daemon)" ]; then
  ok "fieldbus-daemon@$b runs beside fieldbus-daemon, serving on port 9612"
else
  bad "fieldbus-daemon@$b: $(ct 10 systemctl is-active fieldbus-daemon@$b), main: $(ct 10 systemctl is-active fieldbus-daemon)"
  ct 10 journalctl -u fieldbus-daemon@$b -n 5 -o cat --no-pager | sed 's/^/       /'
fi
# The user and UID of a unit's main process, as "NAME UID".
owner() {
  local pid
  pid=$(main_pid "$1")
  [ -n "$pid" ] && [ "$pid" != 0 ] || return 1
  echo "$(ct 10 systemctl show -P User "$1") $(ct 10 awk '/^Uid:/ { print $2 }' /proc/"$pid"/status)"
}
# kill -0 PID as the dynamic user USER (shared with the unit that holds it):
# 0 when that user may signal the process.
may_signal() {  # USER PID
  ct 30 systemd-run --wait --quiet --pipe -p DynamicUser=yes -p User="$1" /bin/sh -c "kill -0 $2" >/dev/null 2>&1
}
eventually 20 active fieldbus-daemon@c
read -r user_b uid_b < <(owner fieldbus-daemon@$b)
read -r user_c uid_c < <(owner fieldbus-daemon@c)
read -r _ uid_main < <(owner fieldbus-daemon)
pid_b=$(main_pid fieldbus-daemon@$b)
pid_c=$(main_pid fieldbus-daemon@c)
if [ -n "${uid_b:-}" ] && [ -n "${uid_c:-}" ] && [ "$uid_b" != "$uid_c" ] && [ "$uid_b" != "${uid_main:-}" ] &&
  [ "$uid_c" != "${uid_main:-}" ] && [ "$uid_b" != 0 ] && [ "$uid_c" != 0 ]; then
  ok "each instance is its own user: $user_b UID $uid_b, $user_c UID $uid_c, fieldbus-daemon UID ${uid_main:-?}"
else
  bad "instance users: b '${user_b:-} ${uid_b:-}', c '${user_c:-} ${uid_c:-}', service UID '${uid_main:-}'"
fi
if [ -n "${user_b:-}" ] && may_signal "$user_b" "$pid_b" && ! may_signal "$user_b" "$pid_c"; then
  ok "$user_b may signal its own bridge (PID $pid_b) but not fieldbus-daemon@c (PID $pid_c: EPERM)"
else
  bad "signals between instances: $user_b to its own PID $pid_b, to @c's PID $pid_c (must be refused)"
fi

# --- 5b. a bridge whose port is taken stops, without touching its controller --
# A controller of its own that prints "connected" for every connection; the
# instance's listener port is @b's.
ct 20 systemd-run --quiet --unit=fieldbus-sim-taken /usr/bin/ravix_controller_sim --address 127.0.0.1 \
  --port 30006 >/dev/null 2>&1
echo 'FIELDBUS_DAEMON_OPTS="--controller 127.0.0.1:30006 --listen 127.0.0.1:9612"' \
  >"$work/root/etc/fieldbus-daemon/taken.conf"
taken_at=$SECONDS
ct 30 systemctl start fieldbus-daemon@taken >/dev/null 2>&1
# systemd refuses the start past the limit with this entry; the unit's Result
# stays that of the last failed run (exit-code).
limit_hit() {
  ct 10 journalctl -u fieldbus-daemon@taken -o cat --no-pager | grep -q 'Start request repeated too quickly'
}
failed_starts() { ct 10 journalctl -u fieldbus-daemon@taken -o cat --no-pager | grep -c 'RPC cannot listen'; }
if eventually 60 limit_hit; then
  waited=$((SECONDS - taken_at))
  starts=$(failed_starts)
  state=$(ct 10 systemctl is-active fieldbus-daemon@taken)
  sleep 5
  starts_later=$(failed_starts)
  state_later=$(ct 10 systemctl is-active fieldbus-daemon@taken)
  connections=$(ct 10 journalctl -u fieldbus-sim-taken -o cat --no-pager | grep -c '^connected')
  if [ "$state" = failed ] && [ "$state_later" = failed ] && [ "$starts" = "$starts_later" ] && [ "$connections" = 0 ]; then
    ok "a taken port: $starts failed starts, then 'failed' (start request repeated too quickly) after ${waited} s; its controller saw no connection"
  else
    bad "a taken port: state $state then $state_later, $starts then $starts_later failed starts, $connections connections to its controller"
  fi
else
  bad "a taken port: fieldbus-daemon@taken not stopped by its start limit within 60 s: $(ct 10 systemctl show -P ActiveState,Result,NRestarts fieldbus-daemon@taken | tr '\n' ' ')"
fi
ct 30 systemctl stop fieldbus-sim-taken >/dev/null 2>&1
# It stays failed: the purge below must not leave it behind.

# --- 5c. an instance name that cannot make a user name ------------------------
# fieldbusd- and 23 characters is longer than a user name may be: refused
# before the bridge starts, with the reason as an ERROR record.
long=robot-cell-north-east-1
echo 'FIELDBUS_DAEMON_OPTS="--controller 127.0.0.1:30005 --listen 127.0.0.1:9632"' \
  >"$work/root/etc/fieldbus-daemon/$long.conf"
ct 30 systemctl start "fieldbus-daemon@$long" >/dev/null 2>&1
refused_state="$(prop "fieldbus-daemon@$long" ActiveState) $(prop "fieldbus-daemon@$long" ExecMainStartTimestampMonotonic)"
reason=$(ct 10 journalctl -u "fieldbus-daemon-check@$long" -p err -o cat --no-pager | grep -m 1 'cannot make its user name')
if [ "${refused_state%% *}" != active ] && [ "${refused_state##* }" = 0 ] &&
  [[ $reason == *"it has 23 characters, at most 21 fit"* ]]; then
  ok "fieldbus-daemon@$long is refused before it starts, saying why (journalctl -p err)"
  note "$reason"
else
  bad "fieldbus-daemon@$long: state and start time '$refused_state', reason '$reason'"
  ct 10 journalctl -u "fieldbus-daemon@$long" -u "fieldbus-daemon-check@$long" -o short --no-pager | tail -n 8 | sed 's/^/       /'
fi
rm -f "$work/root/etc/fieldbus-daemon/taken.conf" "$work/root/etc/fieldbus-daemon/$long.conf"

# --- 6. remove, then install --------------------------------------------------
apt_in remove fieldbus-daemon >"$work/remove.log" 2>&1
removed_state=$(ct 10 systemctl is-active fieldbus-daemon)
apt_in install /root/fieldbus-daemon.deb >"$work/reinstall.log" 2>&1
if [ "$removed_state" != active ] && eventually 30 active fieldbus-daemon; then
  ok "apt remove stops the service ($removed_state); apt install again leaves it running"
else
  bad "apt remove then install: after remove $removed_state, after install $(ct 10 systemctl is-active fieldbus-daemon)"
fi
if eventually 30 active fieldbus-daemon@$b; then
  ok "the enabled instance fieldbus-daemon@$b runs again after the install"
else
  bad "fieldbus-daemon@$b after the install: $(ct 10 systemctl is-active fieldbus-daemon@$b)"
fi
# An administrator's disabled service stays stopped through a reinstall.
ct 30 systemctl disable --now fieldbus-daemon >/dev/null 2>&1
apt_in install --reinstall /root/fieldbus-daemon.deb >"$work/reinstall2.log" 2>&1
sleep 2
if [ "$(ct 10 systemctl is-active fieldbus-daemon)" != active ] &&
  [ "$(ct 10 systemctl is-enabled fieldbus-daemon)" = disabled ]; then
  ok "a disabled service stays disabled and stopped through apt install --reinstall"
else
  bad "disabled service after reinstall: $(ct 10 systemctl is-enabled fieldbus-daemon), $(ct 10 systemctl is-active fieldbus-daemon)"
fi
ct 30 systemctl enable --now fieldbus-daemon >/dev/null 2>&1

# --- 7. the drop-ins of docs/operations.md -----------------------------------
# The service's sandbox with another program: SCHED_FIFO (chrt) up to 49
# works as shipped, higher with the documented drop-in; port 502 (the
# simulator) fails as shipped and works with its drop-in.
sandbox_test() {  # NAME EXEC DROPIN: 0 when the oneshot unit succeeded
  local unit=/etc/systemd/system/fieldbus-$1.service
  sed -e 's|^ExecStart=.*|ExecStart='"$2"'|' -e 's|^Type=notify|Type=oneshot|' -e '/^WatchdogSec=/d' \
    -e '/^Restart/d' "$work/root/usr/lib/systemd/system/fieldbus-daemon.service" >"$work/root$unit"
  rm -rf "$work/root$unit.d"
  if [ -n "$3" ]; then
    mkdir -p "$work/root$unit.d"
    printf '[Service]\n%s\n' "$3" >"$work/root$unit.d/override.conf"
  fi
  ct 10 systemctl daemon-reload
  ct 30 systemctl start "fieldbus-$1.service" >/dev/null 2>&1
}
realtime_dropin='LimitRTPRIO=60'
port_dropin=$'PrivateUsers=no\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE'
rt_exec="/usr/bin/chrt -f 10 /bin/true"
rt_high_exec="/usr/bin/chrt -f 60 /bin/true"
port_exec="/bin/sh -c 'timeout 2 /usr/bin/ravix_controller_sim --address 127.0.0.1 --port 502 </dev/null; [ \$\$? = 124 ]'"
# LimitRTPRIO= raises a hard limit: systemd needs CAP_SYS_RESOURCE for it.
rtprio=$(ct 30 systemd-run --wait --pipe --quiet -p DynamicUser=yes -p LimitRTPRIO=60 /bin/sh -c 'ulimit -Hr' 2>/dev/null)
if [ "$rtprio" != 60 ]; then
  skip "SCHED_FIFO in the sandbox: LimitRTPRIO=60 gives a hard limit of '$rtprio' here (this machine's hard RLIMIT_RTPRIO is $(ulimit -Hr) and the container's systemd cannot raise it without CAP_SYS_RESOURCE)"
elif sandbox_test rt "$rt_exec" "" && ! sandbox_test rt "$rt_high_exec" "" &&
  sandbox_test rt "$rt_high_exec" "$realtime_dropin"; then
  ok "the sandboxed service may use SCHED_FIFO up to priority 49 as shipped; the drop-in allows 60"
else
  bad "SCHED_FIFO in the sandbox: priority 10 refused as shipped, 60 not refused, or 60 not allowed with the drop-in"
fi
if ! sandbox_test port "$port_exec" "" && sandbox_test port "$port_exec" "$port_dropin"; then
  ok "the drop-in for port 502 lets the sandboxed service listen there (refused without it)"
else
  bad "the port 502 drop-in: listening not refused as shipped, or not allowed with the drop-in"
fi
rm -rf "$work/root/etc/systemd/system/fieldbus-rt.service"* "$work/root/etc/systemd/system/fieldbus-port.service"*
ct 10 systemctl daemon-reload

# --- 8. purge -----------------------------------------------------------------
# With fieldbus-daemon@c enabled and running, @taken and the name check of
# 5c failed. The instance's options files are the administrator's: removed
# by hand.
ct 30 systemctl disable --now "fieldbus-daemon@$b" >/dev/null 2>&1
failed_before=$(ct 10 systemctl list-units --all --state=failed --plain --no-legend 'fieldbus*' | awk '{print $1}' | tr '\n' ' ')
rm -rf "$work/root/etc/fieldbus-daemon"
apt_in purge fieldbus-daemon >"$work/purge.log" 2>&1
left=$(cd "$work/root" && find etc usr var/lib -path var/lib/apt -prune -o -name '*fieldbus*' -print 2>/dev/null)
running=$(ct 10 sh -c 'for c in /proc/[0-9]*/comm; do cat "$c"; done 2>/dev/null' | grep -c '^fieldbus_daemon$')
units=$(ct 10 systemctl list-units --all --plain --no-legend 'fieldbus-daemon*' | grep -v ' not-found ' | wc -l)
failed=$(ct 10 systemctl list-units --all --state=failed --plain --no-legend 'fieldbus*' | awk '{print $1}' | tr '\n' ' ')
if ! ct 10 dpkg-query -W fieldbus-daemon >/dev/null 2>&1 && [ -z "$left" ] && [ "$running" = 0 ] && [ "$units" = 0 ] &&
  [ -z "$failed" ]; then
  ok "apt purge leaves nothing: no package, files, links, units, failed units (before: $failed_before) or processes"
else
  bad "after purge: files [$(echo "$left" | tr '\n' ' ')], $running daemons running, $units units loaded, failed [$failed]"
fi

echo "$checks checks, $failures failed"
[ "$failures" = 0 ]
