#!/usr/bin/env bash
# The Windows program under wine in two places where people run it, driven
# on an Xvfb as a user drives it, with nginx on 127.0.0.1 for the Fetch.
#  scanner: beside a virus scanner's stand-in (scanner_standin.exe), which
#    holds every new or changed .exe of the program's folder open without
#    sharing for 1.5 s, as on-access scanners do; for that while the system
#    refuses to start, replace or delete it. A Fetch, then a Purge: each time
#    the program ends and comes back with the blocks stored, the temporary
#    copy is gone and one process runs the program; the stand-in held both
#    the temporary copy and the program's new file on the way.
#  longpath: in a folder whose Windows path is long. At 259 characters (the
#    longest from which the system starts a program without its long-path
#    setting) Fetch and Purge work. At 334 the program runs, but wine cannot
#    start a program from there (nor can Windows without that setting); nor
#    from the temporary copy's path beside "t.exe" at 259. A Fetch and a
#    Purge each end at once in a box that says so, and the program goes on,
#    its file unchanged and no temporary copy written.
# Usage: test_win_places.sh WINE TAVELK_EXE WINDOW_PROBE_EXE SCANNER_STANDIN_EXE scanner|longpath
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
exe=$(realpath "$2")
PROBE=$(realpath "$3")
scanner=$(realpath "$4")
part=$5
. "$here/../../app/xsession.sh"
. "$here/../../../scripts/wine-env.sh"
. "$here/../../support/peers.sh"
. "$here/winsession.sh"
TAVELK_WINE_DIR=$(dirname "$1") # the loader CMake names
for tool in Xvfb xdotool xwininfo nginx; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed"; exit 1; }
done

work=$(mktemp -d /tmp/tavelk-winplaces.XXXXXX)
scanner_pid=""
cleanup() {
  [ -z "$scanner_pid" ] || { kill "$scanner_pid" 2>/dev/null; wait "$scanner_pid" 2>/dev/null; } || true
  tavelk_wine_stop
  tavelk_peers_stop
  x_stop
  if [ -n "${KEEP_WORK:-}" ]; then echo "work folder (kept): $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

passed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }

tavelk_start_nginx >/dev/null
site="http://127.0.0.1:$TAVELK_NGINX_PORT"
{ yes '<p>Scanned.</p>' || true; } | head -c 2345 >"$TAVELK_NGINX_ROOT/page.html"
x_start "$work"
tavelk_wine_start_display >/dev/null

# place DIR NAME: the program is copied to DIR/NAME (made anew); sets
# target and temp.
place() {
  mkdir -p "$1"
  target="$1/$2" temp="$1/temp0a0.exe"
  cp "$exe" "$target"
}

# launch: starts the program from its own folder by its bare name (wine
# cannot take a long path on its own command line) and waits for its window.
launch() {
  (cd "$(dirname "$target")" && exec "$TAVELK_WINE_DIR/wine64" "./$(basename "$target")" >>"$work/program.log" 2>&1) &
  win_first=$!
  win_find 60 "$WIN_CAPTION.*" "$target" || fail "the program showed no window ($(cat "$work/probe.err"))"
}

# stop_program: closes the window and waits until the program has ended.
stop_program() {
  win_click "10 60"
  xdotool key alt+F4
  _none() { [ "$(win_processes "$target")" = 0 ]; }
  wait_until 20 _none || fail "the program still runs after its window closed"
}

# expect_back NAME CAPTION LEFT TOP OLD_PID: a new process shows CAPTION at
# LEFT, TOP, started with "deltemp"; the temporary copy is gone and one
# process runs the program.
expect_back() {
  local name=$1 caption=$2 left=$3 top=$4 old=$5 pid
  _back() { win_find 5 "$caption" "$target" && [ "$win_pid" != "$old" ]; }
  wait_until 60 _back || fail "$name: the program did not come back with \"$caption\" ($(cat "$work/probe.err")); $(cat "$work/program.log")"
  [ "$win_left,$win_top" = "$left,$top" ] || fail "$name: the window came back at $win_left,$win_top, expected $left,$top"
  win_x_geometry "$caption" || fail "$name: the X server shows no window \"$caption\""
  pid=$(xdotool getwindowpid "$x_window")
  [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" | sed -n 2p)" = deltemp ] \
    || fail "$name: the program came back without deltemp: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
  _temp_gone() { [ ! -e "$temp" ]; }
  wait_until 20 _temp_gone || fail "$name: temp0a0.exe is still there"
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

# fetch_and_purge WHAT: a Fetch, then a Purge, each coming back with its
# blocks; run after hook AFTER_STEP NAME.
fetch_and_purge() {
  local what=$1 left=$win_left top=$win_top
  before_step Fetch
  local old=$win_pid
  win_type "$URL_EDIT_AT" "$site/page.html"
  win_click "$GO_BUTTON_AT"
  expect_back "$what Fetch" "$WIN_CAPTION ->2345 Bytes Added To Exe" "$left" "$top" "$old"
  { printf 'SO!#HTMLDATA'; cat "$TAVELK_NGINX_ROOT/page.html"; printf 'EO!#HTMLDATA'; block LEFT "$left"; block TOP "$top"; } >"$work/blocks"
  expect_file "$what Fetch" "$work/blocks"
  after_step "$what Fetch"
  pass "$what: a Fetch stores the document and the program comes back; temp0a0.exe is gone"

  before_step Purge
  old=$win_pid
  win_click "$PURGE_BUTTON_AT"
  expect_back "$what Purge" "$WIN_CAPTION" "$left" "$top" "$old"
  { block LEFT "$left"; block TOP "$top"; } >"$work/blocks"
  expect_file "$what Purge" "$work/blocks"
  after_step "$what Purge"
  pass "$what: a Purge removes the document and the program comes back; temp0a0.exe is gone"
}

case $part in
scanner)
  place "$work/Scanned Dir" "tavelk prog.exe"
  # The stand-in holds each fresh .exe for 1.5 s; it lives at most 10
  # minutes and is ended with the test.
  coproc SCANNER { exec "$TAVELK_WINE_DIR/wine64" "$scanner" "$(winpath "$work/Scanned Dir")" 1500 600000 "$(winpath "$work/scanner.log")" 2>"$work/scanner.err"; }
  scanner_pid=$SCANNER_PID
  read -r -t 60 ready <&"${SCANNER[0]}" && [ "${ready%$'\r'}" = ready ] || fail "the scanner's stand-in did not start: $(cat "$work/scanner.err")"
  touch "$work/scanner.log"
  # held NAME: how many times the stand-in held that file of the folder.
  held() { grep -cxF "held $1" "$work/scanner.log" || true; }
  before_step() { temp_before=$(held temp0a0.exe) program_before=$(held "tavelk prog.exe"); }
  after_step() {
    [ "$(held temp0a0.exe)" -gt "$temp_before" ] && [ "$(held "tavelk prog.exe")" -gt "$program_before" ] \
      || fail "$1: the stand-in held temp0a0.exe $(held temp0a0.exe) and the program $(held "tavelk prog.exe") times; before $temp_before and $program_before"
  }
  launch
  fetch_and_purge "beside the scanner"
  ;;
longpath)
  before_step() { :; }
  after_step() { :; }
  # long_dir LENGTH: a folder under the work folder whose Windows path, with
  # "\tavelk prog.exe", is LENGTH characters long, in parts of up to 100.
  long_dir() {
    local dir=$work/long$1 rest
    rest=$(($1 - ${#dir} - 2 - ${#2} - 1)) # "Z:" and the last "\"
    while [ "$rest" -gt 0 ]; do
      local n=$((rest > 101 ? 100 : rest - 1))
      [ "$n" -gt 0 ] || n=1
      dir="$dir/$(printf 'f%.0s' $(seq 1 "$n"))"
      rest=$((rest - n - 1))
    done
    printf %s "$dir"
  }
  name="tavelk prog.exe"
  dir=$(long_dir 259 "$name")
  place "$dir" "$name"
  [ "${#target}" = $((259 - 2)) ] || fail "the program's path is $((${#target} + 2)) characters long, not 259"
  launch
  fetch_and_purge "at 259 characters"
  stop_program

  # Where wine cannot start a program: from the program's path, or from
  # that of the temporary copy beside a program whose name is shorter.
  # LENGTH NAME, and the file the box names with its length.
  for case in "334|tavelk prog.exe|tavelk prog.exe|334" "259|t.exe|temp0a0.exe|265"; do
    IFS='|' read -r length name named named_length <<<"$case"
    dir=$(long_dir "$length" "$name")
    place "$dir" "$name"
    [ "${#target}" = $((length - 2)) ] || fail "the program's path is $((${#target} + 2)) characters long, not $length"
    launch
    said="the path of \"$named\" is $named_length characters long, and this system starts programs only from paths shorter than 260 characters. Move the program to a folder with a shorter path."
    for step in Fetch Purge; do
      what="$name at $length characters, $step"
      cp "$target" "$work/before"
      pid=$win_pid caption=$win_caption
      if [ "$step" = Fetch ]; then
        win_type "$URL_EDIT_AT" "$site/page.html"
        win_click "$GO_BUTTON_AT"
      else
        win_click "$PURGE_BUTTON_AT"
      fi
      win_find 30 "$WIN_BOX" "$target" || fail "$what: no box ($(cat "$work/probe.err")); $(cat "$work/program.log")"
      grep -qF "$said" <<<"$win_description" || fail "$what: the box does not say \"$said\": $win_description"
      xdotool key Return
      win_gone 10 "$WIN_BOX" "$target" || fail "$what: the box did not close"
      win_find 10 "$WIN_MAIN" "$target" || fail "$what: the window is gone"
      [ "$win_pid" = "$pid" ] && [ "$win_caption" = "$caption" ] \
        || fail "$what: now process $win_pid with \"$win_caption\", before $pid with \"$caption\""
      cmp -s "$work/before" "$target" || fail "$what: the program's file changed"
      [ ! -e "$temp" ] || fail "$what: a temporary copy was written"
      pass "$what: a box says why nothing can be stored; the program goes on, its file unchanged"
    done
    stop_program
  done
  ;;
*) fail "unknown part $part" ;;
esac

echo "$passed passed, 0 failed"
