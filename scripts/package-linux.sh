#!/usr/bin/env bash
# Builds the Linux install folder `Halvane/` from build/bin/ and zips it:
# halvane-bin, the child launcher, halvane-app when it was built, the example
# screens as seed-screens/ and the install marker .halvane-install holding the
# version (the update accepts only a folder that has it). Prints the package's
# entry for the release manifest's `platforms`.
# Usage: scripts/package-linux.sh URL [OUT_DIR]   (URL: where the zip will be served)
# HALVANE_BIN_DIR overrides build/bin.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
url="${1:?usage: package-linux.sh URL [OUT_DIR]}"
out="$(mkdir -p "${2:-$root/dist}" && cd "${2:-$root/dist}" && pwd)"
bin="${HALVANE_BIN_DIR:-$root/build/bin}"

for program in halvane-bin halvane-child-launcher; do
  [ -x "$bin/$program" ] || { echo "package-linux.sh: $bin/$program is missing; build first" >&2; exit 1; }
done
version="$("$bin/halvane-bin" --version | awk '{ print $NF; exit }')"
case "$(uname -m)" in
  aarch64 | arm64) key=linux-aarch64 ;;
  *) key=linux-x86_64 ;;
esac

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
app="$stage/Halvane"
mkdir -p "$app"
cp "$bin/halvane-bin" "$bin/halvane-child-launcher" "$app/"
[ -x "$bin/halvane-app" ] && cp "$bin/halvane-app" "$app/"
if [ -d "$root/examples/screens" ]; then cp -R "$root/examples/screens" "$app/seed-screens"; fi
printf '%s\n' "$version" > "$app/.halvane-install"

zip_file="$out/halvane-$version-$key.zip"
rm -f "$zip_file"
(cd "$stage" && zip -qry "$zip_file" Halvane)
sha="$(sha256sum "$zip_file" | awk '{ print $1 }')"
size="$(stat -c %s "$zip_file")"
echo "package-linux.sh: wrote $zip_file" >&2
printf '"%s": {"url": "%s", "sha256": "%s", "size": %s}\n' "$key" "$url" "$sha" "$size"
