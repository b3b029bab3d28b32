#!/bin/sh
# server_floors.sh SRC TABLE: fails when a file of the server includes a
# server header of its own floor or above. TABLE has one line per folder of
# src/server ("floor folder", higher numbers nearer the entry; "." names the
# files at the server's root). An include of the file's own folder is always
# allowed; every other include must point to a strictly lower floor, so
# folders on one floor never include each other. A folder missing from the
# table fails too, so a new folder is given its place before it is used.
src="$1"
table="$2"
[ -f "$table" ] || { echo "no floor table at $table"; exit 2; }
sh "$(dirname "$0")/server_includes.sh" "$src" |
  awk -v table="$table" '
    BEGIN {
      while ((getline line < table) > 0) {
        if (line ~ /^[[:space:]]*(#|$)/) continue
        split(line, f, /[[:space:]]+/)
        floor[f[2]] = f[1] + 0
      }
      bad = 0
    }
    $1 == "missing" { print "no server folder below " $2; bad = 2; exit }
    {
      file = $1; lineno = $2; from = $3; target = $4; to = $5
      if (!(from in floor)) { missing[from] = 1; next }
      if (!(to in floor)) { missing[to] = 1; next }
      if (from == to) next
      if (floor[to] >= floor[from]) {
        printf "%s:%s: %s (floor %d) includes %s (floor %d)\n", file, lineno, from, floor[from], target, floor[to]
        bad = 1
      }
    }
    END {
      for (m in missing) { printf "folder server/%s has no floor in the table\n", m; bad = 1 }
      exit bad
    }'
