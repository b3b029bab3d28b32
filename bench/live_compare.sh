#!/usr/bin/env bash
# The live screen as the program serves it, each figure against a reference
# measured in the same run, the machine's load printed beside them. Loopback
# only; the server is pinned to up to 4 of the CPUs this script may use, the
# load generator to 2 others, and every server runs alone.
#
#   live    GET /api/screens/s00/live of a 500-point screen (simulator, 1 s
#           tick) under wrk at 64 connections, against nginx with as many
#           workers serving the same reply bytes, fetched once from the
#           program, from a file.
#   ws      200 WebSocket sessions on the same screen: per tick, the spread
#           from the first to the last session's frame (ws_spread_client),
#           against the same client reading a minimal broadcaster that sends
#           the same bytes to all sessions once a tick (ws_spread_client
#           --broadcaster): what the client and the kernel alone cost.
#   health  wrk on /api/health while 100,000 tags on 20 screens are collected
#           every second, against the same project with a 60 s poll period
#           (the longest the program allows): after its start-up pass has
#           ended no pass runs for the rest of the measurement.
#
# Usage: bench/live_compare.sh [live|ws|health|all] [build dir]
#   (without a build dir or programs named below, builds the release tree first)
#   HALVANE_BIN, WS_SPREAD_CLIENT  the programs (default: from the build dir)
#   LIVE_COMPARE_DURATION          wrk time of the live mode (10s)
#   HEALTH_DURATION                wrk time of each health run (20s)
#   WS_SESSIONS, WS_TICKS          sessions and counted ticks (200, 120: over
#                                  fewer, the p99 is the slowest tick alone)
#   HEALTH_TAGS                    tags of the health project (100000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-all}"
build="${2:-$root/build}"
case "$mode" in live | ws | health | all) ;; *)
  echo "usage: $0 [live|ws|health|all] [build dir]" >&2
  exit 2
  ;;
esac
if [ "$#" -lt 2 ] && [ -z "${HALVANE_BIN:-}${WS_SPREAD_CLIENT:-}" ]; then
  "$root/scripts/build.sh" release >/dev/null
fi
bin="${HALVANE_BIN:-$build/bin/halvane-bin}"
client="${WS_SPREAD_CLIENT:-$build/bench/ws_spread_client}"
for p in "$bin" "$client"; do [ -x "$p" ] || { echo "missing: $p" >&2; exit 1; }; done
for t in wrk taskset curl; do command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 1; }; done
nginx_bin="$(command -v nginx || true)"
[ -n "$nginx_bin" ] || [ ! -x /usr/sbin/nginx ] || nginx_bin=/usr/sbin/nginx
live_duration="${LIVE_COMPARE_DURATION:-10s}"
health_duration="${HEALTH_DURATION:-20s}"
ws_sessions="${WS_SESSIONS:-200}"
ws_ticks="${WS_TICKS:-120}"
health_tags="${HEALTH_TAGS:-100000}"

# shellcheck source=bench/cpu_split.sh
. "$root/bench/cpu_split.sh"

work="$(mktemp -d /tmp/halvane-live-XXXXXX)"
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
trap 'exit 130' INT TERM

# A port nothing listens on, not handed out before in this run.
taken=" "
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( 20000 + RANDOM % 40000 ))
    case "$taken" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      taken+="$p "
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  exit 1
}

wait_for() {  # port pid [path]
  local deadline=$(( SECONDS + 120 ))
  while [ "$SECONDS" -lt "$deadline" ]; do
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1${3:-/api/health}" && return 0
    kill -0 "$2" 2>/dev/null || { echo "the server on port $1 exited" >&2; exit 1; }
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

# Until the process has used under 5% of a CPU over two 200 ms windows.
wait_settled() {  # pid
  local limit last now quiet=0 deadline=$(( SECONDS + 120 ))
  # CPU ticks allowed in one window: 5% of 200 ms.
  limit=$(( $(getconf CLK_TCK) / 100 ))
  [ "$limit" -gt 0 ] || limit=1
  last="$(awk '{ print $14 + $15 }' "/proc/$1/stat")"
  while [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.2
    now="$(awk '{ print $14 + $15 }' "/proc/$1/stat")"
    if [ $(( now - last )) -le "$limit" ]; then
      quiet=$(( quiet + 1 ))
      [ "$quiet" -lt 2 ] || return 0
    else
      quiet=0
    fi
    last="$now"
  done
  echo "process $1 did not settle" >&2
  exit 1
}

start_halvane() {  # port data-dir
  QUARN_DATA_ROOT="$work/root" taskset -c "$server_cpus" "$bin" --data-dir "$2" \
    --listen "127.0.0.1:$1" 2>"$work/halvane-$1.log" &
  pids+=($!)
  wait_for "$1" "$!"
  # The channel list answers once a collection pass has ended.
  curl -s -o /dev/null --max-time 300 "http://127.0.0.1:$1/api/channels"
}

screen_tick() {  # port screen
  local t
  t="$(curl -s --max-time 30 "http://127.0.0.1:$1/api/screens/$2/live" |
    sed -n 's/^{[^{]*"tick":\([0-9]*\).*/\1/p')"
  [ -n "$t" ] || { echo "no tick in the live reply of $2" >&2; exit 1; }
  echo "$t"
}

# wrk's summary as "rps p50 p99" (latencies in ms).
measure() {  # port path connections duration
  local out
  out="$(taskset -c "$client_cpus" wrk -t2 -c"$3" -d"$4" --latency "http://127.0.0.1:$1$2")"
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
    /Non-2xx/ { bad = $NF }
    END { printf "%s %.3f %.3f %s\n", rps, p50, p99, bad + 0 }'
}

start_nginx() {  # port path body-file
  local dir="$work/nginx"
  mkdir -p "$dir/www$(dirname "$2")" "$dir/logs"
  cp "$3" "$dir/www$2"
  chmod -R a+rX "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes $server_n;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/tmp-body;
  proxy_temp_path $dir/tmp-proxy;
  fastcgi_temp_path $dir/tmp-fastcgi;
  uwsgi_temp_path $dir/tmp-uwsgi;
  scgi_temp_path $dir/tmp-scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$1;
    root $dir/www;
    location = $2 { default_type application/json; }
  }
}
EOF
  taskset -c "$server_cpus" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" \
    -g 'daemon off;' 2>"$dir/logs/stderr" &
  pids+=($!)
  wait_for "$1" "$!" "$2"
}

seed_500() {
  [ -d "$work/d500" ] || "$client" --seed="$work/d500" --tags=500 --screens=1 --poll-ms=1000 >/dev/null
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

run_live() {
  local path=/api/screens/s00/live port nport h n
  echo "== live: GET $path, 500 points, wrk -t2 -c64 $live_duration"
  seed_500
  port="$(free_port)"
  start_halvane "$port" "$work/d500"
  curl -s --max-time 30 "http://127.0.0.1:$port$path" >"$work/live.json"
  read -r -a h <<<"$(measure "$port" "$path" 64 "$live_duration")"
  stop_all
  printf '%-8s %12s %9s %9s %8s\n' server requests/s p50_ms p99_ms non2xx
  printf '%-8s %12s %9s %9s %8s\n' halvane "${h[@]}"
  if [ -z "$nginx_bin" ]; then
    echo "(nginx is not installed: no reference, no ratio)"
    return
  fi
  nport="$(free_port)"
  start_nginx "$nport" "$path" "$work/live.json"
  read -r -a n <<<"$(measure "$nport" "$path" 64 "$live_duration")"
  stop_all
  printf '%-8s %12s %9s %9s %8s\n' nginx "${n[@]}"
  echo "reply body: $(wc -c <"$work/live.json") bytes"
  echo "ratio vs nginx at 64 connections: throughput $(ratio "${h[0]}" "${n[0]}") (goal >= 0.80)," \
    "p99 $(ratio "${h[2]}" "${n[2]}")"
}

run_ws() {
  local port bport a b
  echo "== ws: $ws_sessions sessions on /api/ws/screens/s00 (500 points, 1 s tick), $ws_ticks ticks," \
    "client -threads=2 on CPUs $client_cpus"
  seed_500
  port="$(free_port)"
  start_halvane "$port" "$work/d500"
  a="$(taskset -c "$client_cpus" "$client" --spread="127.0.0.1:$port" --path=/api/ws/screens/s00 \
    --sessions="$ws_sessions" --ticks="$ws_ticks" --threads=2)"
  # Taken after the run: the trends grow for their first ticks, so this frame
  # is as large as the largest the sessions got, and the reference sends no
  # fewer bytes than the program did.
  curl -s --max-time 30 "http://127.0.0.1:$port/api/screens/s00/live" >"$work/frame.json"
  stop_all
  bport="$(free_port)"
  taskset -c "$server_cpus" "$client" --broadcaster="127.0.0.1:$bport" \
    --frame-file="$work/frame.json" --tick-ms=1000 >/dev/null &
  pids+=($!)
  local deadline=$(( SECONDS + 30 ))
  until (exec 3<>"/dev/tcp/127.0.0.1/$bport") 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "the broadcaster does not listen" >&2; exit 1; }
    sleep 0.05
  done
  b="$(taskset -c "$client_cpus" "$client" --spread="127.0.0.1:$bport" --path=/api/ws/screens/s00 \
    --sessions="$ws_sessions" --ticks="$ws_ticks" --threads=2)"
  stop_all
  echo "halvane:     $a"
  echo "broadcaster: $b (frame of $(wc -c <"$work/frame.json") bytes)"
  local a99 b99
  a99="$(sed -n 's/.* p99=\([0-9.]*\).*/\1/p' <<<"$a")"
  b99="$(sed -n 's/.* p99=\([0-9.]*\).*/\1/p' <<<"$b")"
  echo "spread p99: ${a99} ms (goal <= 20), ratio vs broadcaster $(ratio "$a99" "$b99")"
}

run_health() {
  local port before after busy idle
  echo "== health: wrk -t2 -c8 $health_duration on /api/health, $health_tags tags on 20 screens"
  "$client" --seed="$work/d100k" --tags="$health_tags" --screens=20 --poll-ms=1000 >/dev/null
  cp -a "$work/d100k" "$work/d100k-idle"
  printf '{\n  "poll_interval_ms": 60000\n}\n' >"$work/d100k-idle/project/collect.json"

  port="$(free_port)"
  start_halvane "$port" "$work/d100k"
  before="$(screen_tick "$port" s00)"
  read -r -a busy <<<"$(measure "$port" /api/health 8 "$health_duration")"
  after="$(screen_tick "$port" s00)"
  stop_all
  local busy_passes=$(( after - before ))

  port="$(free_port)"
  start_halvane "$port" "$work/d100k-idle"
  wait_settled "${pids[0]}"
  before="$(screen_tick "$port" s00)"
  read -r -a idle <<<"$(measure "$port" /api/health 8 "$health_duration")"
  after="$(screen_tick "$port" s00)"
  stop_all
  local idle_passes=$(( after - before ))

  printf '%-16s %12s %9s %9s %8s %7s\n' collection requests/s p50_ms p99_ms non2xx passes
  printf '%-16s %12s %9s %9s %8s %7s\n' "every 1 s" "${busy[@]}" "$busy_passes"
  printf '%-16s %12s %9s %9s %8s %7s\n' "idle (60 s)" "${idle[@]}" "$idle_passes"
  [ "$idle_passes" -eq 0 ] || echo "(a pass ran during the idle run: its figures are not idle)"
  echo "ratio passes / idle: p99 $(ratio "${busy[2]}" "${idle[2]}"), throughput $(ratio "${busy[0]}" "${idle[0]}")"
}

echo "== server on CPUs $server_cpus ($server_n loops / workers), load generator on CPUs $client_cpus"
echo "== load before the run: $(uptime)"
case "$mode" in
  live) run_live ;;
  ws) run_ws ;;
  health) run_health ;;
  all) run_live; run_ws; run_health ;;
esac
echo "== load after the run: $(uptime)"
