#!/usr/bin/env bash
# scripts/bench.sh in a scratch tree: a folder with run.sh, and folders whose built executables sit beside other
# files (the last one not executable). Every benchmark runs and the script exits 0; a folder without any fails.
set -uo pipefail
src=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/scripts" "$t/bench/a" "$t/bench/b" "$t/bench/c" "$t/out/bench/b" "$t/out/bench/c"
cp "$src/scripts/bench.sh" "$t/scripts/"
printf '#!/bin/sh\ntouch "%s/ran-a"\n' "$t" >"$t/bench/a/run.sh"
chmod +x "$t/bench/a/run.sh"
for n in b c; do
  printf '#!/bin/sh\ntouch "%s/ran-%s"\n' "$t" "$n" >"$t/out/bench/$n/0-$n"
  chmod +x "$t/out/bench/$n/0-$n"
  echo data >"$t/out/bench/$n/zz-notes.txt"
done
KIV_BENCH_NO_BUILD=1 KIV_BENCH_BUILD=out bash "$t/scripts/bench.sh" >"$t/log" 2>&1
rc=$?
cat "$t/log"
[ "$rc" = 0 ] || { echo "bench.sh exited $rc"; exit 1; }
for n in a b c; do [ -e "$t/ran-$n" ] || { echo "benchmark $n did not run"; exit 1; }; done
mkdir -p "$t/bench/d"
if KIV_BENCH_NO_BUILD=1 KIV_BENCH_BUILD=out bash "$t/scripts/bench.sh" d >/dev/null 2>&1; then
  echo "a folder with no benchmark passed"
  exit 1
fi
echo ok
