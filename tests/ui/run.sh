#!/usr/bin/env bash
# Runs the browser tests of the front end against tools/ui_host (path in KESTREL_UI_HOST).
# The pinned test packages are installed first when they are missing.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  command -v npm >/dev/null || { echo "run.sh: npm is needed for the browser tests" >&2; exit 1; }
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 --test-timeout=180000 ./*.test.mjs
