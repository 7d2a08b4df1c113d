#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests, benchmarks and tools), and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" kestrel
exec "$root/build/src/app/kestrel" "$@"
