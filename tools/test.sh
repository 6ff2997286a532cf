#!/usr/bin/env bash
# Builds Kestrel and runs every test: the full build (with the user interface and the package
# test), then the platform, trace and engine tests again under ThreadSanitizer and under
# AddressSanitizer with UBSan. The three builds are the presets of CMakePresets.json ("default",
# "tsan", "asan"), in build/, build-tsan/ and build-asan/.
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
if [[ "${KESTREL_SKIP_SANITIZERS:-}" != "1" ]]; then
  run_preset tsan
  run_preset asan
fi
echo "All tests passed."
