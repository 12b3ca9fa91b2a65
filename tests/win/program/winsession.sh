# Shell helpers for driving the Windows program under wine on an Xvfb, shared
# by its whole-program test, its screenshot and the Fetch benchmark under
# wine. Source tests/app/xsession.sh (Xvfb, waits, the places of the
# controls in the client area) and scripts/wine-env.sh first, then this:
#
#   x_start "$work"; tavelk_wine_start_display  # a prefix that draws on the Xvfb
#   PROBE=build-win/tests/win/program/window_probe.exe
#   win_launch "$work/Some Dir/some prog.exe"   # started as a user starts it
#   win_find 20 "Tavelk HTML DEMO" "$target"    # waits until it takes input
#   win_type "$URL_EDIT_AT" "http://127.0.0.1:8080/page.html"
#   win_click "$GO_BUTTON_AT"
#
# Input goes through the X server only (xdotool); window_probe.exe, run in the
# same prefix, says where the window and its client area stand (wine draws
# the frame of an unmanaged window itself), what the controls hold and
# whether the program waits for input. Every wait is bounded and stretched
# by TAVELK_WAIT_SCALE as in xsession.sh.

# The captions of the main window, and of any other window of the program
# (its message boxes and its scrolling view): a regular expression for the
# probe.
WIN_CAPTION="Tavelk HTML DEMO"
WIN_MAIN="$WIN_CAPTION.*"
WIN_BOX="(?!$WIN_CAPTION).*"

# winpath FILE: the name of a file of ours as a Windows program sees it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

_win_probe() { "$TAVELK_WINE_DIR/wine64" "$PROBE" "$@"; }

# win_find SECONDS TITLE FILE: waits until a window of the program FILE whose
# whole caption matches TITLE shows and the program waits for input. Sets
# win_pid (the Windows process), win_left, win_top, win_width, win_height
# (the frame on the screen), win_cx, win_cy (where the client area begins),
# win_client_width, win_client_height (the client area's size),
# win_caption, win_description (the probe's whole description) and
# win_target (FILE, for the helpers below).
win_find() {
  local seconds=$(($1 * ${TAVELK_WAIT_SCALE:-3})) enabled image
  win_description=$(_win_probe find "$seconds" "$2" "$(winpath "$3")" 2>"$work/probe.err") || return 1
  read -r _ win_pid win_left win_top win_width win_height win_cx win_cy win_client_width win_client_height enabled image \
    <<<"$win_description"
  win_caption=$(sed -n 's/^caption //p' <<<"$win_description")
  win_target=$3
}

# win_gone SECONDS TITLE FILE: waits until no such window shows.
win_gone() {
  _win_probe gone $(($1 * ${TAVELK_WAIT_SCALE:-3})) "$2" "$(winpath "$3")" 2>"$work/probe.err"
}

# win_control "X Y": the edit or button at that place of the client area,
# from the last win_find: sets control_enabled (1 or 0) and control_text.
win_control() {
  local px py kind cls x y w h rest
  read -r px py <<<"$1"
  while read -r kind cls x y w h rest; do
    [ "$kind" = control ] || continue
    case "${cls,,}" in edit | button) ;; *) continue ;; esac
    if [ "$px" -ge "$x" ] && [ "$px" -lt $((x + w)) ] && [ "$py" -ge "$y" ] && [ "$py" -lt $((y + h)) ]; then
      # ENABLED TABSTOP DEFAULT FOCUS, then the text.
      read -r control_enabled _ _ _ control_text <<<"$rest"
      return 0
    fi
  done <<<"$win_description"
  return 1
}

# win_processes FILE...: how many processes run one of the files.
win_processes() {
  local kind pid image file n=0
  while read -r kind pid image; do
    [ "$kind" = process ] || continue
    for file in "$@"; do
      [ "${image,,}" != "$(winpath "$file" | tr '[:upper:]' '[:lower:]')" ] || n=$((n + 1))
    done
  done < <(_win_probe processes)
  echo "$n"
}

# win_launch FILE [ARGUMENT...]: starts the program as a user starts it, from
# /, its output appended to FILE.log; sets win_first (the loader's process,
# which ends with the program and gives its exit code).
win_launch() {
  local file=$1
  shift
  (cd / && exec "$TAVELK_WINE_DIR/wine64" "$file" "$@" >>"$file.log" 2>&1) &
  win_first=$!
}

# win_click "X Y": a left click at that place of the client area of the
# window of the last win_find.
win_click() {
  local x y
  read -r x y <<<"$1"
  xdotool mousemove --sync $((win_cx + x)) $((win_cy + y)) click 1
}

# win_type "X Y" TEXT: in the main window of the last win_find, as a user: a click into the edit, its text selected
# (Home, Shift+End), the new text typed over it (an empty text deletes it).
# Waits until the edit holds the text, so that nothing typed is lost before
# the next step.
win_type() {
  local at=$1 text=$2
  win_click "$at"
  xdotool key --clearmodifiers Home shift+End
  if [ -n "$text" ]; then
    xdotool type --delay 2 --clearmodifiers "$text"
  else
    xdotool key --clearmodifiers Delete
  fi
  _win_holds() { win_find 5 "$WIN_MAIN" "$win_target" && win_control "$1" && [ "$control_text" = "$2" ]; }
  wait_until 5 _win_holds "$at" "$text"
}

# win_drag DX DY: moves the window by its caption with the mouse, as a user
# does; the window of the last win_find moves by DX, DY.
win_drag() {
  local x=$((win_left + win_width / 2)) y=$(((win_top + win_cy) / 2))
  xdotool mousemove --sync "$x" "$y" mousedown 1 sleep 0.1 \
    mousemove --sync $((x + $1 / 2)) $((y + $2 / 2)) sleep 0.1 \
    mousemove --sync $((x + $1)) $((y + $2)) sleep 0.1 mouseup 1
}

# win_x_geometry TITLE: x_window (the X window that shows the window with
# exactly that caption) and its X, Y, WIDTH, HEIGHT (xsession.sh's
# geometry_of: with wine's own frame, the X window is the whole frame).
win_x_geometry() {
  x_window=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
  [ -n "$x_window" ] || return 1
  geometry_of "$x_window"
}

# win_kill_programs_under DIR: ends, by process id, every process of this
# prefix that runs a program from DIR (wine names the program in a process's
# first argument, as a Windows or as a Unix path).
win_kill_programs_under() {
  local dir=$1 p first windows
  windows=$(winpath "$dir" | tr '[:upper:]' '[:lower:]')
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
    first=$({ tr '\0' '\n' <"$p/cmdline"; } 2>/dev/null | head -n1 | tr '[:upper:]' '[:lower:]')
    case "$first" in "$windows"\\* | "${dir,,}"/*) kill -9 "${p#/proc/}" 2>/dev/null || true ;; esac
  done
}
