#!/usr/bin/env bash
# A push precheck between two running programs on loopback, end to end (A
# packs its 500-screen, 10,000-tag project, signs it, sends it; B verifies,
# prechecks and answers), against the same packing and precheck in one
# process without network or signatures (push_bench), measured in the same
# run. Also B's peak resident memory over its resident size before the
# pushes, beside the package's size: the body is held once after its check.
#
# Usage: bench/push_compare.sh [build dir]   (a release tree with benchmarks)
#   PUSH_RUNS   pushes timed; the fastest counts (5)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/src/halvane-bin"
bench="$build/bench/push_bench"
runs="${PUSH_RUNS:-5}"
for p in "$bin" "$bench"; do
  [ -x "$p" ] || { echo "missing $p (build with -DHALVANE_BENCH=ON)" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts halvane-bin over data dir $1 on an ephemeral loopback port; prints the port.
start() {
  local name="$1"
  mkdir -p "$work/$name/root" "$work/$name/tmp"
  QUARN_DATA_ROOT="$work/$name/root" TMPDIR="$work/$name/tmp" "$bin" --data-dir "$work/$name/data" \
    --listen 127.0.0.1:0 2>"$work/$name.err" >/dev/null &
  pids+=("$!")
  echo "$!" >"$work/$name.pid"
  for _ in $(seq 100); do
    port="$(grep -o '已启动（模式 console）：http://127.0.0.1:[0-9]*' "$work/$name.err" | grep -o '[0-9]*$' || true)"
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.1
  done
  echo "$name did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

"$bench" "--seed=$work/a/data"
a_port="$(start a)"
b_port="$(start b)"
b_pid="$(cat "$work/b.pid")"
a="http://127.0.0.1:$a_port"
b="http://127.0.0.1:$b_port"

key="$(curl -sf -X PUT -H 'Content-Type: application/json' -d '{"enabled":true}' "$b/api/push/receive" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])')"
id="$(curl -sf -H 'Content-Type: application/json' \
  -d "{\"url\":\"127.0.0.1:$b_port\",\"key\":\"$key\"}" "$a/api/push/targets" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["target"]["id"])')"

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$b_pid/status"; }
push_once() {
  curl -sf -o "$work/precheck.json" -w '%{time_total}' -H 'Content-Type: application/json' \
    -d "{\"target\":\"$id\"}" "$a/api/push/out/precheck"
}
# The peak of the first push: later ones add their prechecked file sets to
# the receiver's table of pending imports, which holds several.
rss_before="$(kib VmRSS)"
best="$(push_once)"
hwm="$(kib VmHWM)"
for _ in $(seq 2 "$runs"); do
  t="$(push_once)"
  best="$(python3 -c "print(min($t, $best))")"
done

# The signed hello alone, which the push makes before it packs.
hello_best=1e9
for _ in $(seq "$runs"); do
  t="$(curl -sf -o /dev/null -w '%{time_total}' -X POST "$a/api/push/targets/$id/hello")"
  hello_best="$(python3 -c "print(min($t, $hello_best))")"
done
files_bytes="$(du -sb "$work/a/data/project" | cut -f1)"

anchor_ms="$("$bench" --benchmark_filter=BM_ExportAndLocalPrecheck --benchmark_repetitions="$runs" \
  --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
runs = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type") == "iteration"]
print(min(b["real_time"] for b in runs), int(runs[0].get("package_bytes", 0)))')"
read -r anchor package <<<"$anchor_ms"

python3 - "$best" "$anchor" "$package" "$rss_before" "$hwm" "$hello_best" "$files_bytes" <<'PY'
import sys
push_s, anchor_ms, package, rss, hwm = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
hello_ms, files = float(sys.argv[6]) * 1000, int(sys.argv[7])
push_ms = push_s * 1000
print(f"push precheck, end to end      {push_ms:9.1f} ms (fastest of the runs)")
print(f"  of which the signed hello    {hello_ms:9.1f} ms")
print(f"export + local precheck        {anchor_ms:9.1f} ms")
print(f"ratio                          {push_ms / anchor_ms:9.2f} (goal: 1.5 or less)")
print(f"package                        {package / 1048576:9.2f} MiB ({files / 1048576:.2f} MiB of project files)")
growth = (hwm - rss) / 1024
print(f"receiver peak over its start   {growth:9.2f} MiB ({growth * 1048576 / files:.2f}× the project files)")
PY
