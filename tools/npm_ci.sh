#!/bin/sh
# Installs the locked npm packages of <dir> when its node_modules is missing or
# older than package-lock.json. Two test runs in one checkout may start
# together, so one install at a time holds the lock.
#
# usage: npm_ci.sh [--ignore-scripts] <dir>
# --ignore-scripts: the packages' own install scripts are not run (for
# libraries that are only read, never executed, at build time).
set -eu
extra=""
if [ "$1" = "--ignore-scripts" ]; then
  extra="--ignore-scripts"
  shift
fi
cd "$1"
exec 9>.install-lock
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error $extra
fi
