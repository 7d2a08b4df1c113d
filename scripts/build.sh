#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize): everything, or only the
# targets named after the options (the program alone is "kestrel").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-asan"
  extra=(-DKESTREL_SANITIZE=ON)
  shift
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
# KESTREL_WERROR=1 (set by the test command) makes any compiler warning fail the build.
[ "${KESTREL_WERROR:-0}" = "1" ] && extra+=(-DKESTREL_WERROR=ON)
# A compiler cache, when one is installed, makes rebuilds of unchanged sources cheap.
command -v ccache >/dev/null && extra+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$dir" -G Ninja "${extra[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
