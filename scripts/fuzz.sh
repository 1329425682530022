#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for
# a while, several at a time, starting from its seed corpus and its kept inputs. Fails when any target finds a
# fault; the input is then in build/fuzz/findings/ (keep it in fuzz/regressions/<target>/ once it is mended).
#   scripts/fuzz.sh [seconds per target (30)] [targets...]       KIV_FUZZ_JOBS: targets at once (7)
#   KIV_BUILD_JOBS: compile jobs (one per core)
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
shift || true
jobs="${KIV_FUZZ_JOBS:-7}"
dir=build/fuzz

# Line tables are enough for the findings' stack traces.
CC=clang-14 CXX=clang++-14 cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON \
  -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" >/dev/null
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz-$t"); done
cmake --build "$dir" -j "${KIV_BUILD_JOBS:-$(nproc)}" --target "${build_targets[@]}"

work="$dir/work"
findings="$dir/findings"
rm -rf "$findings"
mkdir -p "$work" "$findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_one() {
  local t="$1" secs="$2" dir="$3"
  local corpus="$dir/work/$t" log="$dir/work/$t.log"
  mkdir -p "$corpus"
  cp -f fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  # Kept inputs seed the run too, except those whose faults are still open (they would stop it at once).
  if [ -d fuzz/regressions/"$t" ]; then
    for f in fuzz/regressions/"$t"/*; do
      grep -q "^$t/$(basename "$f")\b" fuzz/regressions/OPEN || cp -f "$f" "$corpus"/
    done
  fi
  local rc=0
  # One input running for minutes is a hang; a shorter limit fails on a busy machine whose processes stall.
  "$dir/fuzz/fuzz-$t" -max_total_time="$secs" -timeout=300 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$t-" "$corpus" >"$log" 2>&1 || rc=$?
  local runs speed
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    printf '%-22s ok      runs %-10s exec/s %s\n' "$t" "${runs:-?}" "${speed:-?}"
  else
    printf '%-22s FAILED  runs %-10s exec/s %s  (log %s)\n' "$t" "${runs:-?}" "${speed:-?}" "$log"
    grep -E "ERROR|property failed|SUMMARY|^ *#[0-9]+ " "$log" | head -30 | sed 's/^/    /'
    ls "$dir/findings/$t-"* 2>/dev/null | sed 's/^/    input: /'
    return 1
  fi
}
export -f run_one

echo "== fuzzing ${#targets[@]} targets for ${secs}s each, $jobs at once"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$secs" "$dir" || status=1
exit $status
