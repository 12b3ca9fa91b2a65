#!/usr/bin/env bash
# The whole Windows program under wine, its windows on an Xvfb of the test's
# own, driven as a user drives it: mouse and keyboard through the X server.
# The program lies in a folder whose name holds a blank, under a file name
# that holds one too, and is started from another folder. Servers are nginx
# and an https server of the test's own on 127.0.0.1.
#  - the window shows with its caption at the form's position (the X window
#    stands where the system says);
#  - a 404: a box with the reason, and nothing changes;
#  - a Fetch after the window was dragged elsewhere: the program ends and
#    comes back from its rewritten file where the window stood, with the
#    document's size in its caption; the file is the program followed by
#    HTMLData (the document), Left and Top; temp0a0.exe is gone and one
#    process runs the program;
#  - Display shows the document; Purge removes it and keeps the position;
#  - https with an authority of the test's own: refused (a box, nothing
#    stored) until the authority is installed in the prefix's trusted roots
#    as an administrator would (the program has no option for it); then the
#    document is stored byte for byte;
#  - a slow download shows its progress in the caption with Go and Purge
#    disabled; closing the window then ends the program at once, its file
#    unchanged.
# Usage: test_win_program.sh WINE TAVELK_EXE WINDOW_PROBE_EXE ADD_ROOT_AUTHORITY_EXE
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$2")
PROBE=$(realpath "$3")
authority_helper=$(realpath "$4")
. "$here/../../app/xsession.sh"
. "$here/../../../scripts/wine-env.sh"
. "$here/../../support/peers.sh"
. "$here/winsession.sh"
TAVELK_WINE_DIR=$(dirname "$1") # the loader CMake names
for tool in Xvfb xdotool xwininfo nginx openssl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed"; exit 1; }
done

work=$(mktemp -d /tmp/tavelk-winprog.XXXXXX)
tls_pid=""
cleanup() {
  tavelk_wine_stop
  [ -z "$tls_pid" ] || { kill "$tls_pid" 2>/dev/null; wait "$tls_pid" 2>/dev/null; } || true
  tavelk_peers_stop
  x_stop
  if [ -n "${KEEP_WORK:-}" ]; then echo "work folder (kept): $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

passed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }

# --- Servers, documents, the display and the prefix.
tavelk_start_nginx >/dev/null
site="http://127.0.0.1:$TAVELK_NGINX_PORT"
{ yes '<p>A page for the Fetch test.</p>' || true; } | head -c 1234 >"$TAVELK_NGINX_ROOT/page.html"
x_start "$work"
tavelk_wine_start_display >/dev/null

dir="$work/Tavelk Dir"
target="$dir/tavelk prog.exe"
temp="$dir/temp0a0.exe"
mkdir "$dir"
cp "$exe" "$target"

# remember: the program's file, its process and its caption as they are now,
# for expect_unchanged.
remember() {
  cp "$target" "$work/before"
  main_pid=$win_pid main_caption=$win_caption
}

# expect_unchanged NAME: the program remembered still runs with the caption
# it had, its file is as it was, and no temporary copy was written.
expect_unchanged() {
  local name=$1 before=$work/before pid=$main_pid caption=$main_caption
  win_find 10 "$WIN_MAIN" "$target" || fail "$name: the window is gone"
  [ "$win_pid" = "$pid" ] && [ "$win_caption" = "$caption" ] \
    || fail "$name: now process $win_pid with \"$win_caption\", before $pid with \"$caption\""
  cmp -s "$before" "$target" || fail "$name: the program's file changed"
  [ ! -e "$temp" ] || fail "$name: a temporary copy was written"
}

# expect_box NAME PATTERN: a box of the program's shows a text that matches
# PATTERN (grep -E), kept in box_said; Enter closes it.
expect_box() {
  local name=$1 pattern=$2
  win_find 30 "$WIN_BOX" "$target" || fail "$name: no box ($(cat "$work/probe.err"))"
  box_said=$(grep -Em1 "^control .*$pattern" <<<"$win_description") \
    || fail "$name: the box does not say /$pattern/: $win_description"
  box_said=$(cut -d' ' -f11- <<<"$box_said" | head -c 100)
  xdotool key Return
  win_gone 10 "$WIN_BOX" "$target" || fail "$name: the box did not close"
}

# expect_restarted NAME CAPTION LEFT TOP: the program of win_first ends with
# exit code 0 and comes back from its own file (another process) with
# CAPTION, its window at LEFT, TOP on the screen and in the X server; the
# temporary copy is gone and one process runs the program.
expect_restarted() {
  local name=$1 caption=$2 left=$3 top=$4 old=$win_pid status=0
  _ended() { ! kill -0 "$win_first" 2>/dev/null; }
  wait_until 60 _ended || fail "$name: the program did not end"
  wait "$win_first" || status=$?
  [ "$status" = 0 ] || fail "$name: the program ended with exit code $status"
  win_find 60 "$caption" "$target" || fail "$name: the program did not come back with \"$caption\" ($(cat "$work/probe.err"))"
  [ "$win_pid" != "$old" ] || fail "$name: the same process still shows the window"
  [ "$win_left,$win_top" = "$left,$top" ] || fail "$name: the window came back at $win_left,$win_top, expected $left,$top"
  expect_back "$name" "$caption" "$left" "$top"
}

# expect_back NAME CAPTION LEFT TOP: the window with CAPTION stands at LEFT,
# TOP in the X server too, its process was started with "deltemp", the
# temporary copy is gone and one process runs the program.
expect_back() {
  local name=$1 caption=$2 left=$3 top=$4 pid
  win_x_geometry "$caption" || fail "$name: the X server shows no window \"$caption\""
  [ "$X,$Y" = "$left,$top" ] || fail "$name: the X window stands at $X,$Y, the system says $left,$top"
  # wine gives the process of a window in _NET_WM_PID, and the program's
  # arguments as the process's own.
  pid=$(xdotool getwindowpid "$x_window")
  [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n 2p)" = deltemp ] \
    || fail "$name: the program came back without deltemp: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  [ ! -e "$temp" ] || fail "$name: temp0a0.exe is still there"
  [ "$(win_processes "$target" "$temp")" = 1 ] || fail "$name: $(win_processes "$target" "$temp") processes run the program or its copy"
}

# expect_file NAME BLOCKS: the program's file is the program followed by
# exactly the bytes of the file BLOCKS.
expect_file() {
  local name=$1 blocks=$2
  [ "$(stat -c %s "$target")" = $(($(stat -c %s "$exe") + $(stat -c %s "$blocks"))) ] \
    || fail "$name: the program's file has $(stat -c %s "$target") bytes, expected the program and $(stat -c %s "$blocks") bytes of blocks"
  cmp -s -n "$(stat -c %s "$exe")" "$exe" "$target" || fail "$name: the executable part of the file changed"
  tail -c "$(stat -c %s "$blocks")" "$target" | cmp -s - "$blocks" || fail "$name: the blocks at the end of the file differ"
}

# --- The window, started from another folder.
win_launch "$target"
win_find 60 "$WIN_CAPTION" "$target" || fail "the program showed no window \"$WIN_CAPTION\" ($(cat "$work/probe.err"))"
[ "$win_left,$win_top" = "323,127" ] || fail "the window stands at $win_left,$win_top, expected 323,127"
win_x_geometry "$WIN_CAPTION" || fail "the X server shows no window \"$WIN_CAPTION\""
[ "$X,$Y,$WIDTH,$HEIGHT" = "$win_left,$win_top,$win_width,$win_height" ] \
  || fail "the X window is $X,$Y ${WIDTH}x$HEIGHT, the system says $win_left,$win_top ${win_width}x$win_height"
pass "the window at 323,127 with \"$WIN_CAPTION\", from a folder and a file name with blanks"

# --- A 404, typed and sent with Enter.
remember
win_type "$URL_EDIT_AT" "$site/missing.html"
win_type "$PROXY_EDIT_AT" ""
xdotool key Return
expect_box 404 "Not Found"
expect_unchanged 404
pass "a 404 shows its reason (\"$box_said\") and changes nothing"

# --- A Fetch after the window was dragged elsewhere, with a click on Go.
win_drag -200 83
win_find 10 "$WIN_CAPTION" "$target" || fail "the window is gone after the drag"
left=$win_left top=$win_top
[ "$left,$top" = "123,210" ] || fail "the window was dragged to $left,$top, expected 123,210"
win_type "$URL_EDIT_AT" "$site/page.html"
win_click "$GO_BUTTON_AT"
expect_restarted Fetch "$WIN_CAPTION ->1234 Bytes Added To Exe" "$left" "$top"
{ printf 'SO!#HTMLDATA'; cat "$TAVELK_NGINX_ROOT/page.html"; printf 'EO!#HTMLDATA'; block LEFT "$left"; block TOP "$top"; } >"$work/blocks"
expect_file Fetch "$work/blocks"
pass "a Fetch stores HTMLData, Left and Top and comes back at $left,$top with the size in the caption"

# --- Display, clicked.
remember
win_click "$DISPLAY_BUTTON_AT"
expect_box Display "<p>A page for the Fetch test.</p>"
expect_unchanged Display
pass "Display shows the stored document"

# --- Purge, clicked: the document goes, the position stays.
old=$win_pid
win_click "$PURGE_BUTTON_AT"
# The program that purges was started by the one that fetched, not by this
# test: its end is seen as its window's.
_purged() { win_find 5 "$WIN_CAPTION" "$target" && [ "$win_pid" != "$old" ]; }
wait_until 60 _purged || fail "Purge: the program did not come back with \"$WIN_CAPTION\""
[ "$win_left,$win_top" = "$left,$top" ] || fail "Purge: the window came back at $win_left,$win_top, expected $left,$top"
expect_back Purge "$WIN_CAPTION" "$left" "$top"
{ block LEFT "$left"; block TOP "$top"; } >"$work/blocks"
expect_file Purge "$work/blocks"
pass "Purge removes the document and keeps the position"

# --- https: refused while the authority is unknown to the system.
pki="$work/pki"
tavelk_make_pki "$pki" "Tavelk Test CA" rsa
coproc TLS { exec timeout 300 python3 "$here/../tls_peer.py" "$pki/server.pem" "$pki/server.key" close; }
tls_pid=$TLS_PID
read -r -t 20 tls_port <&"${TLS[0]}" || fail "the https server did not start"
# The document it sends to every request: 300000 bytes, byte i being i % 251.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range(300000)))' >"$work/secure.bin"

remember
win_type "$URL_EDIT_AT" "https://127.0.0.1:$tls_port/secure.bin"
xdotool key Return
expect_box "untrusted https" "[Cc]ertificate"
expect_unchanged "untrusted https"
pass "https with an unknown authority is refused (\"$box_said\") and changes nothing"

# The administrator installs the authority; the user starts the program again.
win_click "10 60" # an empty place of the panel, for the focus
xdotool key alt+F4
win_gone 20 "$WIN_MAIN" "$target" || fail "the window did not close with Alt+F4"
_none() { [ "$(win_processes "$target")" = 0 ]; }
wait_until 20 _none || fail "the program still runs after its window closed"
"$TAVELK_WINE_DIR/wine64" "$authority_helper" "$(winpath "$pki/ca.pem")" || fail "the authority could not be installed"
win_launch "$target"
win_find 60 "$WIN_CAPTION" "$target" || fail "the program showed no window after the authority was installed"
win_type "$URL_EDIT_AT" "https://127.0.0.1:$tls_port/secure.bin"
xdotool key Return
expect_restarted https "$WIN_CAPTION ->300000 Bytes Added To Exe" "$left" "$top"
{ printf 'SO!#HTMLDATA'; cat "$work/secure.bin"; printf 'EO!#HTMLDATA'; block LEFT "$left"; block TOP "$top"; } >"$work/blocks"
expect_file https "$work/blocks"
pass "https with the authority in the system's trusted roots stores the document byte for byte"

# --- A slow download (4 KB a second), closed while it runs.
for _ in 1 2 3 4 5; do
  slow_port=$((20000 + RANDOM % 12000))
  ! tavelk_start_nginx_at "$work/slow" "$slow_port" 4k >/dev/null 2>&1 || break
  slow_port=""
done
[ -n "$slow_port" ] || fail "the slow nginx did not start"
head -c $((1 << 20)) /dev/urandom >"$work/slow/www/slow.bin"
win_click "10 60"
xdotool key alt+F4
wait_until 20 _none || fail "the program still runs after its window closed"
win_launch "$target"
win_find 60 "$WIN_MAIN" "$target" || fail "slow: the program showed no window"
remember
win_type "$URL_EDIT_AT" "http://127.0.0.1:$slow_port/slow.bin"
xdotool key Return
win_find 20 "$main_caption - fetching, [0-9]+ bytes received" "$target" \
  || fail "slow: no progress in the caption ($(cat "$work/probe.err"))"
for control in "Go $GO_BUTTON_AT 0" "Purge $PURGE_BUTTON_AT 0" "Display $DISPLAY_BUTTON_AT 1"; do
  read -r what x y enabled <<<"$control"
  win_control "$x $y" && [ "$control_enabled" = "$enabled" ] \
    || fail "slow: during the Fetch $what is ${control_enabled:-missing} for enabled, expected $enabled"
done
win_click "10 60"
xdotool key alt+F4
_first_ended() { ! kill -0 "$win_first" 2>/dev/null; }
wait_until 10 _first_ended || fail "slow: the program did not end when its window was closed"
wait "$win_first" || fail "slow: the program ended with exit code $?"
cmp -s "$work/before" "$target" || fail "slow: the program's file changed"
sleep 1 # time enough for a copy that would start
[ ! -e "$temp" ] || fail "slow: a temporary copy was written"
[ "$(win_processes "$target" "$temp")" = 0 ] || fail "slow: the program or a copy runs again"
pass "a slow Fetch shows its progress with Go and Purge disabled; closing the window ends it and stores nothing"

echo "$passed passed, 0 failed"
