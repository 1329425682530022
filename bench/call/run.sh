#!/usr/bin/env bash
# The call's costs.
# 1. Sending on one core: call_push_video per 720p and 1080p frame (paced at 15 frames/s; read the CPU column,
#    the Time column is the pacing) and call_push_audio per 20 ms.
# 2. The whole two-way call (720p at 15 frames/s and Opus each way, both ends), CPU per second of call, this
#    program against two headless Chromium pages doing the same call with fake devices; both inside a network
#    namespace of their own (needs root and ip; skipped otherwise).
# 3. Memory across calls: RSS after 5, 16 and 50 calls made one after another, in the same namespace.
# Usage: run.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$1
secs=${2:-10}
bench="$build/bench/call/call_push_bench"
cpu="$build/bench/call/call_cpu"
cycles="$build/bench/call/call_cycles"
for exe in "$bench" "$cpu" "$cycles"; do [ -x "$exe" ] || { echo "missing $exe" >&2; exit 1; }; done
command -v taskset >/dev/null || { echo "missing taskset" >&2; exit 1; }
# The last core: the process and all its threads (runtime workers, GStreamer) share it.
core=$(($(nproc) - 1))
taskset -c "$core" "$bench"

if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "whole-call comparison skipped: it needs root and ip for its network namespace"
  exit 0
fi
ns=kivcallbench$$
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
# Names the program's interface filter keeps; two addresses, as two machines would have.
ip -n "$ns" link add kiva type veth peer name kivb
ip -n "$ns" addr add 10.78.0.1/24 dev kiva
ip -n "$ns" addr add 10.78.0.2/24 dev kivb
for d in lo kiva kivb; do ip -n "$ns" link set "$d" up; done
ip netns exec "$ns" "$cpu" "$secs" 2>/dev/null | grep -v '^20..-'
ip netns exec "$ns" "$cycles" 50 2>/dev/null | grep -v '^20..-'
here=$(cd "$(dirname "$0")/../.." && pwd)
if [ -x /usr/bin/chromium ] && [ -d "$here/tests/peers/node_modules/playwright-core" ]; then
  (cd "$here/tests/peers" && ip netns exec "$ns" node browser-call-pair.mjs "$secs")
else
  echo "Chromium comparison skipped: no /usr/bin/chromium with playwright-core in tests/peers"
fi
