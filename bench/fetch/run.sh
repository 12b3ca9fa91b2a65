#!/usr/bin/env bash
# A Fetch of the whole program beside its floor, for a 1 KB, a 10 MB and a
# 200 MB document from nginx on loopback, under Xvfb without a window manager:
#   ours:  from pressing Enter in the window (URL typed) to the restarted
#          program's window being mapped, timed by fetch_timer;
#   peak memory: the peak resident memory of each of the Fetch's three
#          processes (the program that fetches, the temporary copy, the
#          restarted program), taken by peak_memory as it reaps them;
#   floor: the same document fetched by curl into a file, plus the new image
#          of the program's file (the program with the document appended)
#          copied twice with cp: the bytes a Fetch must at least move;
#   start: starting the program until its window is mapped. A Fetch starts the
#          program twice (the temporary copy, then the program again), which
#          the floor does not count; the last column adds two starts.
# With BEFORE=path/to/another/tavelk the other build runs in the same rounds,
# in turns with this one, and both are reported side by side.
# With WINE_PROGRAM=build-win/tavelk.exe the Windows program runs in the same
# rounds under wine (a fresh prefix that draws on the same Xvfb, with one
# wine server kept up; scripts/wine-env.sh), driven and timed the same way;
# WINE_PROBE names tests/win/program's window_probe.exe (default: beside it
# in build-win). Its peak memory is not taken (its processes are wine's
# loader and the wine server's share is not theirs). In the "/other" column
# the Linux build is compared with BEFORE, the Windows one with the Linux one.
# Each figure is the median of ROUNDS runs (default 5; ROUNDS_LARGE, default
# 3, for the 200 MB document); a fresh copy of the program per run. DOCS
# picks documents (default "doc-1k doc-10m doc-200m").
# Usage: [BEFORE=other/tavelk] bash bench/fetch/run.sh [build/tavelk]
#          [build/bench/fetch/fetch_timer] [build/bench/fetch/peak_memory]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
declare -A program
program[after]=$(realpath "${1:-$root/build/tavelk}")
timer=$(realpath "${2:-$root/build/bench/fetch/fetch_timer}")
peak=$(realpath "${3:-$root/build/bench/fetch/peak_memory}")
builds=(after)
if [ -n "${BEFORE:-}" ]; then
  program[before]=$(realpath "$BEFORE")
  builds=(before after)
fi
if [ -n "${WINE_PROGRAM:-}" ]; then
  program[wine]=$(realpath "$WINE_PROGRAM")
  PROBE=$(realpath "${WINE_PROBE:-$(dirname "${program[wine]}")/tests/win/program/window_probe.exe}")
  builds+=(wine)
fi
rounds=${ROUNDS:-5}
rounds_large=${ROUNDS_LARGE:-3}
. "$root/tests/app/xsession.sh"
. "$root/tests/support/peers.sh"
. "$root/scripts/wine-env.sh"
. "$root/tests/win/program/winsession.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-fetch-XXXXXX")
cleanup() {
  x_kill_programs_under "$work"
  [ -z "${program[wine]:-}" ] || tavelk_wine_stop
  tavelk_peers_stop
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT

tavelk_start_nginx >/dev/null
head -c 1024 /dev/urandom >"$TAVELK_NGINX_ROOT/doc-1k"
head -c $((10 << 20)) /dev/urandom >"$TAVELK_NGINX_ROOT/doc-10m"
head -c $((200 << 20)) /dev/urandom >"$TAVELK_NGINX_ROOT/doc-200m"
x_start "$work"
[ -z "${program[wine]:-}" ] || tavelk_wine_start_display >/dev/null
caption="Tavelk HTML DEMO"

now_ns() { date +%s%N; }

# Sends SIGTERM to every process whose executable lies under DIR.
term_programs_under() {
  local dir=$1 p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null || true)
    case "$exe" in "$1"/*) kill -TERM "${p#/proc/}" 2>/dev/null || true ;; esac
  done
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One Fetch of the document named $2 by build $1; prints milliseconds and the
# peak memory in kB of the fetching, temporary and restarted process.
ours() {
  local build=$1 doc=$2 dir="$work/run" target size ms reaper memory
  rm -rf "$dir"
  mkdir "$dir"
  if [ "$build" = wine ]; then
    ours_wine "$doc"
    return
  fi
  target="$dir/tavelk"
  cp "${program[$build]}" "$target"
  (cd / && exec "$peak" "$dir.peak" "$target" >/dev/null 2>&1) &
  reaper=$!
  wait_until 20 find_window "$caption" "$target" || fail "$build: the program did not show its window"
  type_into "$window" "$URL_EDIT_AT" "http://127.0.0.1:$TAVELK_NGINX_PORT/$doc"
  xdotool windowfocus --sync "$window"
  size=$(stat -c %s "$TAVELK_NGINX_ROOT/$doc")
  ms=$("$timer" "$target" "$caption ->$size Bytes Added To Exe" 60 xdotool key Return) || fail "$build: no restarted window for $doc"
  wait_until 10 test ! -e "$dir/temp0a0.exe" || true
  # The restarted program is ended by SIGTERM, which peak_memory sees coming
  # (it may miss a SIGKILL): its peak is read as it ends.
  term_programs_under "$dir"
  _reaper_ended() { ! kill -0 "$reaper" 2>/dev/null; }
  wait_until 10 _reaper_ended || true
  x_kill_programs_under "$dir"
  wait "$reaper" || true
  memory=$(awk '{ kb[$1] = $2 } END { print kb["fetching"] + 0, kb["temporary"] + 0, kb["restarted"] + 0 }' "$dir.peak")
  sleep 0.2
  echo "$ms $memory"
}

# The same for the Windows program: no peak memory.
ours_wine() {
  local doc=$1 dir="$work/run" target size ms
  target="$dir/tavelk.exe"
  cp "${program[wine]}" "$target"
  win_launch "$target"
  win_find 20 "$caption" "$target" || fail "wine: the program did not show its window"
  win_type "$URL_EDIT_AT" "http://127.0.0.1:$TAVELK_NGINX_PORT/$doc" || fail "wine: the URL was not typed"
  size=$(stat -c %s "$TAVELK_NGINX_ROOT/$doc")
  ms=$("$timer" "$(winpath "$target")" "$caption ->$size Bytes Added To Exe" 60 xdotool key Return) \
    || fail "wine: no restarted window for $doc"
  wait_until 10 test ! -e "$dir/temp0a0.exe" || true
  win_kill_programs_under "$dir"
  wait "$win_first" 2>/dev/null || true
  sleep 0.2
  echo "$ms - - -"
}

# One start of a fresh copy of build $1 until its window is mapped; prints milliseconds.
start() {
  local build=$1 dir="$work/start" target ms
  rm -rf "$dir"
  mkdir "$dir"
  if [ "$build" = wine ]; then
    target="$dir/tavelk.exe"
    cp "${program[wine]}" "$target"
    ms=$("$timer" "$(winpath "$target")" "$caption" 60 sh -c 'exec "$0" "$1" >/dev/null 2>&1 </dev/null' \
      "$TAVELK_WINE_DIR/wine64" "$(winpath "$target")") || fail "wine: the program did not show its window"
    win_kill_programs_under "$dir"
    sleep 0.2
    echo "$ms"
    return
  fi
  target="$dir/tavelk"
  cp "${program[$build]}" "$target"
  # The program must not hold the output that the command substitution reads.
  ms=$("$timer" "$target" "$caption" 60 sh -c 'exec "$0" >/dev/null 2>&1 </dev/null' "$target") \
    || fail "$build: the program did not show its window"
  x_kill_programs_under "$dir"
  sleep 0.2
  echo "$ms"
}

# The floor for the document named $1; prints milliseconds.
floor() {
  local doc=$1 dir="$work/floor" t0 t1
  rm -rf "$dir"
  mkdir "$dir"
  cat "${program[after]}" "$TAVELK_NGINX_ROOT/$doc" >"$dir/image"
  sync
  t0=$(now_ns)
  curl -s -0 -o "$dir/doc" "http://127.0.0.1:$TAVELK_NGINX_PORT/$doc"
  cp "$dir/image" "$dir/copy1"
  cp "$dir/copy1" "$dir/copy2"
  t1=$(now_ns)
  rm -rf "$dir"
  echo $(((t1 - t0) / 1000)) | awk '{ printf "%.1f\n", $1 / 1000 }'
}

declare -A starts
for build in "${builds[@]}"; do starts[$build]=""; done
for _ in $(seq "$rounds"); do
  for build in "${builds[@]}"; do
    starts[$build]+="$(start "$build") "
  done
done
declare -A s
for build in "${builds[@]}"; do
  s[$build]=$(printf '%s\n' ${starts[$build]} | median)
  echo "start of the program to its window, $build: ${s[$build]} ms (runs: ${starts[$build]})"
done

printf '%-8s %-6s %8s %8s %6s %8s %8s | %-28s\n' document build "ours ms" "floor ms" "/floor" "/(f+2s)" "/other" \
  "peak MB: fetch, temp, restart"
for doc in ${DOCS:-doc-1k doc-10m doc-200m}; do
  n=$rounds
  [ "$doc" != doc-200m ] || n=$rounds_large
  size=$(stat -c %s "$TAVELK_NGINX_ROOT/$doc")
  declare -A times=() fetching=() temporary=() restarted=()
  floors=()
  for _ in $(seq "$n"); do
    for build in "${builds[@]}"; do
      read -r ms f t r <<<"$(ours "$build" "$doc")"
      times[$build]+="$ms " fetching[$build]+="$f " temporary[$build]+="$t " restarted[$build]+="$r "
    done
    floors+=("$(floor "$doc")")
  done
  fl=$(printf '%s\n' "${floors[@]}" | median)
  declare -A o=()
  for build in "${builds[@]}"; do
    o[$build]=$(printf '%s\n' ${times[$build]} | median)
    mem=""
    for role in fetching temporary restarted; do
      declare -n runs=$role
      if [ "$build" = wine ]; then
        mem+="- "
      else
        kb=$(printf '%s\n' ${runs[$build]} | median)
        mem+=$(awk -v kb="$kb" -v size="$size" 'BEGIN { printf "%.0f (%.2f) ", kb / 1024, kb * 1024 / size }')
      fi
      unset -n runs
    done
    other=before
    [ "$build" != wine ] || other=after
    vs=$(awk -v o="${o[$build]}" -v b="${o[$other]:-}" 'BEGIN { if (b == "") print "-"; else printf "%.2f", o / b }')
    printf '%-8s %-6s %8.1f %8.1f %6.2f %8.2f %8s | %s\n' "$doc" "$build" "${o[$build]}" "$fl" \
      "$(awk -v o="${o[$build]}" -v f="$fl" 'BEGIN { print o / f }')" \
      "$(awk -v o="${o[$build]}" -v f="$fl" -v s="${s[$build]}" 'BEGIN { print o / (f + 2 * s) }')" "$vs" "$mem"
    echo "  $build ours: ${times[$build]}" >&2
  done
  echo "  floor: ${floors[*]}" >&2
done
