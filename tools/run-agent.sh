#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
"$root/tools/build.sh"
build=${VELMARION_BUILD_DIR:-$root/build}
logdir=${VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX:-${XDG_STATE_HOME:-$HOME/.local/state}/Velmarion}
log=$logdir/VelmarionHelper.log
echo "Log: $log"
seen=0
[ -f "$log" ] && seen=$(wc -l < "$log")
"$build/Velmarion Helper.app/Contents/MacOS/Velmarion Helper" &
agent=$!
trap 'kill "$agent" 2>/dev/null' INT TERM EXIT
# The agent takes the first free port of 17210-17219 and logs which one.
address=
for _ in $(seq 200); do
  address=$(tail -n +"$((seen + 1))" "$log" 2>/dev/null | grep -o 'Listening on port [0-9.:]*' | tail -n 1 | cut -d' ' -f4 || true)
  [ -n "$address" ] && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$address" ]; then
  echo "Control API: https://$address/api/v1/version"
  echo "Control panel: https://$address/"
else
  echo "Control API: not listening (all of 17210-17219 taken?); see the log"
fi
wait "$agent"
