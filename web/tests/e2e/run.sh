#!/bin/sh
# Runs the browser tests with Debian's chromium from PATH; without one the
# tests are reported as skipped (exit 77), never as failed.
set -eu
cd "$(dirname "$0")/../.."
browser="${HALVANE_CHROMIUM:-}"
if [ -z "$browser" ]; then
  for name in chromium chromium-browser; do
    if command -v "$name" >/dev/null 2>&1; then
      browser="$(command -v "$name")"
      break
    fi
  done
fi
if [ -z "$browser" ]; then
  echo "web.e2e skipped: no chromium on PATH (scripts/install-deps.sh installs it)"
  exit 77
fi
export HALVANE_CHROMIUM="$browser"
exec npx --no-install vitest run --config vitest.e2e.config.ts
