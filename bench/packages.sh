#!/usr/bin/env bash
# Package steps of the agent against the reference tools, on the same inputs:
# verify a 1 GiB package (openssl dgst), download 512 MiB over loopback HTTPS
# (curl), unpack 256 MiB in 2000 files (unzip -q).
# Usage: bench/packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
cmake --build "$build" --target benchmarks -j4 >/dev/null
bench="$build/bench/packagebench"
keys="$build/devkeys"
work=$(mktemp -d "${TMPDIR:-/tmp}/velbench.XXXXXX")
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen HOME="$work/home" TMPDIR="$work"
mkdir -p "$HOME"

# Runs a command, prints "<label> <seconds>"; ours also prints its peak growth.
timed() {
  local label=$1; shift
  local TIMEFORMAT=%R seconds
  seconds=$( { time "$@" >"$work/out" 2>/dev/null; } 2>&1 ) || { echo "$label FAILED"; cat "$work/out"; return 1; }
  printf '%-28s %6ss  %s\n' "$label" "$seconds" "$(grep -o 'peak_growth_kib [0-9-]*' "$work/out" || true)"
}

echo "== verify 1 GiB"
head -c 1G /dev/urandom >"$work/pkg.bin"
openssl dgst -sha512 -sign "$keys/signing-private.pem" -out "$work/pkg.sig" "$work/pkg.bin"
od -An -v -tx1 "$work/pkg.sig" | tr -d ' \n' >"$work/pkg.sighex"
cat "$work/pkg.bin" >/dev/null
timed "openssl dgst -verify" openssl dgst -sha512 -verify "$keys/signing-public.pem" -signature "$work/pkg.sig" "$work/pkg.bin"
timed "agent verifySignature" "$bench" verify "$work/pkg.bin" "$work/pkg.sighex"

echo "== download 512 MiB over loopback HTTPS"
mkdir -p "$work/www"
head -c 512M "$work/pkg.bin" >"$work/www/pkg.bin"
rm "$work/pkg.bin"
"$build/tests/vel-test-httpsd" "$work/www" >"$work/port" &
server=$!
until grep -q port "$work/port" 2>/dev/null; do sleep 0.1; done
url="https://127.0.0.1:$(awk '{print $2}' "$work/port")/pkg.bin"
timed "curl" curl -sf --cacert "$keys/ca.pem" -o "$work/curl.bin" "$url"
timed "agent Downloader" "$bench" download "$url" "$work/agent.bin"
cmp "$work/curl.bin" "$work/agent.bin"
rm -f "$work/curl.bin" "$work/agent.bin" "$work/www/pkg.bin"

echo "== unzip 256 MiB in 2000 files"
mkdir -p "$work/src"
head -c 192M /dev/urandom | base64 -w 76 >"$work/text"
split -a 4 -d -n 2000 "$work/text" "$work/src/file"
rm "$work/text"
(cd "$work/src" && zip -q -1 -r "$work/pkg.zip" .)
rm -rf "$work/src"
mkdir -p "$work/u1" "$work/u2"
timed "unzip -q" unzip -q "$work/pkg.zip" -d "$work/u1"
timed "agent zLibUnzip" "$bench" unzip "$work/pkg.zip" "$work/u2"
diff -r "$work/u1" "$work/u2"
