#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools
          libgtest-dev libgmock-dev libbenchmark-dev libgl-dev libudev-dev socat xvfb xauth imagemagick
          fonts-dejavu-core util-linux procps x11-utils xdotool xxd ser2net python3-serial
          appstream clang-tidy desktop-file-utils man-db openbox
          g++-mingw-w64-x86-64-posix wine64 googletest)
# Another com port server for the remote-port tests, and strace, which shows what a server asks of its line.
packages+=(sredird strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
