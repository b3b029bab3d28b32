#!/usr/bin/env bash
# GET /api/health of halvane-bin against two references serving the same
# bytes, side by side in one run: a minimal Beast server with one io_context
# per CPU (serve_bench --minimal-server) and, when installed, nginx with as
# many workers as the server has loops and keep-alive requests unlimited in
# practice, serving the health reply as a static file. Every server is pinned
# to the same cores and runs alone; wrk is pinned to other cores. wrk runs at
# 8 and 64 connections (keep-alive, 10 s each); reported: requests/s, p50 and
# p99 latency and the ratios against nginx (or the minimal server). Then
# health with 200 screens in the data directory against none, the in-process
# allocations per request, the time from exec to the first answered health
# (empty and 200 screens) and the idle resident memory. Loopback only.
# Usage: bench/serve_compare.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
if [ "$#" -eq 0 ]; then "$root/scripts/build.sh" release >/dev/null; fi
bin="$build/bin/halvane-bin"
bench="$build/bench/serve_bench"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || [ ! -x /usr/sbin/nginx ] || nginx_bin=/usr/sbin/nginx
duration="${SERVE_COMPARE_DURATION:-10s}"

# Cores: the server gets up to 4 of the CPUs this script may use, wrk 2 others.
# shellcheck source=bench/cpu_split.sh
. "$root/bench/cpu_split.sh"

real_port=18620
minimal_port=18630
nginx_port=18650
screens_port=18660
work="$(mktemp -d /tmp/halvane-compare-XXXXXX)"
chmod 755 "$work"
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/api/health" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

start_halvane() {  # port data-dir
  QUARN_DATA_ROOT="$work/root" taskset -c "$server_cpus" "$bin" --data-dir "$2" \
    --listen "127.0.0.1:$1" 2>/dev/null &
  pids+=($!)
  wait_for "$1"
}

start_minimal() {  # needs a halvane-bin on $real_port for the reply bytes
  taskset -c "$server_cpus" "$bench" --minimal-server="127.0.0.1:$minimal_port" \
    --reply-from="127.0.0.1:$real_port" >/dev/null &
  pids+=($!)
  wait_for "$minimal_port"
}

start_nginx() {
  mkdir -p "$work/nginx/www/api" "$work/nginx/logs"
  curl -s "http://127.0.0.1:$real_port/api/health" >"$work/nginx/www/api/health"
  chmod -R a+rX "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $server_n;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp-body;
  proxy_temp_path $work/nginx/tmp-proxy;
  fastcgi_temp_path $work/nginx/tmp-fastcgi;
  uwsgi_temp_path $work/nginx/tmp-uwsgi;
  scgi_temp_path $work/nginx/tmp-scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    location = /api/health { default_type application/json; }
  }
}
EOF
  taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    -g 'daemon off;' 2>"$work/nginx/logs/stderr" &
  pids+=($!)
  wait_for "$nginx_port"
}

# wrk's summary as "rps p50 p99" (latencies in ms).
measure() {  # port connections
  local out
  out="$(taskset -c "$client_cpus" wrk -t2 -c"$2" -d"$duration" --latency \
    "http://127.0.0.1:$1/api/health")"
  echo "$out" >>"$work/wrk.log"
  echo "$out" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.3f %.3f\n", rps, p50, p99 }'
}

declare -A result
run_all() {  # name start-function port
  stop_all
  if [ "$1" != halvane ]; then start_halvane "$real_port" "$work/data"; fi
  $2
  # The reference's reply source is not measured alongside it.
  if [ "$1" != halvane ]; then kill "${pids[0]}"; wait "${pids[0]}" 2>/dev/null || true; fi
  for c in 8 64; do result["$1,$c"]="$(measure "$3" "$c")"; done
  stop_all
}

echo "== server on CPUs $server_cpus ($server_n loops / workers), wrk -t2 on CPUs $client_cpus, $duration each"
echo "== load before the run: $(uptime)"
run_all halvane "start_halvane $real_port $work/data" "$real_port"
run_all minimal start_minimal "$minimal_port"
reference=minimal
if [ -n "$nginx_bin" ]; then
  run_all nginx start_nginx "$nginx_port"
  reference=nginx
else
  echo "(nginx is not installed: the ratios are against the minimal server)"
fi

printf '%-10s %5s %12s %9s %9s\n' server conns requests/s p50_ms p99_ms
for name in halvane minimal nginx; do
  for c in 8 64; do
    [ -n "${result[$name,$c]:-}" ] || continue
    read -r rps p50 p99 <<<"${result[$name,$c]}"
    printf '%-10s %5s %12s %9s %9s\n' "$name" "$c" "$rps" "$p50" "$p99"
  done
done
for c in 8 64; do
  read -r a_rps _ a_p99 <<<"${result[halvane,$c]}"
  read -r b_rps _ b_p99 <<<"${result[$reference,$c]}"
  awk -v a="$a_rps" -v b="$b_rps" -v ap="$a_p99" -v bp="$b_p99" -v c="$c" -v r="$reference" \
    'BEGIN { printf "ratio vs %s at %s connections: throughput %.2f (goal >= 0.90), p99 %.2f (goal <= 1.50)\n", r, c, a / b, ap / bp }'
done

echo "== health with 200 screens in the data directory against none (8 connections)"
mkdir -p "$work/data200"
"$bench" --seed-screens="$work/data200" --count=200
start_halvane "$screens_port" "$work/data200"
read -r s_rps s_p50 s_p99 <<<"$(measure "$screens_port" 8)"
stop_all
read -r e_rps _ _ <<<"${result[halvane,8]}"
echo "200 screens: $s_rps requests/s, p50 $s_p50 ms, p99 $s_p99 ms"
awk -v a="$s_rps" -v b="$e_rps" \
  'BEGIN { printf "ratio 200 screens / none: %.2f (goal >= 0.80)\n", a / b }'

echo "== allocations per health request, in process (server and client together)"
"$bench" --benchmark_filter='BM_HealthRoundTrip' --benchmark_min_time=1 2>/dev/null |
  awk '/BM_HealthRoundTrip/ { for (i = 1; i <= NF; i++) if ($i ~ /^allocs_per_request=/) print $1, $i }'

echo "== exec to first answered /api/health and idle RSS (goals: < 50 ms, < 30 MiB)"
taskset -c "$server_cpus" "$bench" --startup="$bin" --port=18640
taskset -c "$server_cpus" "$bench" --startup="$bin" --port=18641 --screens=200
echo "== load after the run: $(uptime)"
