#!/bin/sh
# server_includes.sh SRC: every include of a server header by a file of
# src/server, one line each: "file line from target to", where from and to are
# the including file's and the header's folders below server/ ("." for the
# files at the server's root). A first line "missing" says there is no server
# folder, for the rule that reads the list to fail on.
src="$1"
[ -d "$src/server" ] || { echo "missing $src/server"; exit 0; }
cd "$src" || exit 2
find server -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) | sort |
  xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"server/' |
  awk '
    function folder_of(path,   parts, n) {
      n = split(path, parts, "/")
      return n <= 2 ? "." : parts[2]
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = $0; sub(/^[^:]*:/, "", rest); lineno = rest; sub(/:.*/, "", lineno)
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
      print file, lineno, folder_of(file), target, folder_of(target)
    }'
