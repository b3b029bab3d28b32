#!/usr/bin/env bash
# Installs the Debian packages the build and tests need; does nothing (and touches
# no network) when every one of them is already installed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
list="$here/debian-packages.txt"

missing=()
while IFS= read -r pkg; do
  pkg="${pkg%%#*}"
  pkg="$(echo "$pkg" | tr -d '[:space:]')"
  [ -n "$pkg" ] || continue
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done <"$list"

updated=0
apt_install() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (run as root to install): $*" >&2
    return 1
  fi
  echo "install-deps: installing $*" >&2
  export DEBIAN_FRONTEND=noninteractive
  if [ "$updated" -eq 0 ]; then
    apt-get update </dev/null
    updated=1
  fi
  apt-get install -y --no-install-recommends "$@" </dev/null
}

if [ ${#missing[@]} -gt 0 ]; then
  apt_install "${missing[@]}" || exit 1
fi

# The console is built with Node 20.19 or later and npm. Debian 12's own nodejs
# is older, so a newer Node from elsewhere is kept as it is; Debian's is
# installed only where there is no node at all. Without a new enough Node the
# C++ build embeds the placeholder page and the browser tests report a skip.
node_ok() {
  command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number);
             process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
if ! node_ok; then
  if ! command -v node >/dev/null 2>&1; then
    apt_install nodejs npm || true
  fi
  if ! node_ok; then
    echo "install-deps: the console build and browser tests need Node 20.19 or later with npm" \
      "(found $(node --version 2>/dev/null || echo 'no node')); building with the placeholder console page" >&2
  fi
fi
exit 0
