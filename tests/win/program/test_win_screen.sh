#!/usr/bin/env bash
# tavelk.exe on the screen, under wine on an Xvfb of the test's own
# (1280x1024, one screen):
#  - where the window opens for a stored position: exactly there while its
#    title bar can be taken hold of on the screen; whole on the screen when
#    it would stand off it (as after a second screen was unplugged): at the
#    nearest place, or centred when the screen is far; the X server shows it
#    where the system says;
#  - its layout at 192 DPI (the prefix's LogPixels): the Go button twice its
#    size at 96 DPI, every control inside the client area, the window whole
#    on the screen.
# Usage: test_win_screen.sh WINE TAVELK_EXE WINDOW_PROBE_EXE
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$2")
PROBE=$(realpath "$3")
. "$here/../../app/xsession.sh"
. "$here/../../../scripts/wine-env.sh"
. "$here/winsession.sh"
TAVELK_WINE_DIR=$(dirname "$1") # the loader CMake names
for tool in Xvfb xdotool xwininfo; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done

work=$(mktemp -d /tmp/tavelk-winscreen.XXXXXX)
cleanup() {
  win_kill_programs_under "$work" 2>/dev/null || true
  tavelk_wine_stop
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }

screen_width=1280 screen_height=1024
x_start "$work" "${screen_width}x${screen_height}x24"
tavelk_wine_start_display >/dev/null
target="$work/tavelk.exe"

# open_with LEFT TOP: the program, with those positions stored ("-": none),
# until its window takes input; win_* describe it.
open_with() {
  { cat "$exe"; [ "$1" = - ] || block LEFT "$1"; [ "$2" = - ] || block TOP "$2"; } >"$target"
  win_launch "$target"
  win_find 60 "$WIN_CAPTION" "$target" || fail "stored $1,$2: no window ($(cat "$work/probe.err"))"
}

# close_it: closes the window as a user does (Alt+F4, after a click on an
# empty place of the panel) and waits until the program has ended.
close_it() {
  win_click "10 60"
  xdotool key alt+F4
  win_gone 20 "$WIN_MAIN" "$target" || fail "the window did not close with Alt+F4"
  wait "$win_first" || fail "the program ended with exit code $?"
}

# expect_whole NAME: the window lies whole on the screen, and the X server
# shows it where the system says.
expect_whole() {
  [ "$win_left" -ge 0 ] && [ "$win_top" -ge 0 ] && [ $((win_left + win_width)) -le $screen_width ] \
    && [ $((win_top + win_height)) -le $screen_height ] \
    || fail "$1: the window stands at $win_left,$win_top ${win_width}x$win_height, not whole on the screen"
  win_x_geometry "$WIN_CAPTION" || fail "$1: the X server shows no window"
  [ "$X,$Y" = "$win_left,$win_top" ] || fail "$1: the X window stands at $X,$Y, the system says $win_left,$win_top"
}

# --- 192 DPI against 96: the Go button twice the size, every control in the
# client area.
go_size() {
  local kind cls x y w h rest
  while read -r kind cls x y w h rest; do
    [ "$kind" = control ] && [ "${rest##* }" = "&Go" ] && { echo "$w $h"; return 0; }
  done <<<"$win_description"
  return 1
}
for dpi in 96 192; do
  "$TAVELK_WINE_DIR/wine64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 \
    || fail "the prefix's DPI could not be set to $dpi"
  open_with - -
  read -r go_width go_height < <(go_size) || fail "at $dpi DPI: no Go button: $win_description"
  while read -r kind cls x y w h _; do
    [ "$kind" = control ] || continue
    [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le "$win_client_width" ] && [ $((y + h)) -le "$win_client_height" ] \
      || fail "at $dpi DPI a $cls stands at $x,$y ${w}x$h, outside the client area ${win_client_width}x$win_client_height"
  done <<<"$win_description"
  expect_whole "at $dpi DPI"
  if [ "$dpi" = 96 ]; then
    go_96="$go_width $go_height" size_96="$win_client_width $win_client_height"
  else
    read -r w96 h96 <<<"$go_96"
    [ "$go_width,$go_height" = "$((w96 * 2)),$((h96 * 2))" ] \
      || fail "at 192 DPI the Go button is ${go_width}x$go_height, at 96 ${w96}x$h96"
    read -r cw96 ch96 <<<"$size_96"
    [ "$win_client_width" -ge $((cw96 * 2)) ] && [ "$win_client_height" -ge $((ch96 * 2)) ] \
      || fail "at 192 DPI the client area is ${win_client_width}x$win_client_height, at 96 ${cw96}x$ch96"
  fi
  pass "at $dpi DPI: Go ${go_width}x$go_height, client area ${win_client_width}x$win_client_height, every control inside it"
  close_it
done
"$TAVELK_WINE_DIR/wine64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1 \
  || fail "the prefix's DPI could not be set back to 96"

# --- Stored positions: STORED_LEFT STORED_TOP EXPECTED_LEFT EXPECTED_TOP, where
# an expected "c" is the centre of the screen and "e" the far edge (the
# window's far side on it).
while read -r left top want_left want_top why; do
  open_with "$left" "$top"
  case "$want_left" in c) want_left=$(((screen_width - win_width) / 2)) ;; e) want_left=$((screen_width - win_width)) ;; esac
  case "$want_top" in c) want_top=$(((screen_height - win_height) / 2)) ;; e) want_top=$((screen_height - win_height)) ;; esac
  [ "$win_left,$win_top" = "$want_left,$want_top" ] \
    || fail "stored $left,$top ($why): the window opened at $win_left,$win_top, expected $want_left,$want_top"
  if [ "$left,$top" = "$want_left,$want_top" ]; then
    win_x_geometry "$WIN_CAPTION" && [ "$X,$Y" = "$left,$top" ] || fail "stored $left,$top: the X window is elsewhere"
  else
    expect_whole "stored $left,$top"
  fi
  pass "stored $left,$top ($why): the window opens at $win_left,$win_top"
  close_it
done <<'CASES'
57 33 57 33 on the screen: kept exactly
1200 500 1200 500 its title bar partly on the screen, enough to take hold of: kept exactly
5000 4000 c c far beyond the screen, as after a second screen was unplugged
-3000 -2000 c c far before the screen
-100 -50 0 0 just off the top left corner
1250 500 e 500 just off the right edge, too little of its title bar on the screen
600 1020 600 e its title bar at the bottom edge, too little of it to take hold of
CASES

echo "$passed passed, 0 failed"
