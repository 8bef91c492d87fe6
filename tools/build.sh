#!/usr/bin/env bash
# Configures and builds into ./build (or $VELMARION_BUILD_DIR): the CMake
# targets named as arguments, or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMARION_BUILD_DIR:-$root/build}
# A unity build compiles the sources of a target in batches, not one by one:
# a full build takes about half the time.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON >/dev/null
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
