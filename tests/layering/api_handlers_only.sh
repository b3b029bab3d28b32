#!/bin/sh
# api_handlers_only.sh SRC TABLE: fails when a file of the server includes a
# header of a handler folder (api/ or a folder named *_api) from another
# folder that TABLE does not let include it ("includer folder" per line, "*"
# for every handler folder). A handler folder holds handlers only: what the
# handlers call lives on a lower floor, so nothing below them needs their
# headers, and a header that does is an operation standing on the wrong floor.
src="$1"
table="$2"
[ -f "$table" ] || { echo "no includer table at $table"; exit 2; }
sh "$(dirname "$0")/server_includes.sh" "$src" |
  awk -v table="$table" '
    BEGIN {
      while ((getline line < table) > 0) {
        if (line ~ /^[[:space:]]*(#|$)/) continue
        split(line, f, /[[:space:]]+/)
        allowed[f[1] " " f[2]] = 1
      }
      bad = 0
    }
    $1 == "missing" { print "no server folder below " $2; bad = 2; exit }
    {
      file = $1; lineno = $2; from = $3; target = $4; to = $5
      if (to !~ /(^|_)api$/ || from == to) next
      if ((from " *") in allowed || (from " " to) in allowed) next
      printf "%s:%s: %s includes the handler header %s\n", file, lineno, from, target
      bad = 1
    }
    END { exit bad }'
