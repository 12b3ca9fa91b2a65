#!/usr/bin/env bash
# The whole program under Xvfb, without a window manager: a copy of the program
# with stored blocks opens with their caption and position; a position that is
# no integer is reported and the window still opens; Purge through a real
# click commits by self-replacement and the program comes back without the
# document, where it stood, with the temporary copy gone.
# Usage: test_program.sh path/to/tavelk
set -euo pipefail

program=$(realpath "$1")
work=$(mktemp -d)
xvfb_pid=""

cleanup() {
  # Everything that runs from the work directory, by process id: the copies
  # start each other, so not all of them are our children.
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null || true)
    case "$exe" in "$work"/*) kill -9 "${p#/proc/}" 2>/dev/null || true ;; esac
  done
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_until SECONDS command...: runs the command every 0.1 s until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# Xvfb on a free display, which it names itself.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_until 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb

# The visible window whose name is exactly $1 and whose process runs the file $2.
find_window() {
  local id pid
  for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    pid=$(xdotool getwindowpid "$id" 2>/dev/null) || continue
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$2" ]; then
      window=$id
      window_pid=$pid
      return 0
    fi
  done
  return 1
}

# Sets X, Y, WIDTH and HEIGHT of the window.
geometry_of() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
}

block() { printf 'SO!#%s%sEO!#%s' "$1" "$2" "$1"; }

caption="Tavelk HTML DEMO"
document=$(head -c 1234 /dev/zero | tr '\0' 'h')

# --- A position that is no integer: the error box comes first, and after it
# the window opens where the form puts it.
mkdir "$work/bad"
{ cat "$program"; block LEFT 12px; } >"$work/bad/tavelk"
chmod +x "$work/bad/tavelk"
(cd "$work/bad" && exec ./tavelk >"$work/bad.log" 2>&1) &
bad_pid=$!
find_box() { find_window tavelk "$work/bad/tavelk"; }
wait_until 20 find_box || fail "no error box for a position that is no integer"
find_window "$caption" "$work/bad/tavelk" && fail "the window opened before the error box was answered"
xdotool windowfocus --sync "$window" key Return
find_bad_window() { find_window "$caption" "$work/bad/tavelk"; }
wait_until 20 find_bad_window || fail "no window after the error box"
geometry_of "$window"
[ "$X,$Y" = "323,127" ] || fail "window at $X,$Y after a bad position, expected 323,127"
kill "$bad_pid"

# --- A copy with a document and a position stored in it.
mkdir "$work/app"
target="$work/app/tavelk"
{ cat "$program"; block HTMLDATA "$document"; block LEFT -4; block TOP 33; } >"$target"
chmod +x "$target"
(cd / && exec "$target" >"$work/first.log" 2>&1) &
first_pid=$!
find_first() { find_window "$caption ->1234 Bytes Added To Exe" "$target"; }
wait_until 20 find_first || fail "no window with the document's caption"
[ "$window_pid" = "$first_pid" ] || fail "the window belongs to process $window_pid, not $first_pid"
geometry_of "$window"
[ "$X,$Y" = "-4,33" ] || fail "window at $X,$Y, expected the stored -4,33"
[ "$WIDTH,$HEIGHT" = "404,98" ] || fail "window is ${WIDTH}x$HEIGHT, expected 404x98"

# Purge: a real click on Button2 (left 250, top 48, 104 x 18 in the window).
xdotool mousemove --sync $((X + 250 + 52)) $((Y + 48 + 9)) click 1
first_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
wait_until 20 first_ended || fail "the program did not end after Purge"
wait "$first_pid" && status=0 || status=$?
[ "$status" = 0 ] || fail "the program ended with exit code $status"

# The restarted program: its own file, not the temporary copy's window.
find_again() { find_window "$caption" "$target"; }
wait_until 30 find_again || fail "the program did not come back after Purge"
tr '\0' ' ' <"/proc/$window_pid/cmdline" | grep -q ' deltemp' || fail "the program came back without deltemp"
[ ! -e "$work/app/temp0a0.exe" ] || fail "temp0a0.exe is still there"
geometry_of "$window"
[ "$X,$Y" = "-4,33" ] || fail "window came back at $X,$Y, expected -4,33"

# The program's file: the document is gone, the position is stored.
grep -aq 'SO!#HTMLDATA' "$target" && fail "the document is still in the program's file"
expected_tail="$(block LEFT -4)$(block TOP 33)"
[ "$(tail -c ${#expected_tail} "$target")" = "$expected_tail" ] || fail "the program's file does not end with the position"
cmp -n "$(stat -c %s "$program")" "$program" "$target" || fail "the executable part of the file changed"
[ "$(stat -c %s "$target")" = $(( $(stat -c %s "$program") + ${#expected_tail} )) ] || fail "unexpected bytes in the program's file"

echo "1 passed, 0 failed"
