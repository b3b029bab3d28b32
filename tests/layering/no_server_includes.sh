#!/bin/sh
# no_server_includes.sh SRC: fails when a library below SRC (every folder but
# server/) includes a server header. The build refuses such an include in a
# library's own sources, but a library header that only the server compiles
# would pass there; this finds it wherever it stands.
src="$1"
[ -d "$src/server" ] || { echo "no server folder below $src"; exit 2; }
hits="$(find "$src" -mindepth 1 -maxdepth 1 -type d ! -name server -print0 |
  xargs -0 -r grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' \
    '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]server/')"
if [ -n "$hits" ]; then
  echo "libraries must not include the server:"; echo "$hits"; exit 1
fi
