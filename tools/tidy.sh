#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the program's sources in platform/, trace/,
# engine/ and ui/ and the rooms below them (tests/, bench/ and fuzz/ folders aside), using the
# compile commands of a built default preset (build/, made first when missing: the forms'
# generated headers must exist). Fails on any finding, and when the patterns that choose the
# sources and the headers no longer reach into the rooms.
# Usage: tools/tidy.sh [files...]   (default: every program source of those folders)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v run-clang-tidy >/dev/null || { echo "missing run-clang-tidy (apt-get install clang-tidy)"; exit 1; }
if [[ ! -f build/compile_commands.json || ! -f build/ui/kestrel ]]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target kestrel
fi
# A source at any depth below the four layers, unless it sits in a tests/, bench/ or fuzz/ folder.
sources="$(pwd)/(platform|trace|engine|ui)/((?!tests/|bench/|fuzz/)[^/]+/)*[^/]+\.cpp$"
# Both patterns must reach a file two rooms deep, or a room would be skipped without a word.
python3 - "$sources" .clang-tidy build/compile_commands.json <<'PY'
import json, re, sys
sources, config, commands = sys.argv[1:]
header = re.search(r"^HeaderFilterRegex:\s*'([^']*)'", open(config).read(), re.M).group(1)
files = {c["file"] for c in json.load(open(commands))}
chosen = [f for f in files if re.search(sources, f)]
deep = [f for f in chosen if "/platform/serial/termios/" in f]
wrong = [f for f in chosen if re.search(r"/(tests|bench|fuzz)/", f)]
if not deep or wrong or not re.search(header, "/src/platform/serial/termios/TermiosPort.h"):
    sys.exit(f"tidy patterns: {len(deep)} termios sources chosen, {len(wrong)} test sources chosen, "
             f"header filter {header!r}")
print(f"tidy: {len(chosen)} sources, {len(deep)} of them in platform/serial/termios/")
PY
if (($#)); then
  files=("$@")
else
  files=("$sources")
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
