#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the program's sources in platform/, trace/,
# engine/ and ui/, using the compile commands of a built default preset (build/, made first when
# missing: the forms' generated headers must exist). Fails on any finding.
# Usage: tools/tidy.sh [files...]   (default: every source of those folders)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v run-clang-tidy >/dev/null || { echo "missing run-clang-tidy (apt-get install clang-tidy)"; exit 1; }
if [[ ! -f build/compile_commands.json || ! -f build/ui/kestrel ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target kestrel
fi
if (($#)); then
  files=("$@")
else
  files=("$(pwd)/(platform|trace|engine|ui)/[^/]*\.cpp$")
fi
log=$(mktemp /tmp/kestrel-tidy-XXXXXX)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -p build -j "$(nproc)" -quiet "${files[@]}" >"$log" 2>&1 || status=$?
# Findings only (the runner also echoes each command line).
grep -E "(warning|error): " "$log" | sort -u || true
if ((status != 0)); then
  echo "clang-tidy found problems (status $status); full output follows" >&2
  tail -n 200 "$log" >&2
  exit 1
fi
echo "clang-tidy: no findings in $(grep -c '^clang-tidy' "$log" || true) files"
