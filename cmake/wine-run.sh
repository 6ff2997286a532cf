#!/usr/bin/env bash
# Runs a Windows program under wine64 in the test run's prefix: KESTREL_WINEPREFIX, made by
# cmake/wine-prefix.sh (the "wine_prefix" test fixture). The program's exit status is wine's.
set -euo pipefail
: "${KESTREL_WINEPREFIX:?names the wine prefix of the test run, see cmake/wine-prefix.sh}"
export WINEPREFIX=$KESTREL_WINEPREFIX WINEDEBUG=${WINEDEBUG:--all}
exec /usr/lib/wine/wine64 "$@"
