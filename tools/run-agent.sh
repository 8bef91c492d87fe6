#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
"$root/tools/build.sh"
build=${VELMARION_BUILD_DIR:-$root/build}
logdir=${VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX:-${XDG_STATE_HOME:-$HOME/.local/state}/Velmarion}
echo "Log: $logdir/VelmarionHelper.log"
echo "Control API: https://127.0.0.1:17210 (the first free port of 17210-17219; the log names the one taken)"
exec "$build/Velmarion Helper.app/Contents/MacOS/Velmarion Helper"
