#!/usr/bin/env bash
# Builds with sanitizers and runs every test; the exit status is ctest's.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" asan
# The MCP client check drives the server with the published SDK; without npm it reports a skip.
if command -v npm >/dev/null 2>&1; then
  "$root/tools/npm_ci.sh" "$root/tests/mcp_sdk_client"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The desktop shell's cases fail here, rather than skip, when Xvfb or xdotool is missing.
export HALVANE_REQUIRE_DESKTOP_TESTS=1
exec ctest --test-dir "$root/build-asan" --output-on-failure -j"$(nproc)"
