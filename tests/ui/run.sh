#!/usr/bin/env bash
# Runs the browser tests of the front end against tools/ui_host (path in KESTREL_UI_HOST).
# The pinned test packages are installed first when they are missing.
set -euo pipefail
# Paths given relative to where the script was started from stay valid after the cd below.
for var in KESTREL_UI_HOST KESTREL_CORPUS_DIR KESTREL_UI_SCREENSHOT_DIR; do
  value=${!var:-}
  if [ -n "$value" ] && [ "${value#/}" = "$value" ]; then export "$var=$PWD/$value"; fi
done
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  command -v npm >/dev/null || { echo "run.sh: npm is needed for the browser tests" >&2; exit 1; }
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 --test-timeout=180000 ./*.test.mjs
