#!/usr/bin/env bash
# The Fetch command of the whole program under Xvfb, driven as a user drives
# it: typing into the URL and proxy edits, pressing Enter, clicking. Servers
# are nginx and tinyproxy, started here on loopback, in a private network of
# this test's own (private_net.sh): nothing can leave the machine, and an
# unknown name fails without any query.
#  - a 1234-byte page: the program ends and comes back where its window stood,
#    with the document's size in its caption, Display enabled, the blocks
#    HTMLData, Left, Top at the end of its file and temp0a0.exe gone;
#  - a second Fetch (of a redirect to another page) replaces the three blocks;
#  - the page through tinyproxy named as host:port, and as host only (port 80);
#  - a zero-byte document, a 404 and an unknown host in one run: nothing is
#    stored, a box for each failure, the caption as before, and a Fetch after
#    them still works;
#  - 5 MB of binary bytes stored byte for byte, and Display of them;
#  - a folder too full for a second program file: the program comes back
#    from its unchanged file and shows why, once; the temporary copy goes;
#  - under a window manager: the page once more (the frame's position), and a
#    window closed during a slow download: the program ends at once, its file
#    unchanged.
# Usage: test_fetch.sh path/to/tavelk
set -euo pipefail

here=$(dirname "$(realpath "$0")")
program=$(realpath "$1")
. "$here/private_net.sh"
private_net_enter "$0" "$@"
. "$here/xsession.sh"
. "$here/../support/peers.sh"

# The private /tmp goes with the namespace: a work folder to keep lies outside it.
if [ -n "${KEEP_WORK:-}" ]; then
  work=$(mktemp -d /var/tmp/tavelk-fetch-XXXXXX)
  echo "work folder (kept): $work"
else
  work=$(mktemp -d)
fi
cleanup() {
  x_kill_programs_under "$work"
  tavelk_peers_stop
  x_stop
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

caption="Tavelk HTML DEMO"
passed=0

# --- Servers and documents.
tavelk_start_nginx >/dev/null
tavelk_start_tinyproxy >/dev/null
nginx_url="http://127.0.0.1:$TAVELK_NGINX_PORT"
nginx_log="$(dirname "$TAVELK_NGINX_ROOT")/access.log"
proxy_log="$(sed -n 's/^LogFile "\(.*\)"$/\1/p' "$(tr '\0' '\n' <"/proc/$TAVELK_PROXY_PID/cmdline" | tail -n1)")"
tavelk_start_tinyproxy_at "$work/peer-proxy80" 80 >/dev/null
tavelk_start_nginx_at "$work/peer-slow" 8081 4k >/dev/null

# text_of SIZE LINE: the line over and over, cut at SIZE bytes.
text_of() { { yes "$2" || true; } | head -c "$1"; }
text_of 1234 '<p>A page for the Fetch test.</p>' >"$TAVELK_NGINX_ROOT/page.html"
text_of 2345 '<p>Another page, fetched second.</p>' >"$TAVELK_NGINX_ROOT/page2.html"
head -c $((5 << 20)) /dev/urandom >"$TAVELK_NGINX_ROOT/big.bin"
head -c $((1 << 20)) /dev/urandom >"$work/peer-slow/www/slow.bin"
for byte in '\000' '\r' '\n'; do
  [ "$(tr -dc "$byte" <"$TAVELK_NGINX_ROOT/big.bin" | wc -c)" -gt 0 ] || fail "the binary document lacks byte $byte"
done

x_start "$work"

# --- Driving the program.

# launch NAME: a fresh copy of the program in a folder of its own, started as
# a user starts it; sets dir, target, first_pid and window.
launch() {
  dir="$work/$1"
  x_launch_copy "$program" "$dir" "$caption"
}

# fetch URL PROXY: types both into the window and presses Enter in the URL edit.
fetch() {
  type_into "$window" "$PROXY_EDIT_AT" "$2"
  type_into "$window" "$URL_EDIT_AT" "$1"
  xdotool key Return
}

# move_to X Y: moves the window (without a window manager) and waits until it stands there.
move_to() {
  xdotool windowmove --sync "$window" "$1" "$2" >/dev/null 2>&1 || xdotool windowmove "$window" "$1" "$2"
  _at() { geometry_of "$window"; [ "$X,$Y" = "$1,$2" ]; }
  wait_until 5 _at "$1" "$2" || fail "the window did not move to $1,$2 (it is at $X,$Y)"
}

# expect_stored NAME DOCUMENT LEFT TOP PID: the program of process PID ends,
# comes back from its own file with the document's size in its caption, at
# LEFT, TOP, with the temporary copy gone; its file is the program followed by
# exactly the blocks HTMLData (byte for byte), Left and Top.
expect_stored() {
  local name=$1 doc=$2 left=$3 top=$4 old_pid=$5 size expected
  _ended() { ! kill -0 "$1" 2>/dev/null; }
  wait_until 60 _ended "$old_pid" || fail "$name: the program did not end after the Fetch"
  size=$(stat -c %s "$doc")
  wait_until 30 find_window "$caption ->$size Bytes Added To Exe" "$target" \
    || fail "$name: the program did not come back with \"$caption ->$size Bytes Added To Exe\""
  [ "$window_pid" != "$old_pid" ] || fail "$name: the same process still shows the window"
  tr '\0' ' ' <"/proc/$window_pid/cmdline" | grep -q ' deltemp' || fail "$name: the program came back without deltemp"
  [ ! -e "$dir/temp0a0.exe" ] || fail "$name: temp0a0.exe is still there"
  _settled() { geometry_of "$window"; [ "$X,$Y" = "$left,$top" ]; }
  wait_until 5 _settled || fail "$name: the window came back at $X,$Y, expected $left,$top"

  expected="$dir/expected-tail"
  { printf 'SO!#HTMLDATA'; cat "$doc"; printf 'EO!#HTMLDATA'; block LEFT "$left"; block TOP "$top"; } >"$expected"
  [ "$(stat -c %s "$target")" = $(($(stat -c %s "$program") + $(stat -c %s "$expected"))) ] \
    || fail "$name: the program's file has $(stat -c %s "$target") bytes, expected the program and the three blocks only"
  cmp -s -n "$(stat -c %s "$program")" "$program" "$target" || fail "$name: the executable part of the file changed"
  tail -c "$(stat -c %s "$expected")" "$target" | cmp -s - "$expected" \
    || fail "$name: the file does not end with HTMLData (the document), Left $left, Top $top"
}

# Display: a box of the program's own comes up and goes with Enter.
expect_display_works() {
  local name=$1 box
  click_at "$window" "$DISPLAY_BUTTON_AT"
  wait_until 60 find_window tavelk "$target" || fail "$name: Display showed no box"
  box=$window
  xdotool windowfocus --sync "$box" key Return
  _box_gone() { ! xdotool search --onlyvisible --name '^tavelk$' >/dev/null 2>&1; }
  wait_until 10 _box_gone || fail "$name: the Display box did not close"
  # Asked a few times: right after a modal box closes, a look at the window
  # (its pid property, under a loaded sanitizer run) has missed it once.
  wait_until 5 find_window "$caption ->[0-9]+ Bytes Added To Exe" "$target" || fail "$name: the window is gone after Display"
}

# The program's file as it was and its process running with the plain
# caption and no box: nothing was stored, nothing is in the way.
expect_unchanged() {
  local name=$1
  kill -0 "$first_pid" 2>/dev/null || fail "$name: the program ended"
  find_window "$caption" "$target" || fail "$name: the caption is not \"$caption\" again"
  ! find_window tavelk "$target" || fail "$name: a box is open"
  cmp -s "$program" "$target" || fail "$name: the program's file changed"
  [ ! -e "$dir/temp0a0.exe" ] || fail "$name: a temporary copy was written"
}

# A failure: the program's box comes up; Enter closes it.
expect_box() {
  local name=$1
  wait_until 20 find_window tavelk "$target" || fail "$name: no message box"
  xdotool windowfocus --sync "$window" key Return
  _no_box() { ! find_window tavelk "$target"; }
  wait_until 10 _no_box || fail "$name: the message box did not close"
  find_window "$caption" "$target" || fail "$name: no window after the message box"
}

# --- A page, then a second Fetch of a redirect to another page.
launch page
move_to 150 210
fetch "$nginx_url/page.html" ""
expect_stored page "$TAVELK_NGINX_ROOT/page.html" 150 210 "$first_pid"
wait "$first_pid" || fail "page: the program ended with exit code $?"
expect_display_works page
passed=$((passed + 1))

second_pid=$window_pid
move_to 260 90
fetch "$nginx_url/redirect/302/page2.html" ""
expect_stored "second Fetch" "$TAVELK_NGINX_ROOT/page2.html" 260 90 "$second_pid"
grep -q 'GET /redirect/302/page2.html ' "$nginx_log" || fail "second Fetch: nginx saw no request for the redirect"
passed=$((passed + 1))
kill "$window_pid"

# --- Through the proxy: host:port, then host only (port 80).
launch proxy
fetch "$nginx_url/page.html" "127.0.0.1:$TAVELK_PROXY_PORT"
expect_stored proxy "$TAVELK_NGINX_ROOT/page.html" 323 127 "$first_pid"
grep -q "GET $nginx_url/page.html" "$proxy_log" || fail "proxy: tinyproxy did not carry the request"
passed=$((passed + 1))
kill "$window_pid"

launch proxy80
fetch "$nginx_url/page.html" "127.0.0.1"
expect_stored "proxy on port 80" "$TAVELK_NGINX_ROOT/page.html" 323 127 "$first_pid"
grep -q "GET $nginx_url/page.html" "$work/peer-proxy80/tinyproxy.log" || fail "proxy on port 80: tinyproxy did not carry the request"
passed=$((passed + 1))
kill "$window_pid"

# --- Nothing to store: a zero-byte document, a 404, an unknown host; then a
# Fetch in the same run still works.
launch quiet
fetch "$nginx_url/empty" ""
_requested() { grep -q 'GET /empty ' "$nginx_log"; }
wait_until 10 _requested || fail "zero bytes: nginx saw no request"
sleep 1 # time enough for anything that would follow the answer
expect_unchanged "zero bytes"
passed=$((passed + 1))

fetch "$nginx_url/missing.html" ""
expect_box 404
expect_unchanged 404
passed=$((passed + 1))

fetch "http://nosuch.invalid/page.html" ""
expect_box "unknown host"
expect_unchanged "unknown host"
passed=$((passed + 1))

fetch "$nginx_url/page.html" ""
expect_stored "after the failures" "$TAVELK_NGINX_ROOT/page.html" 323 127 "$first_pid"
passed=$((passed + 1))
kill "$window_pid"

# --- Several megabytes of binary bytes, and Display of them.
launch binary
fetch "$nginx_url/big.bin" ""
expect_stored binary "$TAVELK_NGINX_ROOT/big.bin" 323 127 "$first_pid"
expect_display_works binary
passed=$((passed + 1))
kill "$window_pid"

# --- A folder too full for the new program file beside the old one, though
# the temporary copy still fits in it (a small file system of this test's
# own): the program comes back from its unchanged file, says why in a box
# once, and the temporary copy goes.
dir="$work/full"
target="$dir/tavelk"
mkdir "$dir"
text_of $((250 << 10)) '<p>A page too big for the folder.</p>' >"$TAVELK_NGINX_ROOT/quarter.html"
mount -t tmpfs -o "size=$(( ($(stat -c %s "$program") * 2 + (250 << 10)) / 1024 + 64 ))k" tavelk-full "$dir" \
  || fail "full folder: no small file system could be mounted"
cp "$program" "$target"
(cd / && exec "$target" >>"$dir.log" 2>&1) &
first_pid=$!
wait_until 20 find_window "$caption" "$target" || fail "full folder: the program did not show its window"
fetch "$nginx_url/quarter.html" ""
_full_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
wait_until 60 _full_ended || fail "full folder: the program did not end after the Fetch"
wait_until 30 find_window tavelk "$target" || fail "full folder: the program did not come back with a box"
[ "$window_pid" != "$first_pid" ] || fail "full folder: the box belongs to the program that fetched"
tr '\0' '\n' <"/proc/$window_pid/cmdline" | sed -n 2p | grep -qx deltemp || fail "full folder: the program came back without deltemp"
tr '\0' '\n' <"/proc/$window_pid/cmdline" | grep -q '"tavelk" was not replaced: Stream write error' \
  || fail "full folder: the program came back without the reason: $(tr '\0' ' ' <"/proc/$window_pid/cmdline")"
full_pid=$window_pid
xdotool windowfocus --sync "$window" key Return
_full_box_gone() { ! find_window tavelk "$target"; }
wait_until 10 _full_box_gone || fail "full folder: the box did not close"
find_window "$caption" "$target" || fail "full folder: no window after the box"
[ "$window_pid" = "$full_pid" ] || fail "full folder: the window is not the restarted program's"
cmp -s "$program" "$target" || fail "full folder: the program's file changed"
_full_clean() { [ -z "$(ls -A "$dir" | grep -vx tavelk)" ]; }
wait_until 10 _full_clean || fail "full folder: left in the folder: $(ls -A "$dir" | tr '\n' ' ')"
sleep 0.5
! find_window tavelk "$target" || fail "full folder: the reason was shown twice"
kill "$full_pid"
_full_gone() { ! kill -0 "$full_pid" 2>/dev/null; }
wait_until 10 _full_gone || fail "full folder: the program did not end"
umount "$dir" 2>/dev/null || umount -l "$dir"
passed=$((passed + 1))

# --- Under a window manager.
x_start_openbox "$work"

launch managed
fetch "$nginx_url/page.html" ""
expect_stored managed "$TAVELK_NGINX_ROOT/page.html" 323 127 "$first_pid"
passed=$((passed + 1))
kill "$window_pid"

# A slow download shows its progress in the caption; closing the window then
# ends the program at once with its file unchanged, and nothing comes back.
launch close
fetch "http://127.0.0.1:8081/slow.bin" ""
wait_until 20 find_window "$caption - fetching, [0-9]+ bytes received" "$target" \
  || fail "close: no progress in the caption during a slow download"
xdotool windowactivate --sync "$window" key alt+F4
_first_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
wait_until 10 _first_ended || fail "close: the program did not end when its window was closed"
wait "$first_pid" || fail "close: the program ended with exit code $?"
cmp -s "$program" "$target" || fail "close: the program's file changed"
sleep 1
[ ! -e "$dir/temp0a0.exe" ] || fail "close: a temporary copy was written"
! find_window "$caption.*" "$target" || fail "close: the program came back"
passed=$((passed + 1))

echo "$passed passed, 0 failed"
