#!/usr/bin/env bash
# Sets up, builds and starts Kiv Connect.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target kiv-desk-agent
exec build/release/src/kiv-desk-agent
