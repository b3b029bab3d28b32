#!/usr/bin/env bash
# GET /api/health throughput of halvane-bin against a minimal Beast server that
# answers the same bytes, measured with wrk side by side in one run (8
# connections, keep-alive, 10 s each), then the time from exec to the first
# answered health request on a fresh data directory and the resident memory
# when idle. Loopback only. Usage: bench/serve_compare.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
if [ "$#" -eq 0 ]; then "$root/scripts/build.sh" release >/dev/null; fi
bin="$build/src/halvane-bin"
bench="$build/bench/serve_bench"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

real_port=18620
minimal_port=18630
work="$(mktemp -d /tmp/halvane-compare-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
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

rps() { awk '/Requests\/sec/ {print $2}'; }

QUARN_DATA_ROOT="$work/root" "$bin" --data-dir "$work/data" --listen "127.0.0.1:$real_port" 2>/dev/null &
pids+=($!)
wait_for "$real_port"
"$bench" --minimal-server="127.0.0.1:$minimal_port" --reply-from="127.0.0.1:$real_port" >/dev/null &
pids+=($!)
wait_for "$minimal_port"

echo "== wrk -t2 -c8 -d10s GET /api/health"
real="$(wrk -t2 -c8 -d10s "http://127.0.0.1:$real_port/api/health" | tee /dev/stderr | rps)"
minimal="$(wrk -t2 -c8 -d10s "http://127.0.0.1:$minimal_port/api/health" | tee /dev/stderr | rps)"
echo "halvane-bin:    $real requests/s"
echo "minimal Beast:  $minimal requests/s"
awk -v a="$real" -v b="$minimal" 'BEGIN { printf "ratio:          %.2f (target at least 0.80)\n", a / b }'

for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
wait 2>/dev/null || true
pids=()

echo "== exec to first answered /api/health, fresh data directory (targets: < 50 ms, < 30 MiB idle)"
"$bench" --startup="$bin" --port=18640
