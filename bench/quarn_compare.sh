#!/usr/bin/env bash
# The command-line client from a shell, timed with hyperfine: `quarn version`
# (no request) against `halvane-bin --version`, and `quarn tags_list` (the
# tool list, then the call: two round trips) against two curl calls making the
# same tools/list and tools/call requests, all against one real server on
# loopback. Reported: the means, the ratios to their anchors (goal 1.5 or
# less) and `quarn version` against its 20 ms goal.
#
# Usage: bench/quarn_compare.sh [build dir]   (a release tree)
#   QUARN_RUNS   runs per command (50)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bin/halvane-bin"
quarn="$build/bin/quarn"
runs="${QUARN_RUNS:-50}"
for p in "$bin" "$quarn"; do
  [ -x "$p" ] || { echo "missing $p (build halvane-bin)" >&2; exit 2; }
done
for t in hyperfine curl python3; do
  command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 2; }
done

work="$(mktemp -d)"
pid=""
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/tmp"
QUARN_DATA_ROOT="$work/root" TMPDIR="$work/tmp" "$bin" --data-dir "$work/data" \
  --listen 127.0.0.1:0 2>"$work/server.err" >/dev/null &
pid="$!"
port=""
for _ in $(seq 100); do
  port="$(grep -o '已启动（模式 console）：http://127.0.0.1:[0-9]*' "$work/server.err" | grep -o '[0-9]*$' || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start: $(cat "$work/server.err")" >&2; exit 1; }
server="http://127.0.0.1:$port"

list='{"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}}'
call='{"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"quarn_tags_list"}}'
curl_pair="curl -s -o /dev/null -H 'Content-Type: application/json' -d '$list' $server/mcp && \
curl -s -o /dev/null -H 'Content-Type: application/json' -d '$call' $server/mcp"
"$quarn" --server "$server" tags_list >/dev/null

hyperfine -N --warmup 5 --runs "$runs" --export-json "$work/version.json" \
  -n "quarn version" "$quarn version" \
  -n "halvane-bin --version" "$bin --version" >/dev/null
hyperfine --warmup 5 --runs "$runs" --export-json "$work/call.json" \
  -n "quarn tags_list" "$quarn --server $server tags_list" \
  -n "curl tools/list + tools/call" "$curl_pair" >/dev/null

python3 - "$work/version.json" "$work/call.json" <<'PY'
import json, sys
def means(path):
    return [(r["command"], r["mean"] * 1000, r["stddev"] * 1000) for r in json.load(open(path))["results"]]
for path in sys.argv[1:]:
    (a, am, asd), (b, bm, bsd) = means(path)
    print(f"{a:32} {am:8.2f} ms ± {asd:.2f}")
    print(f"{b:32} {bm:8.2f} ms ± {bsd:.2f}")
    print(f"  ratio {am / bm:.2f} (goal ≤ 1.5)")
version = means(sys.argv[1])[0][1]
print(f"quarn version {version:.2f} ms against the 20 ms goal: {version / 20:.2f}")
PY
