#!/usr/bin/env bash
# Configures and builds into ./build (or $VELMARION_BUILD_DIR): the CMake
# targets named as arguments, or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMARION_BUILD_DIR:-$root/build}
# What is built holds the listener's private key: for this account alone.
umask 077
mkdir -p "$build"
"$root/tools/private-build-folder.sh" "$build"
# One build of a folder at a time (tools/run-agent.sh and tools/test.sh
# started together): two would write the same files. The second finds the
# first's work done.
exec {lock}>>"$build/build.lock"
flock "$lock"
# A unity build compiles the sources of a target in batches, not one by one:
# a full build takes about half the time.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON >/dev/null
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
