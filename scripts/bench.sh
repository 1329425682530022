#!/usr/bin/env bash
# Builds the benchmarks (target `bench`) in an optimised build and runs each bench/<name>/run.sh, or every
# benchmark executable of a folder without one. Arguments name the folders to run (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${KIV_BENCH_BUILD:-build/release}
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target bench -j "$(nproc)"
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for d in bench/*/; do names+=("$(basename "$d")"); done
fi
for name in "${names[@]}"; do
  echo "==== bench/$name"
  if [ -x "bench/$name/run.sh" ]; then
    "bench/$name/run.sh" "$PWD/$build"
  else
    for exe in "$build/bench/$name"/*; do
      [ -f "$exe" ] && [ -x "$exe" ] && "$exe"
    done
  fi
done
