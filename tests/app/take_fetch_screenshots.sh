#!/usr/bin/env bash
# Takes the pictures of one whole Fetch for the README from the real program
# under Xvfb and openbox, in a private network (private_net.sh), with a page
# that nginx sends slowly enough for the progress to be seen:
#   fetch-1-typed.png     the URL typed, before Enter
#   fetch-2-progress.png  the download under way: progress in the caption, Go and Purge disabled
#   fetch-3-back.png      the program back from its own file with the page's size
#   fetch-4-display.png   Display showing the stored page
# Usage: take_fetch_screenshots.sh path/to/tavelk docs/
set -euo pipefail

here=$(dirname "$(realpath "$0")")
program=$(realpath "$1")
out=$(realpath -m "$2")
. "$here/private_net.sh"
private_net_enter "$0" "$@"
. "$here/xsession.sh"
. "$here/../support/peers.sh"

work=$(mktemp -d)
cleanup() {
  x_kill_programs_under "$work"
  tavelk_peers_stop
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$out"
tavelk_start_nginx_at "$work/peer" 8081 64 >/dev/null
cat >"$work/peer/www/index.html" <<'HTML'
<html>
<head><title>Tavelk</title></head>
<body>
<h1>Tavelk</h1>
<p>This page came over HTTP/1.0 from a server on this machine.</p>
<p>Tavelk stored it inside its own executable file,</p>
<p>together with the position of its window,</p>
<p>and started again from that file.</p>
</body>
</html>
HTML

x_start "$work" 800x480x24
# A title font small enough for the caption of a 404-pixel window.
cat >"$work/rc.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><font place="ActiveWindow"><name>Liberation Sans</name><size>8</size><weight>bold</weight></font></theme>
  <keyboard><keybind key="A-F4"><action name="Close"/></keybind></keyboard>
</openbox_config>
XML
x_start_openbox "$work" "$work/rc.xml"

mkdir "$work/copy"
target="$work/copy/tavelk"
{ cat "$program"; block LEFT 40; block TOP 40; } >"$target"
chmod +x "$target"
(cd / && exec "$target" >"$work/copy.log" 2>&1) &
first_pid=$!
wait_until 20 find_window "Tavelk HTML DEMO" "$target" || fail "no window"

# shot NAME: the window's frame as it stands (its focus and state settled first).
shot() {
  sleep 0.5
  geometry_of "$window"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$out/$1"
  echo "$out/$1"
}

type_into "$window" "$URL_EDIT_AT" "http://localhost:8081/index.html"
shot fetch-1-typed.png

xdotool key Return
wait_until 20 find_window "Tavelk HTML DEMO - fetching, [0-9]+ bytes received" "$target" || fail "no progress shown"
shot fetch-2-progress.png

_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
wait_until 60 _ended || fail "the program did not end"
size=$(stat -c %s "$work/peer/www/index.html")
wait_until 30 find_window "Tavelk HTML DEMO ->$size Bytes Added To Exe" "$target" || fail "the program did not come back"
main=$window
shot fetch-3-back.png

click_at "$main" "$DISPLAY_BUTTON_AT"
wait_until 20 find_window tavelk "$target" || fail "no Display box"
# The box and the window under it, as the user sees them.
sleep 0.5
geometry_of "$window"
bx=$X by=$Y bw=$WIDTH bh=$HEIGHT
geometry_of "$main"
left=$((X < bx ? X : bx)) top=$((Y < by ? Y : by))
right=$((X + WIDTH > bx + bw ? X + WIDTH : bx + bw)) bottom=$((Y + HEIGHT > by + bh ? Y + HEIGHT : by + bh))
import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$out/fetch-4-display.png"
echo "$out/fetch-4-display.png"
