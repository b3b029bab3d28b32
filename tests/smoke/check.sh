#!/bin/sh
# check.sh STATUS EXPECTED PROGRAM [ARGS...]: runs PROGRAM and passes when it
# exits with STATUS and prints exactly EXPECTED (standard output on success,
# standard error otherwise).
want_status="$1"; expected="$2"; shift 2
out="$(mktemp)"; err="$(mktemp)"
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
if [ "$status" -ne "$want_status" ]; then
  echo "exit status $status, expected $want_status"; cat "$err"; exit 1
fi
if [ "$want_status" -eq 0 ]; then got="$out"; else got="$err"; fi
if ! cmp -s "$got" "$expected"; then
  echo "output differs from $expected:"; diff "$expected" "$got"; exit 1
fi
