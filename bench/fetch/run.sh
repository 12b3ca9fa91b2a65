#!/usr/bin/env bash
# A Fetch of the whole program beside its floor, for a 1 KB and a 10 MB
# document from nginx on loopback, under Xvfb without a window manager:
#   ours:  from pressing Enter in the window (URL typed) to the restarted
#          program's window being mapped, timed by fetch_timer;
#   floor: the same document fetched by curl into a file, plus the new image
#          of the program's file (the program with the document appended)
#          copied twice with cp: the bytes a Fetch must at least move;
#   start: starting the program until its window is mapped. A Fetch starts
#          the program twice (the temporary copy, then the program again),
#          which the floor does not count; the last column adds two starts.
# Each figure is the median of ROUNDS runs (default 5); a fresh copy of the
# program per run.
# Usage: bash bench/fetch/run.sh [build/tavelk] [build/bench/fetch/fetch_timer]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
program=$(realpath "${1:-$root/build/tavelk}")
timer=$(realpath "${2:-$root/build/bench/fetch/fetch_timer}")
rounds=${ROUNDS:-5}
. "$root/tests/app/xsession.sh"
. "$root/tests/support/peers.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-fetch-XXXXXX")
cleanup() {
  x_kill_programs_under "$work"
  tavelk_peers_stop
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT

tavelk_start_nginx >/dev/null
head -c 1024 /dev/urandom >"$TAVELK_NGINX_ROOT/doc-1k"
head -c $((10 << 20)) /dev/urandom >"$TAVELK_NGINX_ROOT/doc-10m"
x_start "$work"
caption="Tavelk HTML DEMO"

now_ns() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One Fetch of the document named $1; prints milliseconds.
ours() {
  local doc=$1 dir="$work/run" target size ms
  rm -rf "$dir"
  mkdir "$dir"
  target="$dir/tavelk"
  cp "$program" "$target"
  (cd / && exec "$target" >/dev/null 2>&1) &
  wait_until 20 find_window "$caption" "$target" || fail "the program did not show its window"
  type_into "$window" "$URL_EDIT_AT" "http://127.0.0.1:$TAVELK_NGINX_PORT/$doc"
  xdotool windowfocus --sync "$window"
  size=$(stat -c %s "$TAVELK_NGINX_ROOT/$doc")
  ms=$("$timer" "$target" "$caption ->$size Bytes Added To Exe" 60 xdotool key Return) || fail "no restarted window for $doc"
  wait_until 10 test ! -e "$dir/temp0a0.exe" || true
  x_kill_programs_under "$dir"
  sleep 0.2
  echo "$ms"
}

# One start of a fresh copy of the program until its window is mapped; prints milliseconds.
start() {
  local dir="$work/start" target ms
  rm -rf "$dir"
  mkdir "$dir"
  target="$dir/tavelk"
  cp "$program" "$target"
  # The program must not hold the output that the command substitution reads.
  ms=$("$timer" "$target" "$caption" 60 sh -c 'exec "$0" >/dev/null 2>&1 </dev/null' "$target") \
    || fail "the program did not show its window"
  x_kill_programs_under "$dir"
  sleep 0.2
  echo "$ms"
}

# The floor for the document named $1; prints milliseconds.
floor() {
  local doc=$1 dir="$work/floor" t0 t1
  rm -rf "$dir"
  mkdir "$dir"
  cat "$program" "$TAVELK_NGINX_ROOT/$doc" >"$dir/image"
  sync
  t0=$(now_ns)
  curl -s -0 -o "$dir/doc" "http://127.0.0.1:$TAVELK_NGINX_PORT/$doc"
  cp "$dir/image" "$dir/copy1"
  cp "$dir/copy1" "$dir/copy2"
  t1=$(now_ns)
  echo $(((t1 - t0) / 1000)) | awk '{ printf "%.1f\n", $1 / 1000 }'
}

start_runs=()
for _ in $(seq "$rounds"); do
  start_runs+=("$(start)")
done
s=$(printf '%s\n' "${start_runs[@]}" | median)
echo "start of the program to its window: $s ms (runs: ${start_runs[*]})"

printf '%-8s %9s %9s %12s %18s\n' document "ours ms" "floor ms" "ours/floor" "ours/(floor+2 starts)"
for doc in doc-1k doc-10m; do
  ours_runs=() floor_runs=()
  for _ in $(seq "$rounds"); do
    ours_runs+=("$(ours "$doc")")
    floor_runs+=("$(floor "$doc")")
  done
  o=$(printf '%s\n' "${ours_runs[@]}" | median)
  f=$(printf '%s\n' "${floor_runs[@]}" | median)
  printf '%-8s %9.1f %9.1f %12.2f %18.2f\n' "$doc" "$o" "$f" \
    "$(awk -v o="$o" -v f="$f" 'BEGIN { print o / f }')" "$(awk -v o="$o" -v f="$f" -v s="$s" 'BEGIN { print o / (f + 2 * s) }')"
  echo "  ours:  ${ours_runs[*]}" >&2
  echo "  floor: ${floor_runs[*]}" >&2
done
