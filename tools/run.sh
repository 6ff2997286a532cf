#!/usr/bin/env bash
# Builds Kestrel (the "default" preset, in build/) and starts it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrel
exec ./build/ui/kestrel "$@"
