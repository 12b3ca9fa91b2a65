#!/usr/bin/env bash
# Runs a GoogleTest program of the Windows build under wine: run_gtest.sh
# LOADER PROGRAM [ARGS]. Such a program writes "Running main() from ..." before
# anything else. On a loaded machine wine now and then ends a program with an
# error before its first instruction (about one start in a thousand, no
# output at all); such a start is made once more. A program that has started
# is never run again, so no failing test is hidden.
loader=$1
shift
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2; do
  "$loader" "$@" >"$out" 2>"$err"
  rc=$?
  if [ "$attempt" -eq 2 ] || grep -q '^Running main() from' "$out"; then
    break
  fi
  echo "run_gtest.sh: wine ended $1 with status $rc before it started; starting it once more" >&2
done
cat "$out"
cat "$err" >&2
exit "$rc"
