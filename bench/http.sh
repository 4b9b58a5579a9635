#!/usr/bin/env bash
# The local server under load, side by side with nginx in the same run.
#
# wrk opens a new connection for every request (Connection: close) against
# GET /watch/status of `kluva-cli ui`, then against nginx (one worker process)
# serving a static file of the same size on another loopback port, with 1, 4
# and 32 concurrent connections. Prints the requests per second and the
# 99th-percentile latency of both, and the ratio, for each.
#
# Goals: kluva reaches at least 0.7 of nginx's rate with one connection and
# 0.5 with 32, with a 99th percentile under 5 ms at 32.
#
# Usage: bench/http.sh [path/to/kluva-cli] [seconds] [connection counts...]
# Build kluva-cli optimised first, for example:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKLUVA_SANITIZE=OFF -DKLUVA_TESTS=OFF -DKLUVA_BENCH=ON
#   cmake --build build-bench --target kluva-cli
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-$here/build-bench/kluva-cli}
seconds=${2:-10}
shift $(( $# > 2 ? 2 : $# ))
counts=("${@:-1}")
[[ $# -gt 0 ]] || counts=(1 4 32)
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps.sh installs it)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx_bin ]] || { echo "nginx is missing (scripts/deps.sh installs it)" >&2; exit 1; }
[[ -x $cli ]] || { echo "no kluva-cli at $cli" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

# The server on a free port; its first readiness line names the port.
mkfifo "$work/ready"
HOME="$work" "$cli" ui --port 0 --out "$work/out" >"$work/ready" &
server_pid=$!
read -r first <"$work/ready"
kluva_port=${first##*:}
kluva_port=${kluva_port%/}
cat "$work/ready" >/dev/null &

# nginx serves a file with the same bytes as the status document.
mkdir -p "$work/www/watch"
curl -s "http://127.0.0.1:$kluva_port/watch/status" >"$work/www/watch/status"
size=$(stat -c %s "$work/www/watch/status")
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    keepalive_timeout 0;
  }
}
EOF
mkdir -p "$work/tmp"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -sf "http://127.0.0.1:$nginx_port/watch/status" >/dev/null && break
  sleep 0.1
done

measure() { # url connections -> "requests_per_second p99_ms"
  local out rps p99 value unit threads=$(( $2 < 2 ? 1 : 2 ))
  out=$(wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -H 'Connection: close' "$1")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  read -r value unit < <(awk '$1 == "99%" { v = $2; u = $2; sub(/[a-z]+$/, "", v); sub(/^[0-9.]+/, "", u); print v, u }' <<<"$out")
  case $unit in
    us) value=$(awk -v v="$value" 'BEGIN { print v / 1000 }') ;;
    s) value=$(awk -v v="$value" 'BEGIN { print v * 1000 }') ;;
  esac
  echo "$rps $value"
}

echo "GET /watch/status, ${size}-byte body, new connection per request, ${seconds} s per measurement"
printf '%-6s %14s %10s %14s %10s %8s\n' conns "kluva req/s" "p99 ms" "nginx req/s" "p99 ms" ratio
for c in "${counts[@]}"; do
  read -r kluva_rps kluva_p99 < <(measure "http://127.0.0.1:$kluva_port/watch/status" "$c")
  read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$nginx_port/watch/status" "$c")
  printf '%-6s %14.0f %10.3f %14.0f %10.3f %8.2f\n' "$c" "$kluva_rps" "$kluva_p99" "$nginx_rps" "$nginx_p99" \
    "$(awk -v a="$kluva_rps" -v b="$nginx_rps" 'BEGIN { print a / b }')"
done
echo "goals: ratio >= 0.70 at 1 connection, >= 0.50 at 32; kluva p99 < 5 ms at 32"
