#!/usr/bin/env bash
# The real program's command line without any display: --help and --version answer and end with
# status 0, a mistyped option gets a clear message and status 2, all before Qt looks for a screen.
# Usage: e2e_command_line.sh <kestrel binary> <artifacts folder (unused)>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
kestrel=$1
e2e_begin cli

# Runs the program with no display of any kind; stdout, stderr and the status land in $work.
run() {
  local status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$work" "$kestrel" "$@" \
    >"$work/out" 2>"$work/err" </dev/null || status=$?
  echo "$status" >"$work/status"
}
expect() { # status, what stdout must start with, what stderr must hold ("" for empty)
  local status out err
  status=$(cat "$work/status")
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  [[ "$status" == "$1" ]] || fail "status $status, wanted $1; stdout: $out; stderr: $err"
  [[ "$out" == "$2"* ]] || fail "stdout: $out"
  if [[ -z "$3" ]]; then
    [[ -z "$err" ]] || fail "stderr: $err"
  else
    [[ "$err" == *"$3"* ]] || fail "stderr: $err"
  fi
}

for option in --help -h; do
  run "$option"
  expect 0 "Usage: kestrel " ""
  grep -q -- "--version" "$work/out" || fail "help without --version"
done
run --version
expect 0 "kestrel 1." ""
run vnull0 --no-such-option
expect 2 "" "unknown option '--no-such-option'"
grep -q -- "--help" "$work/err" || fail "no pointer to --help: $(cat "$work/err")"
[[ ! -s "$work/out" ]] || fail "stdout on error: $(cat "$work/out")"
run -platform
expect 2 "" "option '-platform' needs a value"
echo "command line answered without a display"
