#!/usr/bin/env bash
# Builds the benchmarks (target `bench`) in an optimised build and runs each bench/<name>/run.sh, or every
# benchmark executable of a folder without one. Arguments name the folders to run (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KIV_BENCH_BUILD:-build/release}
# KIV_BENCH_NO_BUILD=1 runs what is already built.
if [ "${KIV_BENCH_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target bench -j "$(nproc)"
fi
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for d in bench/*/; do names+=("$(basename "$d")"); done
fi
for name in "${names[@]}"; do
  echo "==== bench/$name"
  if [ -x "bench/$name/run.sh" ]; then
    "bench/$name/run.sh" "$PWD/$build"
  else
    ran=0
    for exe in "$build/bench/$name"/*; do
      # Only the executables; an `&&` list here would end the script under `set -e` on the first other file.
      if [ -f "$exe" ] && [ -x "$exe" ]; then
        "$exe"
        ran=1
      fi
    done
    if [ "$ran" = 0 ]; then
      echo "bench/$name: no run.sh and no benchmark built in $build/bench/$name" >&2
      exit 1
    fi
  fi
done
