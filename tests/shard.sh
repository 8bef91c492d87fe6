#!/bin/sh
# Runs the QtTest program's test functions numbered INDEX, INDEX + COUNT,
# INDEX + 2 COUNT, ... (from 0, in their order in the source), so that a slow
# program is split into ctest entries that run side by side. A function added
# later falls into one of them by itself; each keeps the source's order.
# Usage: shard.sh INDEX COUNT PROGRAM [OPTIONS...]
set -eu
index=$1
count=$2
program=$3
shift 3
# A program that cannot list its functions fails the entry, never passes it empty.
all=$("$program" -functions)
functions=$(printf '%s\n' "$all" | sed -n 's/()$//p' | awk -v i="$index" -v n="$count" '(NR - 1) % n == i')
if [ -z "$functions" ]; then
  echo "shard.sh: $program has no test function $index of every $count" >&2
  exit 1
fi
# One argument per function name; names hold no blanks.
# shellcheck disable=SC2086
exec "$program" $functions "$@"
