#!/usr/bin/env bash
# Builds the Debian package from a build folder, installs it, checks what it put in place, starts
# the installed program on a virtual X display (with openbox as window manager), keeps a
# screenshot, and removes the package again.
#
# Where it installs: with dpkg into the system when run as root with CI=true (a throw-away CI
# machine, and dpkg then also checks that the package's dependencies are met); elsewhere into a
# scratch root with dpkg-deb, leaving the machine as it was, after apt has checked the dependencies
# in a dry run.
#
# Usage: test-package.sh <build folder> <artifacts folder>
set -euo pipefail
build=$(realpath "$1")
artifacts=$2
mkdir -p "$artifacts"
artifacts=$(realpath "$artifacts")

# The end-to-end scripts' library: the tool check, fail, and in the session below the display's
# window manager, the program's start and the waits.
lib=$(realpath "$(dirname "$0")/../ui/tests/e2e/lib.sh")
source "$lib"
e2e_requires cpack dpkg-deb xvfb-run openbox xdotool xprop import identify

work=$(mktemp -d /tmp/kestrel-package-XXXXXX)
installed_with_dpkg=
app_pid=
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  if [[ -n "$installed_with_dpkg" ]]; then
    dpkg -r kestrel >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. The package.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work"/out/kestrel_*.deb)
[[ -f "${debs[0]}" ]] || fail "no kestrel_*.deb made"
deb=${debs[0]}
echo "package: $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for needed in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6printsupport6 \
  qt6-qpa-plugins; do
  [[ ",$depends" == *", $needed"* || ",$depends" == *",$needed"* ]] || fail "Depends lacks $needed"
done
cp "$deb" "$artifacts/"

# 2. Install.
if [[ "${CI:-}" == "true" && $(id -u) -eq 0 ]]; then
  dpkg -i "$deb" || fail "dpkg -i"
  installed_with_dpkg=1
  root=
else
  apt-get install --simulate --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "the package's dependencies cannot be met"; }
  root=$work/root
  dpkg-deb -x "$deb" "$root"
fi
prefix=$root/usr

for file in bin/kestrel share/applications/org.velmora.kestrel.desktop \
  share/metainfo/org.velmora.kestrel.metainfo.xml share/man/man1/kestrel.1.gz \
  share/icons/hicolor/scalable/apps/org.velmora.kestrel.svg; do
  [[ -f "$prefix/$file" ]] || fail "not installed: /usr/$file"
done
for size in 16 22 24 32 48 64 128 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/org.velmora.kestrel.png
  [[ -f "$icon" ]] || fail "no ${size}x${size} icon"
  [[ $(identify -format '%wx%h' "$icon") == "${size}x${size}" ]] || fail "icon $icon is not ${size}x${size}"
done
if [[ -n "$installed_with_dpkg" ]]; then
  [[ "$(command -v kestrel)" == /usr/bin/kestrel ]] || fail "kestrel is not on the PATH"
  man -w kestrel >/dev/null || fail "man does not find kestrel(1)"
fi
zcat "$prefix/share/man/man1/kestrel.1.gz" | grep -q dialout || fail "man page without dialout"

# 3. The installed program answers --help and --version without a display.
help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/kestrel" --help)
[[ "$help" == "Usage: kestrel "* ]] || fail "--help printed: $help"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$prefix/bin/kestrel" --version)
echo "installed: $version"
[[ "$version" == "kestrel "* ]] || fail "--version printed: $version"

# 4. It starts on a display with a window manager, opening the port named on its command line.
cat >"$work/session.sh" <<'EOF'
set -euo pipefail
source "$1" "$2" "$3" # the library, with the program and the artefacts folder
e2e_start package 1024x768
start_window_manager
start_kestrel vnull0
# The main window's title names the active port window once that has opened (about a minute at
# most on a loaded machine).
title() { xdotool getwindowname "$(main_window)" 2>/dev/null; }
port_window_shown() { [[ -n "$(title)" && "$(title)" != kestrel ]]; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
wait_for 60 eval 'port_window_shown || ended' || fail "main window title: '$(title || true)'"
if ended; then
  status=0
  wait "$pid" || status=$?
  pid=
  fail "the program ended with status $status"
fi
sleep 1 # the first availability pass and the paint
screenshot package_installed.png
kill "$pid" 2>/dev/null || true
wait "$pid" || true
pid=
EOF
KESTREL_E2E_INNER=1 xvfb-run -a -s "-screen 0 1024x768x24" bash "$work/session.sh" "$lib" \
  "$prefix/bin/kestrel" "$artifacts" ||
  fail "the installed program showed no main window with vnull0's port window"
echo "started the installed program: $artifacts/package_installed.png"

# 5. Remove.
if [[ -n "$installed_with_dpkg" ]]; then
  dpkg -r kestrel || fail "dpkg -r"
  installed_with_dpkg=
  [[ ! -e /usr/bin/kestrel ]] || fail "/usr/bin/kestrel left after removal"
  [[ ! -e /usr/share/applications/org.velmora.kestrel.desktop ]] || fail "desktop entry left"
else
  rm -rf "$root"
fi
echo "package installed, started and removed"
