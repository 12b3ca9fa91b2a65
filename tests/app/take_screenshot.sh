#!/usr/bin/env bash
# Takes the picture of the window for the README from the real program under
# Xvfb (framed by openbox when it is installed), with a document stored.
# Usage: take_screenshot.sh path/to/tavelk docs/window.png
set -euo pipefail

here=$(dirname "$(realpath "$0")")
. "$here/xsession.sh"
program=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
cleanup() {
  x_kill_programs_under "$work"
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT

x_start "$work" 800x400x24
if command -v openbox >/dev/null; then
  # A title font small enough for the caption of a 404-pixel window.
  cat >"$work/rc.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><font place="ActiveWindow"><name>Liberation Sans</name><size>8</size><weight>bold</weight></font></theme>
</openbox_config>
XML
  x_start_openbox "$work" "$work/rc.xml"
fi

{ cat "$program"; block HTMLDATA "$(head -c 1234 /dev/zero | tr '\0' 'h')"; block LEFT 40; block TOP 40; } >"$work/tavelk"
chmod +x "$work/tavelk"
"$work/tavelk" >/dev/null 2>&1 &
wait_until 10 find_window "Tavelk HTML DEMO ->1234 Bytes Added To Exe" "$work/tavelk" || fail "no window"
sleep 1
# The window's outer frame stands at the stored 40, 40 and is 404 x 98.
import -window root -crop 404x98+40+40 "$out"
echo "$out"
