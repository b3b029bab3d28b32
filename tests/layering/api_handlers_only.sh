#!/bin/sh
# api_handlers_only.sh SRC TABLE: fails when a file of the server includes a
# header of a handler folder (api/ or a folder named *_api) from another
# folder that TABLE does not let include it ("includer folder" per line, "*"
# for every handler folder). A handler folder holds handlers only: what the
# handlers call lives on a lower floor, so nothing below them needs their
# headers, and a header that does is an operation standing on the wrong floor.
src="$1"
table="$2"
[ -d "$src/server" ] || { echo "no server folder below $src"; exit 2; }
[ -f "$table" ] || { echo "no includer table at $table"; exit 2; }
table="$(cd "$(dirname "$table")" && pwd)/$(basename "$table")"
cd "$src" || exit 2
find server -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sort |
  xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"server/' |
  awk -v table="$table" '
    BEGIN {
      while ((getline line < table) > 0) {
        if (line ~ /^[[:space:]]*(#|$)/) continue
        split(line, f, /[[:space:]]+/)
        allowed[f[1] " " f[2]] = 1
      }
      bad = 0
    }
    function folder_of(path,   parts, n) {
      n = split(path, parts, "/")
      return n <= 2 ? "." : parts[2]
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = $0; sub(/^[^:]*:/, "", rest); lineno = rest; sub(/:.*/, "", lineno)
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      from = folder_of(file); to = folder_of(target)
      if (to !~ /(^|_)api$/ || from == to) next
      if ((from " *") in allowed || (from " " to) in allowed) next
      printf "%s:%s: %s includes the handler header %s\n", file, lineno, from, target
      bad = 1
    }
    END { exit bad }'
