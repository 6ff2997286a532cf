#!/usr/bin/env bash
# Builds Kestrel and runs every test: the full build (with the user interface), then the platform,
# trace and engine tests again under ThreadSanitizer and under AddressSanitizer with UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)
werror=OFF
[[ "${CI:-}" == "true" || "${KESTREL_WERROR:-}" == "ON" ]] && werror=ON
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKESTREL_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

if [[ "${KESTREL_SKIP_SANITIZERS:-}" != "1" ]]; then
  build build-tsan -DKESTREL_SANITIZE=thread -DKESTREL_UI=OFF -DKESTREL_BENCH=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600
  build build-asan -DKESTREL_SANITIZE=address -DKESTREL_UI=OFF -DKESTREL_BENCH=OFF
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
fi
echo "All tests passed."
