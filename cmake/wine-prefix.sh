#!/usr/bin/env bash
# The wine prefix of one test run: "make DIR" creates it afresh (about 15 s), "remove DIR" stops
# its wine server and deletes it. The tests find it through KESTREL_WINEPREFIX.
set -euo pipefail
action=$1 dir=$2
case $action in
make)
  rm -rf "$dir"
  mkdir -p "$dir"
  WINEPREFIX=$dir WINEDEBUG=-all /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
  # The prefix is ready once the registry is written; wineboot may leave its server running.
  WINEPREFIX=$dir /usr/lib/wine/wineserver -w
  test -f "$dir/system.reg"
  ;;
remove)
  WINEPREFIX=$dir /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 make|remove DIR" >&2
  exit 2
  ;;
esac
