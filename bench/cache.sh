#!/usr/bin/env bash
# The package cache through the real agent, one scenario a run: the folders
# and disk the cache holds afterwards, or the launch time on a busy machine.
# Runs in network, mount and PID namespaces of its own (tests/run-isolated.sh
# and unshare), so the API ports are free, the cache may sit on a tmpfs and
# only the processes started here are the user's. Packages are zip archives
# signed with the build's development key, served over plain HTTP.
# Usage: bench/cache.sh SCENARIO [BUILD_DIR]
#   refused     32 tasks held, then 40 launches of a 5 MiB package, each under a new md5
#   selfremove  a program of a 5 MiB package that removes its own file, launched
#               every 1.5 s for 150 s, each launch with a task id of its own
#   md5names    one 5 MiB package under 40 md5 values, launched one after another
#               with one task id
#   appnames    one 5 MiB package under ever new application names until a launch
#               fails, with the cache on a 512 MiB tmpfs
#   busy        first launches of a small package, 10 under new application names
#               and 10 under new md5 values of one application, on a quiet system,
#               then beside 3,400 processes of the user and one that holds 20,000
#               mappings and as many descriptors as it may
# The agent is BUILD_DIR's (default ./build); AGENT names another program of
# the same build's keys, such as a copy of an older build.
set -euo pipefail
scenario=${1:?scenario: refused, selfremove, md5names, appnames or busy}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${2:-${VELMARION_BUILD_DIR:-$root/build}}" && pwd)
if [ -z "${VEL_TEST_NETNS:-}" ]; then
  exec "$root/tests/run-isolated.sh" unshare --pid --fork --mount-proc "$root/bench/cache.sh" "$scenario" "$build"
fi

agent=${AGENT:-"$build/Velmarion Helper.app/Contents/MacOS/Velmarion Helper"}
keys="$build/devkeys"
work=$(mktemp -d "$TMPDIR/cachebench.XXXXXX")
www="$work/www"
cache="$work/cache"
mkdir -p "$www" "$cache"
chmod 700 "$cache"
mib=$((1024 * 1024))

# $1 the archive, $2 bytes of random data beside the program, $3 the program.
make_package() {
  python3 - "$@" <<'EOF'
import os, sys, zipfile
out, size, program = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with zipfile.ZipFile(out, 'w', zipfile.ZIP_STORED) as archive:
    entry = zipfile.ZipInfo('bin/run.sh')
    entry.external_attr = 0o100755 << 16
    archive.writestr(entry, program)
    archive.writestr('data.bin', os.urandom(size))
EOF
  openssl dgst -sha512 -sign "$keys/signing-private.pem" -out "$1.sig" "$1"
  od -An -v -tx1 "$1.sig" | tr -d ' \n' >"$1.hex"
}

tag=$(. /etc/os-release && echo "$ID-$(uname -m)")
# $1 the manifest's name, $2 the application, $3 the md5 it names, $4 the package.
write_manifest() {
  cat >"$www/$1.xml" <<EOF
<helper version="1.0">
  <app name="$2">
    <target os="$tag">
      <url>$(basename "$4")</url>
      <md5>$3</md5>
      <signature>$(cat "$4.hex")</signature>
      <archiveType>zip</archiveType>
      <executableName>bin/run.sh</executableName>
    </target>
  </app>
</helper>
EOF
}

start_agent() {
  VELMARION_HELPER_ALTERNATE_TEMP_PATH_OSX=$cache VELMARION_HELPER_DISABLE_CRASH_REPORTS=1 "$agent" \
    >"$work/agent.out" 2>&1 &
  local log="$XDG_STATE_HOME/Velmarion/VelmarionHelper.log"
  for _ in $(seq 200); do
    port=$(grep -o 'Listening on port 127.0.0.1:[0-9]*' "$log" 2>/dev/null | tail -n 1 | cut -d: -f2 || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the agent does not listen" >&2; exit 1; }
  (cd "$www" && exec python3 -u -m http.server 0 --bind 127.0.0.1 >"$work/server.log" 2>&1) &
  until grep -q ' port ' "$work/server.log" 2>/dev/null; do sleep 0.1; done
  files="http://127.0.0.1:$(grep -o ' port [0-9]*' "$work/server.log" | cut -d' ' -f3)"
}

# $1 the application, $2 the manifest's name, $3 the task id, $4 the heartbeat
# period. Sets `code` (the answer's) and `seconds` (request to answer).
launch() {
  seconds=$(curl -s --cacert "$keys/ca.pem" -o "$work/answer" -w '%{time_total}' -G \
    --data-urlencode "app=$1" --data-urlencode "url=$files/$2.xml" --data-urlencode "taskId=$3" \
    --data-urlencode "heartbeat=$4" "https://127.0.0.1:$port/api/v1/launch")
  code=$(grep -o '"code": [0-9]*' "$work/answer" | awk '{print $2}')
}

# Waits until the task has ended.
ended() {
  for _ in $(seq 100); do
    curl -s --cacert "$keys/ca.pem" "https://127.0.0.1:$port/api/v1/tasks/$1" | grep -q '"terminated":true' && return
    sleep 0.1
  done
  echo "task $1 did not end" >&2
  exit 1
}

report() {
  local folders
  folders=$(find "$cache" -mindepth 2 -maxdepth 2 -type d -name 'checksum_*' | wc -l)
  printf '%-40s package folders %4d   disk used %6s MiB   free on the cache'"'"'s file system %s MiB\n' "$1" \
    "$folders" "$(du -sm "$cache" | cut -f1)" "$(($(stat -f -c '%a * %S' "$cache") / mib))"
}

answers() {
  sort | uniq -c | awk '{printf "%s%d x %s", sep, $1, $2; sep = ", "} END {print ""}'
}

case "$scenario" in
refused)
  make_package "$www/hold.zip" 1024 $'#!/bin/sh\nexec sleep 600\n'
  write_manifest hold Hold hold "$www/hold.zip"
  make_package "$www/big.zip" $((5 * mib)) $'#!/bin/sh\necho started\n'
  start_agent
  for i in $(seq 32); do
    launch Hold hold "hold$i" 0
    [ "$code" = 0 ] || { echo "holding task $i answered $code" >&2; exit 1; }
  done
  report "32 tasks held"
  SECONDS=0
  for i in $(seq 40); do
    write_manifest "big$i" Big "$(printf 'md5name%03d' "$i")" "$www/big.zip"
    launch Big "big$i" "big$i" 1
    echo "$code"
  done | answers
  echo "40 launches in $SECONDS s"
  report "after 40 launches"
  ;;
selfremove)
  make_package "$www/self.zip" $((5 * mib)) $'#!/bin/sh\nrm -f "$0"\n'
  write_manifest self Self self "$www/self.zip"
  start_agent
  for i in $(seq 100); do
    launch Self self "self$i" 0
    echo "$code" >>"$work/codes"
    ((i % 20 == 0)) && report "after $i launches ($((i * 3 / 2)) s)"
    sleep 1.5
  done
  answers <"$work/codes"
  ;;
md5names)
  make_package "$www/named.zip" $((5 * mib)) $'#!/bin/sh\necho started\n'
  start_agent
  for i in $(seq 40); do
    write_manifest "named$i" Named "$(printf 'md5name%03d' "$i")" "$www/named.zip"
    launch Named "named$i" named 1
    echo "$code" >>"$work/codes"
    [ "$code" = 0 ] && ended named
  done
  answers <"$work/codes"
  report "after 40 md5 names"
  ;;
appnames)
  mount -t tmpfs -o size=512m,mode=0700 tmpfs "$cache"
  make_package "$www/app.zip" $((5 * mib)) $'#!/bin/sh\necho started\n'
  start_agent
  for i in $(seq 120); do
    write_manifest "app$i" "App$i" appmd5 "$www/app.zip"
    launch "App$i" "app$i" app 1
    [ "$code" = 0 ] || break
    ended app
  done
  echo "launch $i answered $code"
  grep -m 1 -o 'ERROR: Could not [a-z]* .*' "$XDG_STATE_HOME/Velmarion/VelmarionHelper.log" || true
  report "after $i application names"
  ;;
busy)
  make_package "$www/small.zip" 65536 $'#!/bin/sh\necho started\n'
  start_agent
  # $1 what they are beside, $2 the first number, $3 "apps" for a new
  # application each time (no old folder to remove), "md5s" for a new md5 of
  # one application (one old folder to remove each time). Prints the medians
  # and worst of the launch's answer and of a status query sent right after.
  timed_launches() {
    local app
    for i in $(seq "$2" $(($2 + 9))); do
      if [ "$3" = apps ]; then app="Small$i"; else app=Small; fi
      write_manifest "small$i" "$app" "$(printf 'md5name%03d' "$i")" "$www/small.zip"
      launch "$app" "small$i" small 1
      [ "$code" = 0 ] || { echo "launch $i answered $code" >&2; exit 1; }
      echo "$seconds $(curl -s --cacert "$keys/ca.pem" -o /dev/null -w '%{time_total}' \
        "https://127.0.0.1:$port/api/v1/tasks/small")"
      ended small
    done | awk -v what="$1, new $3" '
      function median(values, count,   i, j, swap) {
        for (i = 2; i <= count; i++)
          for (j = i; j > 1 && values[j - 1] > values[j]; j--) { swap = values[j]; values[j] = values[j - 1]; values[j - 1] = swap }
        return values[int((count + 1) / 2)]
      }
      { launch[NR] = $1 * 1000; status[NR] = $2 * 1000 }
      END {
        printf "%-52s launch median %7.1f ms, worst %7.1f ms; status after it median %7.1f ms, worst %7.1f ms\n", what,
          median(launch, NR), launch[NR], median(status, NR), status[NR]
      }'
  }
  timed_launches "quiet system" 1 apps
  timed_launches "quiet system" 11 md5s
  for _ in $(seq 3400); do sleep 3600 & done
  # As many descriptors as the hard limit lets one process hold, up to 20,000;
  # a mapping outlives the descriptor it was made from.
  ulimit -n "$(ulimit -Hn)"
  python3 - "$www/small.zip" 20000 >"$work/holder.out" 2>&1 <<'EOF' &
import ctypes, mmap, os, resource, sys, time
path, count = sys.argv[1], int(sys.argv[2])
kept = min(count, resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 16)
# libc's mmap, since Python's keeps a descriptor of its own for each mapping.
libc = ctypes.CDLL(None)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
for i in range(count):
    fd = os.open(path, os.O_RDONLY)
    # Each at offset 0, so no two of them merge into one mapping.
    assert libc.mmap(None, 4096, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0) != ctypes.c_void_p(-1).value
    if i >= kept:
        os.close(fd)
print('ready', flush=True)
time.sleep(3600)
EOF
  holder=$!
  until grep -q ready "$work/holder.out"; do
    kill -0 $holder 2>/dev/null || { cat "$work/holder.out" >&2; exit 1; }
    sleep 0.2
  done
  printf '%s processes of the user; the holder: %s mappings, %s descriptors\n' "$(ps -e --no-headers | wc -l)" \
    "$(wc -l <"/proc/$holder/maps")" "$(ls "/proc/$holder/fd" | wc -l)"
  timed_launches "3,400 processes and the holder" 21 apps
  timed_launches "3,400 processes and the holder" 31 md5s
  ;;
*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac
