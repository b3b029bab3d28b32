#!/usr/bin/env bash
# Builds the release tree and starts the server on 127.0.0.1:8620 with the data
# root ~/.halvane (or QUARN_DATA_ROOT) and its data directory <root>/data. A new
# project gets the example screens once, as the desktop launcher seeds its own:
# only while project/screens/.seeded is absent, and only into a folder that
# holds no screen yet. The release build embeds the console built from web/.
# Extra arguments go to halvane-bin.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Only what serving needs: the program and the launcher of its plugin programs.
"$root/scripts/build.sh" release halvane-bin halvane-child-launcher

data_root="$(printf '%s' "${QUARN_DATA_ROOT:-}" | sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//')"
[ -n "$data_root" ] || data_root="$HOME/.halvane"
data_dir="$data_root/data"
screens="$data_dir/project/screens"
seeds="$root/examples/screens"

seed_screens() {
  [ -e "$screens/.seeded" ] && return 0
  if [ -d "$screens" ] && [ -n "$(find "$screens" -mindepth 1 -maxdepth 1 ! -name '.*' -print -quit)" ]; then
    : # an existing project is never seeded, only marked
  else
    [ -d "$seeds" ] || return 0  # nothing to seed: try again next time
    mkdir -p "$screens"
    for seed in "$seeds"/*; do
      [ -e "$seed" ] || continue
      name="$(basename "$seed")"
      [ -e "$screens/$name" ] || cp -R "$seed" "$screens/$name" || true
    done
  fi
  printf '1\n' > "$screens/.seeded.tmp.$$" && mv -f "$screens/.seeded.tmp.$$" "$screens/.seeded"
}
seed_screens || echo "run.sh: could not seed the example screens into $screens" >&2

# A --listen among the extra arguments replaces the default address.
listen=(--listen 127.0.0.1:8620)
for arg in "$@"; do
  case "$arg" in --listen | --listen=*) listen=() ;; esac
done
exec "$root/build/bin/halvane-bin" --data-dir "$data_dir" "${listen[@]}" "$@"
