#!/usr/bin/env bash
# Installs what is missing, builds the agent's bundle (tools/test.sh builds
# the rest), and runs the agent in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/deps.sh"
"$root/tools/build.sh" agent_bundle
build=${VELMARION_BUILD_DIR:-$root/build}
logdir=${VELMARION_HELPER_ALTERNATE_LOG_PATH_OSX:-${XDG_STATE_HOME:-$HOME/.local/state}/Velmarion}
log=$logdir/VelmarionHelper.log
echo "Log: $log"
seen=0
[ -f "$log" ] && seen=$(wc -l < "$log")
# Where the examples of the README read this agent's port: the log's
# "Listening on port" lines do not tell it from an installed agent beside it.
portfile=$build/run-agent.port
"$build/Velmarion Helper.app/Contents/MacOS/Velmarion Helper" &
agent=$!
port=
# Set -e holds in a trap too: the agent already gone is no failure. The port
# file goes with the agent, unless a later run of this script took it over.
on_exit() {
  kill "$agent" 2>/dev/null || true
  if [ -n "$port" ] && [ "$(cat "$portfile" 2>/dev/null)" = "$port" ]; then rm -f "$portfile"; fi
}
trap on_exit EXIT
# Ctrl-C reaches the agent from the terminal itself; a TERM sent to this
# script alone is passed on. Either way the agent ends the normal way and
# this script with the agent's status.
trap '' INT
passed_on=0
trap 'passed_on=1; kill -TERM "$agent" 2>/dev/null || true' TERM

# The port of 17210-17219 that the agent listens on, from the kernel's
# socket table: the log may not be written (a full disk) while it serves.
agent_port() {
  ss -ltnpH 'sport >= :17210 and sport <= :17219' 2>/dev/null \
    | awk -v pid="pid=$agent," 'index($0, pid) { n = split($4, a, ":"); print a[n]; exit }'
}
# The lines this start added to the log; all of it once a rotation emptied it.
new_log_lines() {
  [ -f "$log" ] || return 0
  local lines
  lines=$(wc -l < "$log")
  if ((lines >= seen)); then tail -n +"$((seen + 1))" "$log"; else cat "$log"; fi
}
for _ in $(seq 200); do
  port=$(agent_port)
  [ -n "$port" ] && break
  kill -0 "$agent" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$port" ]; then
  echo "$port" > "$portfile.new" && mv -f "$portfile.new" "$portfile"
  echo "Port: $port (in $portfile while the agent runs)"
  echo "Control API: https://127.0.0.1:$port/api/v1/version"
  echo "Control panel: https://127.0.0.1:$port/"
  # It logs the port once it listens.
  logged=
  for _ in $(seq 20); do
    new_log_lines | grep -F "Listening on port 127.0.0.1:$port" >/dev/null && logged=1 && break
    sleep 0.1
  done
  [ -n "$logged" ] || echo "Log: this start is not in it; it cannot be written (a full disk, no permission?)"
elif kill -0 "$agent" 2>/dev/null; then
  echo "Control API: not listening after 20 seconds; see the log"
else
  echo "Control API: not listening, the agent ended; see its messages above and the log"
fi

# A TERM passed on interrupts the wait (a status above 128) while the agent
# ends: wait for it once more.
while :; do
  passed_on=0
  wait "$agent" && status=0 || status=$?
  [ "$passed_on" -eq 1 ] || break
done
exit "$status"
