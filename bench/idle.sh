#!/usr/bin/env bash
# What the agent costs while nothing happens: starts the built agent with a
# home of its own, in a network namespace of its own (so the API ports are free
# whatever other agents on this machine hold), lets it settle, and prints its
# wake-ups a second (voluntary and involuntary context switches summed over all
# its threads), its CPU share and its memory over the window.
# Usage: bench/idle.sh [BUILD_DIR [SECONDS [SETTLE_SECONDS]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${VELMARION_BUILD_DIR:-$root/build}}" && pwd)
seconds=${2:-60}
settle=${3:-5}
if [ -z "${VEL_TEST_NETNS:-}" ]; then
  cmake --build "$build" --target velmarion-helper -j4 >/dev/null
  exec "$root/tests/run-isolated.sh" "$(cd "$(dirname "$0")" && pwd)/idle.sh" "$build" "$seconds" "$settle"
fi

log="$XDG_STATE_HOME/Velmarion/VelmarionHelper.log"
"$build/Velmarion Helper.app/Contents/MacOS/Velmarion Helper" &
agent=$!
trap 'kill $agent 2>/dev/null; wait $agent 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  grep -q 'Listening on port' "$log" 2>/dev/null && break
  kill -0 $agent 2>/dev/null || { echo "the agent ended" >&2; exit 1; }
  sleep 0.1
done
grep -q 'Listening on port' "$log" || { echo "the agent does not listen" >&2; exit 1; }
sleep "$settle"

# One line per thread: "tid switches voluntary run_ns name". Reading /proc does
# not wake the agent.
sample() {
  local task
  for task in /proc/$agent/task/*; do
    {
      awk -v tid="${task##*/}" '/^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
        END {printf "%s %d %d ", tid, v + n, v}' "$task/status"
      awk '{printf "%s ", $1}' "$task/schedstat"
      tr ' ' '_' <"$task/comm"
    } 2>/dev/null || true
  done
}
# utime + stime of the whole process in clock ticks, exited threads included.
# The program name holds a blank, so fields are counted after its ")".
ticks() {
  sed 's/.*) //' "/proc/$agent/stat" | awk '{print $12 + $13}'
}

# Threads are sampled every second, so one that comes and goes within the
# window counts from zero, and one that ends counts up to its last sample.
samples=$(mktemp)
start_ticks=$(ticks)
start_ns=$(date +%s%N)
for ((i = 0; i <= seconds; i++)); do
  sample | sed "s/^/$i /" >>"$samples"
  # Sleeps to the next whole second of the window, so slow samples do not stretch it.
  ((i < seconds)) && sleep "$(awk -v due=$((start_ns + (i + 1) * 1000000000)) -v now="$(date +%s%N)" \
    'BEGIN {print (due > now ? (due - now) / 1e9 : 0)}')"
done
end_ns=$(date +%s%N)
end_ticks=$(ticks)
memory=$(awk '/^VmRSS/ {rss = $2} /^VmHWM/ {hwm = $2} END {printf "%.1f MiB (peak %.1f MiB)", rss / 1024, hwm / 1024}' \
  "/proc/$agent/status")

awk -v wall_ns=$((end_ns - start_ns)) -v ticks=$((end_ticks - start_ticks)) -v hz="$(getconf CLK_TCK)" \
  -v last_round="$seconds" -v memory="$memory" -v settle="$settle" '
  {
    round = $1; tid = $2
    if (!(tid in first)) {
      order[++count] = tid
      came[tid] = round > 0
      first[tid] = round > 0 ? 0 : $3; firstVoluntary[tid] = round > 0 ? 0 : $4; firstRun[tid] = round > 0 ? 0 : $5
    }
    latest[tid] = $3; latestVoluntary[tid] = $4; latestRun[tid] = $5; name[tid] = $6; seen[tid] = round
  }
  END {
    wall = wall_ns / 1e9
    for (i = 1; i <= count; i++) {
      tid = order[i]
      switches[tid] = latest[tid] - first[tid]
      total += switches[tid]; voluntary += latestVoluntary[tid] - firstVoluntary[tid]; run += latestRun[tid] - firstRun[tid]
      arrived += came[tid]; left += seen[tid] < last_round
    }
    printf "idle agent over %.1f s, after %d s to settle; %d threads (%d came, %d went)\n", wall, settle, count, arrived, left
    printf "%-34s %8.2f /s (voluntary %.2f, involuntary %.2f)\n", "wake-ups (context switches)", total / wall,
      voluntary / wall, (total - voluntary) / wall
    printf "%-34s %8.4f %% of one CPU\n", "CPU, utime + stime", 100 * ticks / hz / wall
    printf "%-34s %8.4f %% of one CPU\n", "CPU, scheduler run time", 100 * run / 1e9 / wall
    printf "%-34s %s\n", "RSS at the end", memory
    for (i = 1; i <= count; i++) {
      tid = order[i]
      printf "  thread %-8s %-20s %8.2f wake-ups/s  %8.4f %% CPU\n", tid, name[tid], switches[tid] / wall,
        100 * (latestRun[tid] - firstRun[tid]) / 1e9 / wall
    }
  }' "$samples"
rm -f "$samples"
