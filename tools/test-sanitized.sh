#!/usr/bin/env bash
# Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# ./build-asan (or $VELMARION_SANITIZE_BUILD_DIR) and runs the whole test suite
# there. Any sanitizer report fails the run, also one from a program a test
# started. Expects the dependencies in place (tools/test.sh installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMARION_SANITIZE_BUILD_DIR:-$root/build-asan}
# No optimisation and line tables only keep the build cheap; reports still
# name file and line. Batched, private and locked like tools/build.sh; the
# lock goes with the subshell, before the tests start programs that may
# outlive them.
flags="-O0 -gline-tables-only"
(
  umask 077
  mkdir -p "$build"
  "$root/tools/private-build-folder.sh" "$build"
  exec {lock}>>"$build/build.lock"
  flock "$lock"
  cmake -S "$root" -B "$build" -DVELMARION_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_C_FLAGS_DEBUG=$flags" "-DCMAKE_CXX_FLAGS_DEBUG=$flags" -DCMAKE_UNITY_BUILD=ON \
    >/dev/null
  cmake --build "$build" -j "$(nproc)"
)

# The programs write their reports here (cmake/Sanitizers.cmake).
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=$?
if compgen -G "$reports/*" >/dev/null; then
  cat "$reports"/* >&2
  echo "Sanitizer reports in $reports" >&2
  status=1
fi
exit "$status"
