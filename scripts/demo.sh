#!/usr/bin/env bash
# Builds the demonstration and starts it in this terminal. Escape ends it.
set -eu
cd "$(dirname "$0")/.."
. scripts/setup.sh
orvalk_setup
cmake --preset x86_64 >/dev/null
cmake --build --preset x86_64 --target example3 -j "$(nproc 2>/dev/null || echo 2)"
exec ./build/x86_64/examples/example3/example3
