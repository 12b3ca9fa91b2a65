#!/usr/bin/env bash
# The whole program under Xvfb (1280 x 1024): a window stored where no screen
# shows its title bar (a second screen unplugged, a smaller screen in its
# place) opens whole on the screen: near the edge it was beyond, or centred
# when it was far away. A position on the screen, even partly beyond its
# edge, is kept exactly. The stored blocks stay as they are until the next
# commit, which stores where the window stands. Run as the bare X server
# shows windows and under openbox, when it is installed.
# Usage: test_on_screen.sh path/to/tavelk
set -euo pipefail

here=$(dirname "$(realpath "$0")")
. "$here/xsession.sh"

x_test_start "$1" 1280x1024x24

caption="Tavelk HTML DEMO"
# The window's outer size, and where it stands centred on the screen.
width=404 height=98
centre="$(((1280 - width) / 2)),$(((1024 - height) / 2))"
passed=0

# opens_at RUN NAME LEFT TOP EXPECTED: a copy of the program with the
# position stored opens with its frame at EXPECTED ("X,Y"), whole on the
# screen unless the position was kept, and its file unchanged. Leaves the
# program running: sets target, window and window_pid.
opens_at() {
  local run=$1 name=$2 left=$3 top=$4 expected=$5 dir
  dir="$work/$run-$name"
  mkdir "$dir"
  target="$dir/tavelk"
  { cat "$program"; block LEFT "$left"; block TOP "$top"; } >"$dir/stored"
  cp "$dir/stored" "$target"
  chmod +x "$target"
  (cd / && exec "$target" >"$dir.log" 2>&1) &
  find_it() { find_window "$caption" "$target"; }
  wait_until 20 find_it || fail "$run $name: the program did not show its window"
  at() { geometry_of "$window"; [ "$X,$Y,$WIDTH,$HEIGHT" = "$expected,$width,$height" ]; }
  wait_until 5 at || fail "$run $name: stored $left,$top, window at $X,$Y size ${WIDTH}x$HEIGHT, expected $expected and ${width}x$height"
  if [ "$expected" != "$left,$top" ]; then
    [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le 1280 ] && [ $((Y + HEIGHT)) -le 1024 ] ||
      fail "$run $name: the window at $X,$Y is not whole on the screen"
  fi
  cmp -s "$dir/stored" "$target" || fail "$run $name: opening the window changed the program's file"
  passed=$((passed + 1))
}

placements() {
  local run=$1
  # Where a second screen was, far away either way: centred.
  opens_at "$run" far 5000 4000 "$centre"
  kill "$window_pid"
  opens_at "$run" far-negative -5000 -4000 "$centre"
  kill "$window_pid"
  # Beyond the right edge, 30 pixels of the title bar still on the screen:
  # too little to take hold of, so the window comes back at that edge.
  opens_at "$run" right-edge 1250 500 "$((1280 - width)),500"
  kill "$window_pid"
  # Partly beyond the left and bottom edges, enough of the title bar on the
  # screen: kept exactly, as is a position well inside.
  opens_at "$run" partly-off -300 1000 "-300,1000"
  kill "$window_pid"
  opens_at "$run" inside 700 300 "700,300"
  kill "$window_pid"
}

placements bare

if command -v openbox >/dev/null; then
  x_start_openbox "$work"
  placements managed

  # The next commit stores where the window stands: Purge, and the restarted
  # program opens there with the new position at the end of its file.
  opens_at managed commit 5000 4000 "$centre"
  first_pid=$window_pid
  click_at "$window" "$PURGE_BUTTON_AT"
  first_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
  wait_until 20 first_ended || fail "commit: the program did not end after Purge"
  find_again() { find_window "$caption" "$target"; }
  wait_until 30 find_again || fail "commit: the program did not come back after Purge"
  at_centre() { geometry_of "$window"; [ "$X,$Y" = "$centre" ]; }
  wait_until 5 at_centre || fail "commit: window came back at $X,$Y, expected $centre"
  expected_tail="$(block LEFT "${centre%,*}")$(block TOP "${centre#*,}")"
  [ "$(tail -c ${#expected_tail} "$target")" = "$expected_tail" ] || fail "commit: the program's file does not end with the position $centre"
  grep -aq "$(block LEFT 5000)" "$target" && fail "commit: the old position is still in the program's file"
  kill "$window_pid"
  passed=$((passed + 1))
  x_stop_openbox
else
  echo "openbox is not installed: the runs under a window manager are skipped"
fi

echo "$passed passed, 0 failed"
