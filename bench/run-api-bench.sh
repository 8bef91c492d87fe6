#!/usr/bin/env bash
# The version route under wrk (keep-alive, 1 and 16 connections) against
# nginx with one worker serving the same bytes over TLS 1.3, then the delay
# from an answer signal to the answer on the wire. Needs wrk and nginx.
# Usage: bench/run-api-bench.sh [build dir]   (builds the `benchmarks` target)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${VELMARION_BUILD_DIR:-$root/build}}" && pwd)
cmake --build "$build" --target benchmarks -j4 >/dev/null
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work/home XDG_STATE_HOME=$work/home/state XDG_CACHE_HOME=$work/home/cache XDG_CONFIG_HOME=$work/home/config
mkdir -p "$HOME"
body='{"version": {"apiMax": 1, "version": "1.2.1", "build": "334"}}'
nginx_port=17299

run_wrk() {
  for c in 1 16; do
    threads=$((c < 4 ? c : 4))
    rps=$(wrk -t"$threads" -c"$c" -d"${BENCH_SECONDS:-8}s" "$1" | awk '/Requests\/sec/ {print $2}')
    printf '%-6s %2d connections: %s requests/s\n' "$2" "$c" "$rps"
  done
}

"$build/Velmarion Helper.app/Contents/MacOS/Velmarion Helper" &
agent=$!
for _ in $(seq 50); do
  address=$(grep -o 'Listening on port [0-9.:]*' "$XDG_STATE_HOME/Velmarion/VelmarionHelper.log" 2>/dev/null | cut -d' ' -f4 || true)
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { echo "agent not listening" >&2; exit 1; }
run_wrk "https://$address/api/v1/version" agent
kill $agent; wait $agent 2>/dev/null || true

cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate $build/devkeys/velmarion.pem;
    ssl_certificate_key $build/devkeys/velmarion.pem;
    location = /api/v1/version {
      default_type application/json;
      add_header Access-Control-Allow-Origin "*";
      add_header X-Powered-By Velmarion;
      return 200 '$body';
    }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx=$!
sleep 0.5
run_wrk "https://127.0.0.1:$nginx_port/api/v1/version" nginx
kill $nginx; wait $nginx 2>/dev/null || true

QT_QPA_PLATFORM=offscreen "$build/bench/bench_answer_delay" 200
