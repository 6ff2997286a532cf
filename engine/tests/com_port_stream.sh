#!/usr/bin/env bash
# The port stream test (port_stream_test.cpp) on ports of the system, 16 MiB through a socat pty
# pair, under the port name COM7 with COM8 as its far end:
#   com_port_stream.sh windows WINE_RUN ENGINE_TESTS_EXE WORK
#     under wine, whose prefix (KESTREL_WINEPREFIX) maps COM7 and COM8 to the pair's ends; the
#     report is kept as WORK/windows-report.txt.
#   com_port_stream.sh linux ENGINE_TESTS WORK
#     the Linux build's test on the same bytes, COM7 and COM8 being links to the pair's ends in a
#     device folder of its own; its report must be byte for byte the one made under wine, but for
#     the line that says when. Exits 77 (skipped) when there is no Linux build or no report from
#     wine to compare with.
set -euo pipefail
mode=$1
shift
bytes=${KESTREL_STREAM_BYTES:-16777216}

socat_pid=
cleanup() {
  [[ -n $socat_pid ]] && kill "$socat_pid" 2>/dev/null || true
}
trap cleanup EXIT

# Starts a socat pty pair with its ends linked at $1 and $2.
start_pair() {
  rm -f "$1" "$2"
  socat "pty,raw,echo=0,link=$1" "pty,raw,echo=0,link=$2" &
  socat_pid=$!
  for _ in $(seq 100); do
    [[ -e $1 && -e $2 ]] && return 0
    sleep 0.05
  done
  echo "socat made no pty pair" >&2
  exit 1
}

case $mode in
windows)
  wine_run=$1 exe=$2 work=$3
  mkdir -p "$work"
  rm -f "$work/windows-report.txt"
  start_pair "$work/win-a" "$work/win-b"
  : "${KESTREL_WINEPREFIX:?names the wine prefix of the test run}"
  # wine's own way of naming a port: its Ports key, from which it makes the dosdevices links and
  # lists the ports in the device map (HARDWARE\DEVICEMAP\SERIALCOMM) when it next starts.
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n"COM7"="%s"\r\n"COM8"="%s"\r\n' \
    "$(readlink -f "$work/win-a")" "$(readlink -f "$work/win-b")" >"$work/ports.reg"
  "$wine_run" reg import "Z:$(echo "$work/ports.reg" | tr / '\\')" >/dev/null 2>&1
  # No other test runs in the prefix meanwhile (the tests share a resource lock): its server
  # ends a few seconds after this last program, and the next start reads the key.
  WINEPREFIX=$KESTREL_WINEPREFIX /usr/lib/wine/wineserver -w
  # wine's purge leaves a pending read pending, where the documentation of PurgeComm says the
  # abort flag ends it: that test is left out here.
  KESTREL_STREAM_PORT=COM7 KESTREL_STREAM_PEER=COM8 KESTREL_STREAM_BYTES=$bytes \
    KESTREL_STREAM_LISTED=1 KESTREL_STREAM_REPORT="Z:$(echo "$work/windows-report.txt" | tr / '\\')" \
    "$wine_run" "$exe" --gtest_brief=1 \
      --gtest_filter='PortStream.*:PortCalls.*:-PortCalls.PurgeRxAbortEndsAPendingReadAsAborted'
  test -s "$work/windows-report.txt"
  ;;
linux)
  exe=$1 work=$2
  if [[ ! -x $exe ]]; then
    echo "No Linux build at $exe (cmake --preset default && cmake --build --preset default):" \
         "the report made under wine is not compared." >&2
    exit 77
  fi
  if ! "$exe" --gtest_list_tests --gtest_filter='PortStream.*' | grep -q EveryByte; then
    echo "The Linux build at $exe has no port stream test yet: build it again." >&2
    exit 77
  fi
  if [[ ! -s $work/windows-report.txt ]]; then
    echo "No report from the test under wine in $work to compare with." >&2
    exit 77
  fi
  mkdir -p "$work/dev"
  rm -f "$work/linux-report.txt"
  start_pair "$work/dev/COM7" "$work/dev/COM8"
  KESTREL_DEV_DIR=$work/dev KESTREL_STREAM_PORT=COM7 KESTREL_STREAM_PEER=COM8 \
    KESTREL_STREAM_BYTES=$bytes KESTREL_STREAM_REPORT=$work/linux-report.txt \
    "$exe" --gtest_brief=1 --gtest_filter='PortStream.*:PortCalls.*'
  # The heading's time line says when each report was made; all else must be the same.
  sed '/^Trace created: /d' "$work/windows-report.txt" >"$work/windows-report.body"
  sed '/^Trace created: /d' "$work/linux-report.txt" >"$work/linux-report.body"
  cmp "$work/linux-report.body" "$work/windows-report.body"
  rm -f "$work/linux-report.body" "$work/windows-report.body"
  echo "The reports made under wine and on Linux are the same ($(stat -c %s "$work/linux-report.txt") bytes)."
  ;;
*)
  echo "usage: $0 windows WINE_RUN EXE WORK | linux EXE WORK" >&2
  exit 2
  ;;
esac
