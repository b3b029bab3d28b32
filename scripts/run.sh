#!/usr/bin/env bash
# Builds the release tree and starts the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" release
exec "$root/build/tests/smoke/halvane-smoke" "$@"
