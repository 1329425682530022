#!/usr/bin/env bash
# The call's sending cost on one core: call_push_video per 720p and 1080p frame (paced at 15 frames/s; read the
# CPU column, the Time column is the pacing) and call_push_audio per 20 ms.
# Usage: run.sh BUILD_DIR
set -euo pipefail
build=$1
bench="$build/bench/call/call_push_bench"
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
command -v taskset >/dev/null || { echo "missing taskset" >&2; exit 1; }
# The last core: the process and all its threads (runtime workers, GStreamer) share it.
core=$(($(nproc) - 1))
taskset -c "$core" "$bench"
