#!/usr/bin/env bash
# Builds Kestrel and runs every test: the full build (with the user interface and the package
# test), then the engine cross-built for Windows with its tests under wine, then the platform,
# trace and engine tests again under ThreadSanitizer and under AddressSanitizer with UBSan. The
# four builds are the presets of CMakePresets.json ("default", "windows", "tsan", "asan"), in
# build/, build-win/, build-tsan/ and build-asan/. KESTREL_SKIP_WINDOWS=1 leaves out the Windows
# stage.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)
werror=OFF
[[ "${CI:-}" == "true" || "${KESTREL_WERROR:-}" == "ON" ]] && werror=ON
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

# ccache speeds up rebuilds where it is installed; nothing needs it.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

run_preset() { # preset
  cmake --preset "$1" -DKESTREL_WERROR=$werror "${launcher[@]}" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

run_preset default
if [[ "${KESTREL_SKIP_WINDOWS:-}" != "1" ]]; then
  # After the default build: its engine tests make the Linux report the one made under wine is
  # compared with.
  run_preset windows
fi
if [[ "${KESTREL_SKIP_SANITIZERS:-}" != "1" ]]; then
  run_preset tsan
  run_preset asan
fi
echo "All tests passed."
