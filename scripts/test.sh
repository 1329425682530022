#!/usr/bin/env bash
# Sets up, builds and runs every test: once in an optimised build, once under AddressSanitizer +
# UndefinedBehaviorSanitizer, warnings as errors, after a check of the formatting; then the fuzz targets run for a while (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
test_jobs=$(( jobs < 8 ? jobs : 8 ))
export NO_COLOR=1
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
echo "== formatting"
bash scripts/check-format.sh || status=1
for variant in release asan; do
  dir="build/$variant"
  if [ "$variant" = release ]; then
    # Line tables are all a failure's backtrace needs; full debug information costs a fifth of the compile.
    cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_WERROR=ON \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  else
    cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BUILD_BENCH=OFF -DKIV_WERROR=ON
  fi
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant)"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600 || status=1
done
# Then every fuzz target for half a minute, several at once.
echo "== fuzzing"
bash scripts/fuzz.sh 30 || status=1
exit $status
