#!/usr/bin/env bash
# Bulk save of 5,000 tiles from a loopback nginx, against curl fetching the same URLs with
# at most 6 transfers at a time, in the same run. The save ends with a sync of the file
# system and a look at what is on disk; curl is timed both alone and followed by a sync of
# its files' file system. Prints tiles per second and both ratios, with the minimum,
# median and maximum over the runs (target: at least 0.9).
#   bench/bulk_save_bench.sh [build dir, default build/test] [tiles, default 5000] [reps, default 5]
# The build must point the tile services at a loopback origin: the test build does (it is
# configured like scripts/test does when missing). nginx listens on that origin's port.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
n=${2:-5000}
reps=${3:-5}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo $(scripts/test-origins) >/dev/null
fi
cmake --build "$build" -j4 --target bulk_save_bench >/dev/null
bin=$build/bench/bulk_save_bench
origin=$("$bin" origin)
case "$origin" in
  http://127.0.0.1:*) port=${origin##*:} ;;
  *) echo "the build's tile origin $origin is not a loopback server" >&2; exit 1 ;;
esac

tmp=$(mktemp -d)
chmod 755 "$tmp"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$bin" prepare "$n" "$tmp"
mkdir -p "$tmp/nginx/tmp"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 2;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 65;
  default_type application/octet-stream;
  client_body_temp_path $tmp/nginx/tmp/body;
  proxy_temp_path $tmp/nginx/tmp/proxy;
  fastcgi_temp_path $tmp/nginx/tmp/fastcgi;
  uwsgi_temp_path $tmp/nginx/tmp/uwsgi;
  scgi_temp_path $tmp/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tmp/www;
  }
}
EOF
nginx -e "$tmp/nginx/error.log" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
first_url=$(awk -F'"' '/^url = / { print $2; exit }' "$tmp/urls.cfg")
up=""
for _ in $(seq 100); do
  kill -0 "$nginx_pid" 2>/dev/null || break  # e.g. the port is taken
  if curl -sf -o /dev/null "$first_url"; then up=1; break; fi
  sleep 0.05
done
if [ -z "$up" ]; then
  echo "nginx did not come up on port $port" >&2
  cat "$tmp/nginx/error.log" >&2
  exit 1
fi

now() { date +%s.%N; }
ratios=()
ratios_sync=()
for rep in $(seq "$reps"); do
  rm -rf "$tmp/cache" "$tmp/out_curl"; mkdir -p "$tmp/out_curl"; sync
  s=$(now); "$bin" run "$n" "$tmp/cache"; e=$(now)
  ours=$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.6f", b - a }')
  saved=$(find "$tmp/cache/_saved" -name '*.tile' | wc -l)

  s=$(now); curl -sS --no-progress-meter --parallel --parallel-max 6 -K "$tmp/urls.cfg"; e=$(now)
  sync -f "$tmp/out_curl"; e2=$(now)
  theirs=$(awk -v a="$s" -v b="$e" 'BEGIN { printf "%.6f", b - a }')
  theirs_sync=$(awk -v a="$s" -v b="$e2" 'BEGIN { printf "%.6f", b - a }')
  fetched=$(find "$tmp/out_curl" -type f | wc -l)

  ratio=$(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.3f", a / b }')
  ratio_sync=$(awk -v a="$theirs_sync" -v b="$ours" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  ratios_sync+=("$ratio_sync")
  awk -v r="$rep" -v n="$n" -v s="$saved" -v o="$ours" -v f="$fetched" -v t="$theirs" -v ts="$theirs_sync" \
      -v q="$ratio" -v qs="$ratio_sync" 'BEGIN {
    printf "rep %d: bulk save %d tiles in %.3fs (%.0f tiles/s); curl %d tiles in %.3fs, %.3fs with its sync; ratio %s, %s against curl + sync\n",
      r, s, o, n / o, f, t, ts, q, qs }'
  if [ "$saved" -ne "$n" ] || [ "$fetched" -ne "$n" ]; then
    echo "not every tile arrived" >&2
    exit 1
  fi
done
summary() {  # min / median / max of the arguments
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { printf "min %s / median %s / max %s", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
echo "bulk save tiles/s vs curl --parallel-max 6: $(summary "${ratios[@]}"); vs curl + sync: $(summary "${ratios_sync[@]}") (target >= 0.9)"
