#!/usr/bin/env bash
# Builds Kestrel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kestrel
exec ./build/ui/kestrel "$@"
