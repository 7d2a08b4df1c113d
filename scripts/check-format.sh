#!/usr/bin/env bash
# Checks that every C++ source the repository tracks is formatted as .clang-format says, and
# names the files that are not. With --fix it formats them in place instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=check
[ "${1:-}" = "--fix" ] && mode=fix

mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' \
  'tools/*.cpp' 'tools/*.h' 'bench/*.cpp' 'bench/*.h')
if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" clang-format -i
  exit 0
fi

# clang-format names each file it would change, once a change; each batch answers with one
# sorted list, written at once, so that parallel batches do not mix their lines.
command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed"; exit 1; }
if ! unformatted=$(printf '%s\0' "${files[@]}" | xargs -0 -n 40 -P "$(nproc)" bash -c \
  'set -o pipefail; clang-format --dry-run "$@" 2>&1 | sed -n "s/^\([^:]*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p" | sort -u' bash \
  | sort -u); then
  echo "check-format: clang-format failed"
  exit 1
fi
if [ -n "$unformatted" ]; then
  echo "check-format: these files are not formatted as .clang-format says (scripts/check-format.sh --fix formats them):"
  echo "$unformatted" | sed 's/^/  /'
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
