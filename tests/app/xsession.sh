# Shell helpers for driving the whole program under Xvfb, shared by the
# whole-program tests, the screenshot scripts and the Fetch benchmark. Source it:
#
#   . tests/app/xsession.sh
#   x_start "$work"                 # Xvfb on a free display; DISPLAY exported
#   x_start_openbox "$work"         # optional: a window manager (WM_PID)
#   find_window "Tavelk HTML DEMO" "$work/copy/tavelk" && echo "$window $window_pid"
#   geometry_of "$window"           # X, Y, WIDTH, HEIGHT of the frame; CX, CY of the client area
#   x_stop                          # openbox and Xvfb
#
# Every wait is bounded; nothing here kills a process it did not start, except
# x_kill_programs_under, which ends what runs from one folder of the caller's.

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_until SECONDS command...: runs the command every 0.05 s until it succeeds.
# The bound only tells a hang from a slow start: on a loaded machine (the
# sanitizer pass on two cores beside other suites) mapping a window has taken
# over 20 s, so every bound is stretched by TAVELK_WAIT_SCALE (3 by default).
wait_until() {
  local deadline=$((SECONDS + $1 * ${TAVELK_WAIT_SCALE:-3}))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# x_start DIR [SCREEN]: Xvfb on a display it picks itself (no TCP), its log in
# DIR. Without -noreset the server resets whenever its last client leaves, and
# a program that starts just then cannot connect.
x_start() {
  local dir=$1 screen=${2:-1280x1024x24}
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
  XVFB_PID=$!
  wait_until 10 test -s "$dir/display" || fail "Xvfb did not start"
  export DISPLAY=":$(head -n1 "$dir/display")"
  export QT_QPA_PLATFORM=xcb
}

# x_start_openbox DIR [RCFILE]: openbox, once it has taken the screen.
x_start_openbox() {
  local dir=$1 rc=${2:-}
  if [ -n "$rc" ]; then
    openbox --config-file "$rc" >"$dir/openbox.log" 2>&1 &
  else
    openbox >"$dir/openbox.log" 2>&1 &
  fi
  WM_PID=$!
  _x_wm_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_until 10 _x_wm_running || fail "openbox did not start"
}

x_stop_openbox() {
  if [ -n "${WM_PID:-}" ]; then
    kill "$WM_PID" 2>/dev/null || true
    wait "$WM_PID" 2>/dev/null || true
    WM_PID=""
  fi
}

x_stop() {
  x_stop_openbox
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=""
  fi
}

# Ends, by process id, every process whose executable lies under DIR: the
# program's copies start each other, so not all of them are our children.
x_kill_programs_under() {
  local dir=$1 p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null || true)
    case "$exe" in "$dir"/*) kill -9 "${p#/proc/}" 2>/dev/null || true ;; esac
  done
}

# x_test_start PROGRAM [SCREEN]: what a whole-program test begins with: the
# program's full path in program, a fresh folder in work, Xvfb started, and a
# trap that, at exit, ends what runs from that folder, stops X and removes the
# folder (kept when KEEP_WORK is set).
x_test_start() {
  program=$(realpath "$1")
  work=$(mktemp -d)
  trap x_test_cleanup EXIT
  x_start "$work" "${2:-1280x1024x24}"
}

x_test_cleanup() {
  x_kill_programs_under "$work"
  x_stop
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}

# find_window NAME FILE: the visible window whose name is exactly NAME (an
# extended regular expression when it holds one) and whose process runs FILE.
# Sets window and window_pid.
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

# x_launch_copy PROGRAM DIR CAPTION [VAR=VALUE...]: a fresh copy of PROGRAM
# in DIR (made here) as DIR/tavelk, started as a user starts it (from /, its
# output appended to DIR.log, with the variables given); waits until its
# window shows. Sets target, first_pid, window and window_pid.
x_launch_copy() {
  local program=$1 dir=$2 caption=$3
  shift 3
  mkdir "$dir"
  target="$dir/tavelk"
  cp "$program" "$target"
  (cd / && exec env "$@" "$target" >>"$dir.log" 2>&1) &
  first_pid=$!
  wait_until 20 find_window "$caption" "$target" || fail "$(basename "$dir"): the program did not show its window"
}

# Sets X, Y, WIDTH and HEIGHT of the window's outer frame, and CX, CY to
# where its client area starts on the screen. A window manager's frame is
# known from _NET_FRAME_EXTENTS; without one the frame is the window itself.
geometry_of() {
  local info l=0 r=0 t=0 b=0 extents
  info=$(xwininfo -id "$1")
  CX=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  CY=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  WIDTH=$(awk '/^ *Width:/ {print $2}' <<<"$info")
  HEIGHT=$(awk '/^ *Height:/ {print $2}' <<<"$info")
  extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p')
  if [ -n "$extents" ]; then IFS=', ' read -r l r t b <<<"$extents"; fi
  X=$((CX - l)) Y=$((CY - t)) WIDTH=$((WIDTH + l + r)) HEIGHT=$((HEIGHT + t + b))
}

# A named block as the program's file holds it (NAME upper-cased by the caller).
block() { printf 'SO!#%s%sEO!#%s' "$1" "$2" "$1"; }

# Places in the window's client area, as the form lays it out: centres of the
# URL and proxy edits and of the three buttons.
URL_EDIT_AT="193 13"
PROXY_EDIT_AT="193 34"
GO_BUTTON_AT="376 11"
DISPLAY_BUTTON_AT="139 57"
PURGE_BUTTON_AT="302 57"

# click_at WINDOW "X Y": a left click at a place of the window's client area.
click_at() {
  local x y
  geometry_of "$1"
  read -r x y <<<"$2"
  xdotool mousemove --sync $((CX + x)) $((CY + y)) click 1
}

# type_into WINDOW "X Y" TEXT: as a user: click into the edit, select all
# that it holds, and type the text over it (an empty text clears it).
type_into() {
  xdotool windowfocus --sync "$1" 2>/dev/null || true
  click_at "$1" "$2"
  xdotool key --clearmodifiers ctrl+a
  if [ -n "$3" ]; then
    xdotool type --delay 2 --clearmodifiers "$3"
  else
    xdotool key BackSpace
  fi
}
