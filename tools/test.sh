#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
# The browser test drives Debian's Chromium with playwright-core from npm;
# only the tests need it, so only they fetch it.
browser_tests=$root/tests/browser
[ -d "$browser_tests/node_modules/playwright-core" ] || (cd "$browser_tests" && npm ci --no-audit --no-fund)
# The benchmarks too, which nothing else builds, so they keep building; the
# suite does not run them.
"$root/tools/build.sh" all benchmarks
cd "${VELMARION_BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)"
