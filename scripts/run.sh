#!/usr/bin/env bash
# Builds fieldbus_daemon, fieldbusctl and the simulator in Release and runs the
# daemon in the foreground (XML-RPC on port 9602, controller at
# 127.0.0.1:30004 unless the dedicated link exists).
#
#   ./scripts/run.sh          the daemon alone
#   ./scripts/run.sh --sim    first a controller simulator on 127.0.0.1:30004
#                             streaming demo values, driven from another
#                             terminal through its control port 127.0.0.1:30005
#                             (ravix_controller_sim --send 127.0.0.1:30005 ...),
#                             stopped again when the daemon ends or on Ctrl-C
#   ... -- OPTIONS            the daemon's options (docs/options.md), e.g.
#                             ./scripts/run.sh -- --controller 10.0.0.5
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [--sim] [-- DAEMON_OPTIONS]"; }
with_sim=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sim) with_sim=1; shift ;;
    --) shift; break ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
daemon_options=("$@")

./scripts/install-deps.sh

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIELDBUS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fieldbus_daemon ravix_controller_sim fieldbusctl

daemon="$build/daemon/fieldbus_daemon"
sim="$build/tools/ravix_controller_sim"

if [ "$with_sim" -eq 0 ]; then
  exec "$daemon" "${daemon_options[@]}"
fi

# The simulator runs in the background with its output in a log file; stdin
# from /dev/null keeps it running until it is stopped by its PID. It streams
# the demo's values and takes commands on its control port. It logs into a
# file of its own first, which becomes the log only once it listens: a
# second run.sh --sim, whose simulator cannot listen beside the first,
# leaves the running simulator's log as it is.
sim_log="$build/ravix_controller_sim.log"
new_log=$(mktemp "$build/ravix_controller_sim.log.XXXXXX")
control=127.0.0.1:30005
"$sim" --address 127.0.0.1 --port 30004 --demo --control "$control" </dev/null >"$new_log" 2>&1 &
sim_pid=$!

stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -f "$new_log"
}
trap stop_sim EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Wait (up to 10 s) until the simulator says it listens.
for _ in $(seq 100); do
  if grep -q '^listening on ' "$new_log"; then
    break
  fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "ravix_controller_sim did not start (is another one running, from another run.sh --sim?):" >&2
    cat "$new_log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^listening on ' "$new_log"; then
  echo "ravix_controller_sim did not start listening within 10 s:" >&2
  cat "$new_log" >&2
  exit 1
fi
mv -f "$new_log" "$sim_log"
echo "ravix_controller_sim (pid $sim_pid): $(grep -m1 '^listening on ' "$sim_log"); log in $sim_log"
echo "  drive it from another terminal: $sim --send $control set output_int_register3 77"
echo "  fieldbusctl: $build/tools/fieldbusctl status"

# Not exec: this shell stays to stop the simulator when the daemon ends.
status=0
"$daemon" --controller 127.0.0.1:30004 "${daemon_options[@]}" || status=$?
exit "$status"
