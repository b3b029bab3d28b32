#!/bin/sh
# library_links.sh SRC FOLDER:DEP,DEP… …: fails when a file of a library
# folder below SRC includes another library's header that the library does not
# link ("tags:core" lets src/tags include core/ and tags/ only). The include
# roots of the build refuse such an include in a library's sources, but a
# header that only a later library compiles passes there; this reads them all.
src="$1"; shift
[ -d "$src" ] || { echo "no source folder $src"; exit 2; }
status=0
known=""
for spec in "$@"; do known="$known ${spec%%:*}"; done
for spec in "$@"; do
  lib="${spec%%:*}"
  deps="$(echo "${spec#*:}" | tr ',' ' ')"
  [ -d "$src/$lib" ] || { echo "no library folder $src/$lib"; status=1; continue; }
  hits="$(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' \
      '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$src/$lib" |
    while IFS= read -r hit; do
      target="$(echo "$hit" | sed -E 's/^[^"]*"([a-z_]+)\/.*$/\1/')"
      allowed=0
      for ok in "$lib" $deps; do [ "$target" = "$ok" ] && allowed=1; done
      # Only the project's own component folders count; other quoted paths
      # (generated headers, third-party) are not components.
      case " $known server " in *" $target "*) ;; *) allowed=1 ;; esac
      [ "$allowed" -eq 1 ] || echo "$hit"
    done)"
  if [ -n "$hits" ]; then
    echo "$lib links only: $lib $deps"; echo "$hits"; status=1
  fi
done
exit $status
