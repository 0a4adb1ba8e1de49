#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer for a given time each and
# prints, per target, the executions run and the findings (crashes, leaks,
# time-outs, out-of-memory).
#
#   bench/fuzz.sh [--seconds N] TARGET...      (default 60 s per target)
#
# Builds clang++ fuzz targets in build-fuzz/. Each run starts from the seed
# corpus in tests/*/corpus/TARGET/ and keeps what it finds in
# build-fuzz/corpus/TARGET/; findings land in build-fuzz/findings/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "usage: bench/fuzz.sh [--seconds N] TARGET..." >&2
  exit 2
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DFIELDBUS_FUZZ=ON -DFIELDBUS_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  seed=$(find tests -type d -path "*/corpus/$target" | head -n 1)
  if [ -z "$seed" ]; then
    echo "$target: no seed corpus under tests/*/corpus/$target" >&2
    exit 2
  fi
  work=build-fuzz/corpus/$target
  findings=build-fuzz/findings/$target
  mkdir -p "$work" "$findings"
  log=build-fuzz/$target.log
  # Executables land in the build folder of the directory that defines them.
  exe=$(find build-fuzz -type f -name "$target" -perm -u+x -not -path "*/CMakeFiles/*" | head -n 1)
  if [ -z "$exe" ]; then
    echo "$target: no fuzz executable under build-fuzz/" >&2
    exit 2
  fi
  # -fork keeps fuzzing after a finding, so one crash does not end the run.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=5 -rss_limit_mb=2048 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$findings/" "$work" "$seed" >"$log" 2>&1 || true
  execs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+$' ||
    grep -Eo 'exec/s: [0-9]+|#[0-9]+' "$log" | grep -Eo '^#[0-9]+' | tail -n 1 | tr -d '#' || echo 0)
  found=$(find "$findings" -type f | wc -l)
  echo "$target: ${seconds} s, executions ${execs:-0}, corpus $(find "$work" -type f | wc -l) inputs, findings $found"
  [ "$found" -eq 0 ] || status=1
done
exit $status
