#!/usr/bin/env bash
# The desktop launcher's start and memory under Xvfb, against a reference run
# in the same session:
#   launch  halvane-app started → the console's top bar on screen (the
#           launcher starts its own halvane-bin, probes it, loads "/");
#   sum     halvane-bin alone started → its first 200 on /api/health, plus a
#           bare WebKitGTK window (bench_bare_webview) started → the same
#           console's top bar, loading the same URL from the running server;
#   idle    RSS and PSS of the launcher with the console loaded (its own
#           process and WebKit's, not the server's) against the bare window's
#           after the same idle time.
# Both start from copies of one data root (config.toml on a free loopback
# port, the seed screens already in place), so they serve the same console.
# Reported: medians of the runs, launch/sum (goal 1.3 or less) and the memory
# ratios.
#
# Usage: bench/launcher_compare.sh [build dir]   (a release tree with
#   halvane-app, halvane-bin, bench_paint_watch and bench_bare_webview built)
#   LAUNCH_RUNS  measured runs of each side (7); one warm-up pair goes first
#   LAUNCH_IDLE  seconds of idle before memory is read (3)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
app="$build/bin/halvane-app"
bin="$build/bin/halvane-bin"
watch="$build/bench/bench_paint_watch"
bare="$build/bench/bench_bare_webview"
runs="${LAUNCH_RUNS:-7}"
idle="${LAUNCH_IDLE:-3}"
# The console's top bar: a solid band of this colour, 48 pixels high.
bar_colour="0f172a"
bar_rows=40

if [ -z "${LAUNCH_COMPARE_SESSION:-}" ]; then
  for p in "$app" "$bin" "$watch" "$bare"; do
    [ -x "$p" ] || { echo "missing $p (build halvane-app bench_paint_watch bench_bare_webview)" >&2; exit 2; }
  done
  for t in xvfb-run dbus-run-session xdotool python3; do
    command -v "$t" >/dev/null || { echo "$t is not installed" >&2; exit 2; }
  done
  LAUNCH_COMPARE_SESSION=1 exec dbus-run-session -- xvfb-run -a \
    -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$build" 2> >(grep -v '^dbus-daemon' >&2)
fi

work="$(mktemp -d)"
# The programs' own output; shown when a step fails.
log="$work/programs.log"
cleanup() {
  [ "$?" = 0 ] || { echo "--- the programs' output (last lines):" >&2; tail -20 "$log" >&2; }
  for pid in $(cat "$work"/pids 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
template="$work/template"
mkdir -p "$template/data/project/screens" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$template/config.toml" <<EOF
listen = "127.0.0.1:$port"
data_dir = "data"
log_level = "info"
log_retention_days = 14
EOF
cp -r "$build/bin/seed-screens/." "$template/data/project/screens/"
printf '1\n' >"$template/data/project/screens/.seeded"

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/runtime"
export LANG=C.UTF-8 NO_AT_BRIDGE=1 QUARN_APP_SOFTWARE_RENDERING=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# A container has no user namespaces for the web process sandbox.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
mkdir -p "$HOME"

fresh_root() {
  rm -rf "$work/root"
  cp -r "$template" "$work/root"
  export QUARN_DATA_ROOT="$work/root"
}

# "<rss kB> <pss kB>" of a process and its descendants, leaving out
# halvane-bin and what it started.
memory_of() {
  python3 - "$1" <<'PY'
import os, sys
kids = {}
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        stat = open(f"/proc/{name}/stat").read()
    except OSError:
        continue
    ppid = int(stat[stat.rfind(")") + 2:].split()[1])
    kids.setdefault(ppid, []).append(int(name))
def field(pid, path, key):
    try:
        for line in open(f"/proc/{pid}/{path}"):
            if line.startswith(key):
                return int(line.split()[1])
    except OSError:
        pass
    return 0
rss = pss = 0
todo = [int(sys.argv[1])]
while todo:
    pid = todo.pop()
    try:
        if open(f"/proc/{pid}/comm").read().strip() == "halvane-bin":
            continue
    except OSError:
        continue
    rss += field(pid, "status", "VmRSS:")
    pss += field(pid, "smaps_rollup", "Pss:")
    todo += kids.get(pid, [])
print(rss, pss)
PY
}

gone() { [ ! -e "/proc/$1" ] || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
wait_gone() {
  for _ in $(seq 100); do gone "$1" && return 0; sleep 0.05; done
  kill -KILL "$1" 2>/dev/null || true
  return 1
}
server_pid() { pgrep -x -P "$1" halvane-bin || true; }

launcher_run() {
  fresh_root
  local out ms pid server mem window
  out="$("$watch" --colour "$bar_colour" --rows "$bar_rows" -- "$app" 2>>"$log")"
  read -r ms pid <<<"$out"
  echo "$pid" >>"$work/pids"
  sleep "$idle"
  mem="$(memory_of "$pid")"
  server="$(server_pid "$pid")"
  window="$(xdotool search --onlyvisible --pid "$pid" --name '^Halvane$' | head -1)"
  if [ -n "$window" ]; then
    xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+q || true
  fi
  wait_gone "$pid" || echo "halvane-app did not quit on Ctrl+Q; killed" >&2
  if [ -n "$server" ]; then wait_gone "$server" || echo "its server was left running; killed" >&2; fi
  echo "$ms $mem"
}

reference_run() {
  fresh_root
  local out health server page pid mem
  out="$("$watch" --health "$port" -- "$bin" --config "$QUARN_DATA_ROOT/config.toml" 2>>"$log")"
  read -r health server <<<"$out"
  echo "$server" >>"$work/pids"
  out="$("$watch" --colour "$bar_colour" --rows "$bar_rows" -- "$bare" "http://127.0.0.1:$port/" 2>>"$log")"
  read -r page pid <<<"$out"
  echo "$pid" >>"$work/pids"
  sleep "$idle"
  mem="$(memory_of "$pid")"
  kill "$pid"
  wait_gone "$pid" || true
  kill "$server"
  wait_gone "$server" || true
  echo "$health $page $mem"
}

launcher_run >/dev/null
reference_run >/dev/null
: >"$work/launch.txt"
: >"$work/reference.txt"
for i in $(seq "$runs"); do
  launcher_run >>"$work/launch.txt"
  reference_run >>"$work/reference.txt"
  echo "run $i: launcher $(tail -1 "$work/launch.txt") | reference $(tail -1 "$work/reference.txt")" >&2
done

python3 - "$work/launch.txt" "$work/reference.txt" <<'PY'
import statistics, sys
launch = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
ref = [list(map(float, l.split())) for l in open(sys.argv[2]) if l.strip()]
med = lambda rows, i: statistics.median(r[i] for r in rows)
l_ms, l_rss, l_pss = med(launch, 0), med(launch, 1), med(launch, 2)
h_ms, p_ms, r_rss, r_pss = med(ref, 0), med(ref, 1), med(ref, 2), med(ref, 3)
sums = statistics.median(r[0] + r[1] for r in ref)
print(f"runs: {len(launch)} of each (medians)")
print(f"halvane-app to the console's first paint    {l_ms:8.1f} ms  (min {min(r[0] for r in launch):.1f})")
print(f"halvane-bin to its first health answer      {h_ms:8.1f} ms")
print(f"bare WebKitGTK window to the same paint     {p_ms:8.1f} ms")
print(f"  sum                                       {sums:8.1f} ms")
print(f"  ratio {l_ms / sums:.2f} (goal ≤ 1.3)")
print(f"idle memory, launcher with the console      RSS {l_rss / 1024:7.1f} MiB  PSS {l_pss / 1024:7.1f} MiB")
print(f"idle memory, bare WebKitGTK window          RSS {r_rss / 1024:7.1f} MiB  PSS {r_pss / 1024:7.1f} MiB")
print(f"  ratios RSS {l_rss / r_rss:.2f}  PSS {l_pss / r_pss:.2f}")
PY
