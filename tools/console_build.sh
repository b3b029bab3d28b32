#!/bin/sh
# Builds the console in <web dir> into <out dir>: installs the locked npm
# packages when node_modules is missing or older than the lock file, then runs
# the type check and the bundler, and compresses the text files beside
# themselves. Build trees share web/node_modules, so one
# build at a time holds the lock.
#
# usage: console_build.sh <web dir> <out dir>
set -eu
web="$1"
out="$2"
cd "$web"
exec 9>"$web/.build-lock"
flock 9
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npx --no-install vue-tsc --noEmit
npx --no-install vite build --outDir "$out" --emptyOutDir --logLevel warn
node precompress.mjs "$out"
