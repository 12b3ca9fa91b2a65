#!/usr/bin/env bash
# Takes the picture of the Windows program's window for the README: the real
# tavelk.exe under wine on an Xvfb, with a document stored, framed by wine
# itself (no window manager), at 96 DPI or at the DPI given (the prefix's
# LogPixels, which wine takes for the screen's).
# Usage: take_screenshot.sh path/to/tavelk.exe path/to/window_probe.exe docs/window-win.png [DPI]
#        take_screenshot.sh ... docs/window-win-192.png 192
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../app/xsession.sh"
. "$here/../../../scripts/wine-env.sh"
. "$here/winsession.sh"
exe=$(realpath "$1")
PROBE=$(realpath "$2")
out=$(realpath -m "$3")
dpi=${4:-96}
work=$(mktemp -d /tmp/tavelk-winshot.XXXXXX)
cleanup() {
  tavelk_wine_stop
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT

x_start "$work" "$((800 * dpi / 96))x$((400 * dpi / 96))x24"
tavelk_wine_start_display >/dev/null
"$TAVELK_WINE_DIR/wine64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 \
  || fail "the prefix's DPI could not be set to $dpi"
target="$work/tavelk.exe"
{ cat "$exe"; block HTMLDATA "$(head -c 1234 /dev/zero | tr '\0' 'h')"; block LEFT 40; block TOP 40; } >"$target"
win_launch "$target"
win_find 30 "$WIN_CAPTION ->1234 Bytes Added To Exe" "$target" || fail "no window ($(cat "$work/probe.err"))"
[ "$win_left,$win_top" = "40,40" ] || fail "the window stands at $win_left,$win_top, not at the stored 40,40"
sleep 1
import -window root -crop "${win_width}x$win_height+40+40" "$out"
echo "$out"
