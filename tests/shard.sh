#!/bin/sh
# Runs a share of the QtTest program's test functions, so that a slow program
# is split into ctest entries that run side by side. The functions are dealt
# by their cost, the costliest first, each to the share that has the least so
# far; each share keeps the source's order. Costs come from the file
# PROGRAM's name + ".costs" beside this script, one "function seconds" a line
# (seconds in the sanitizer build, where the time limit is nearest); a
# function it does not list, such as one added later, costs 1.
# Usage: shard.sh INDEX COUNT PROGRAM [OPTIONS...]
set -eu
index=$1
count=$2
program=$3
shift 3
costs="$(dirname "$0")/$(basename "$program").costs"
[ -f "$costs" ] || costs=/dev/null
# A program that cannot list its functions fails the entry, never passes it empty.
all=$("$program" -functions)
functions=$(printf '%s\n' "$all" | sed -n 's/()$//p' | awk -v i="$index" -v n="$count" -v costs="$costs" '
  BEGIN {
    while ((getline line < costs) > 0) {
      split(line, field, " ")
      if (field[1] !~ /^#/ && field[2] != "") cost[field[1]] = field[2] + 0
    }
  }
  { name[NR] = $1; weight[NR] = ($1 in cost) ? cost[$1] : 1; order[NR] = NR }
  END {
    # Costliest first, ties in source order: the same shares on every run.
    for (a = 2; a <= NR; a++)
      for (b = a; b > 1 && weight[order[b]] > weight[order[b - 1]]; b--) {
        t = order[b]; order[b] = order[b - 1]; order[b - 1] = t
      }
    for (s = 0; s < n; s++) load[s] = 0
    for (a = 1; a <= NR; a++) {
      least = 0
      for (s = 1; s < n; s++) if (load[s] < load[least]) least = s
      load[least] += weight[order[a]]
      share[order[a]] = least
    }
    for (a = 1; a <= NR; a++) if (share[a] == i) print name[a]
  }')
if [ -z "$functions" ]; then
  echo "shard.sh: $program has no test function $index of every $count" >&2
  exit 1
fi
# One argument per function name; names hold no blanks.
# shellcheck disable=SC2086
exec "$program" $functions "$@"
