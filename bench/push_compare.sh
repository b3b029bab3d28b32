#!/usr/bin/env bash
# A push precheck between two running programs on loopback, end to end (A
# packs its 500-screen, 10,000-tag project, signs it, sends it; B verifies,
# prechecks and answers), against the same packing and precheck in one
# process without network or signatures (push_bench --rounds). The two take
# turns, round by round, so both meet the same load of a shared machine; the
# ratio is that of the medians (the fastest of each is shown beside it). Also
# B's peak resident memory over its resident size before the pushes, beside
# the package's size: the body is held once after its check.
#
# Usage: bench/push_compare.sh [build dir]   (a release tree with benchmarks)
#   PUSH_RUNS   rounds timed, each one push and one local export + precheck (11)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bin/halvane-bin"
bench="$build/bench/push_bench"
runs="${PUSH_RUNS:-11}"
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
    -d "{\"target\":\"$id\"}" "$a/api/push/out/precheck" |
    python3 -c 'import sys; print(float(sys.stdin.read()) * 1000)'
}

# The local half runs beside, one export + precheck per line it is sent.
coproc ANCHOR { exec "$bench" --rounds; }
pids+=("$ANCHOR_PID")
read -r ready <&"${ANCHOR[0]}"
[ "$ready" = ready ] || { echo "push_bench --rounds: $ready" >&2; exit 1; }
anchor_once() {
  echo >&"${ANCHOR[1]}"
  local ms bytes
  read -r ms bytes <&"${ANCHOR[0]}"
  [ "$ms" != error ] || { echo "push_bench --rounds: $bytes" >&2; exit 1; }
  echo "$ms" >>"$work/anchor.ms"
  echo "$bytes" >"$work/package.bytes"
}

# The peak of the first push, which also warms A and B as the untimed first
# round warms the local half: later pushes add their prechecked file sets to
# the receiver's table of pending imports, which holds several.
rss_before="$(kib VmRSS)"
push_once >/dev/null
hwm="$(kib VmHWM)"
# Turns alternate who goes first, so neither always follows the other.
for round in $(seq "$runs"); do
  if [ $((round % 2)) = 1 ]; then
    push_once >>"$work/push.ms"
    anchor_once
  else
    anchor_once
    push_once >>"$work/push.ms"
  fi
done

# End of input ends the local half, which then removes its data directories.
anchor_in="${ANCHOR[1]}"
exec {anchor_in}>&-
wait "$ANCHOR_PID" || true

# The signed hello alone; the push overlaps it with its packing.
for _ in $(seq "$runs"); do
  curl -sf -o /dev/null -w '%{time_total}\n' -X POST "$a/api/push/targets/$id/hello" >>"$work/hello.s"
done
files_bytes="$(du -sb "$work/a/data/project" | cut -f1)"

python3 - "$work" "$rss_before" "$hwm" "$files_bytes" <<'PY'
import statistics, sys
work, rss, hwm, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def numbers(name):
    return [float(line) for line in open(f"{work}/{name}") if line.strip()]
push, anchor = numbers("push.ms"), numbers("anchor.ms")
hello = [s * 1000 for s in numbers("hello.s")]
package = int(open(f"{work}/package.bytes").read())
pm, am = statistics.median(push), statistics.median(anchor)
print(f"rounds                         {len(push):9d}")
print(f"push precheck, end to end      {pm:9.1f} ms median, {min(push):.1f} fastest")
print(f"export + local precheck        {am:9.1f} ms median, {min(anchor):.1f} fastest")
print(f"ratio of the medians           {pm / am:9.2f} (goal: 1.5 or less; of the fastest {min(push) / min(anchor):.2f})")
print(f"the signed hello alone         {statistics.median(hello):9.1f} ms median")
print(f"package                        {package / 1048576:9.2f} MiB ({files / 1048576:.2f} MiB of project files)")
growth = (hwm - rss) / 1024
print(f"receiver peak over its start   {growth:9.2f} MiB ({growth * 1048576 / files:.2f}× the project files)")
PY
