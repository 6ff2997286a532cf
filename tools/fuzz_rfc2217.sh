#!/usr/bin/env bash
# Builds the remote-port parser's fuzzer with clang (libFuzzer, AddressSanitizer, UBSan) and runs
# it: 1,000,000 runs by default, or as many as the first argument says. Needs clang and
# libfuzzer-14-dev. Usage: bash tools/fuzz_rfc2217.sh [runs] [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-1000000}
out=${2:-$root/build-fuzz}
mkdir -p "$out/corpus"
cxx=$(command -v clang++ || command -v clang++-14)
"$cxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$root/platform/serial/rfc2217/fuzz/rfc2217_fuzz.cpp" "$root/platform/serial/rfc2217/Rfc2217Protocol.cpp" \
  -o "$out/rfc2217_fuzz"
# Seeds: an opening negotiation with answers, and a stream of payload, notes and broken pieces.
printf '\x00\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c\xff\xfb\x01\xff\xfa\x2c\x65\x00\x01\xc2\x00\xff\xf0' \
  > "$out/corpus/seed-open"
printf '\x03a\xff\xffb\xff\xfa\x2c\x6b\x31\xff\xf0\xff\xfa\x2c\x6a\x10\xff\xf0\xff\xfa\x2c\x6c\xff\xf1' \
  > "$out/corpus/seed-notes"
"$out/rfc2217_fuzz" -runs="$runs" -max_len=512 "$out/corpus"
