#!/usr/bin/env bash
# Takes the picture of the window for the README from the real program under
# Xvfb (framed by openbox when it is installed), with a document stored.
# Usage: take_screenshot.sh path/to/tavelk docs/window.png
set -euo pipefail

program=$(realpath "$1")
out=$(realpath -m "$2")
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 800x400x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")" QT_QPA_PLATFORM=xcb
if command -v openbox >/dev/null; then
  # A title font small enough for the caption of a 404-pixel window.
  cat >"$work/rc.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><font place="ActiveWindow"><name>Liberation Sans</name><size>8</size><weight>bold</weight></font></theme>
</openbox_config>
XML
  openbox --config-file "$work/rc.xml" >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
fi

block() { printf 'SO!#%s%sEO!#%s' "$1" "$2" "$1"; }
{ cat "$program"; block HTMLDATA "$(head -c 1234 /dev/zero | tr '\0' 'h')"; block LEFT 40; block TOP 40; } >"$work/tavelk"
chmod +x "$work/tavelk"
"$work/tavelk" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  xdotool search --onlyvisible --name '^Tavelk HTML DEMO' >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 1
# The window's outer frame stands at the stored 40, 40 and is 404 x 98.
import -window root -crop 404x98+40+40 "$out"
echo "$out"
