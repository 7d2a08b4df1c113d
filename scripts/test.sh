#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build,
# then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Set KESTREL_SKIP_SANITIZE=1 to run the normal build only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

run_suite() {
  local dir=$1
  ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 900
}

# Every C++ source is in the one format .clang-format gives.
"$root/scripts/check-format.sh"

# The browser tests' pinned packages (playwright-core; no browser is downloaded).
(cd "$root/tests/ui" && npm ci --no-audit --no-fund --loglevel=error)

# A new compiler warning in the project's own files fails the build.
export KESTREL_WERROR=1
"$root/scripts/build.sh"
run_suite "$root/build"
if [ "${KESTREL_SKIP_SANITIZE:-0}" != "1" ]; then
  "$root/scripts/build.sh" --sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" \
    run_suite "$root/build-asan"
fi
echo "test.sh: all tests passed"
