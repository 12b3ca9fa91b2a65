#!/usr/bin/env bash
# The whole program under Xvfb: a copy of the program with stored blocks opens
# with their caption and position; a position that is no integer is reported
# and the window still opens; Purge through a real click commits by
# self-replacement and the program comes back without the document, where it
# stood, with the temporary copy gone. The Purge round trip runs without a
# window manager and, when openbox is installed, once more under it. A stored
# block that quotes the start marker of "Top" makes the position unreadable
# after a Purge: the exchange still completes, and only the restarted program
# reports it, in one box. The Purge round trip runs once more with the
# program on a FAT32 file system (fusefat), which keeps no modes.
# Usage: test_program.sh path/to/tavelk
set -euo pipefail

here=$(dirname "$(realpath "$0")")
. "$here/xsession.sh"

x_test_start "$1"

# A FAT32 file system of the test's own, as on a USB stick: an image mounted
# through FUSE on "$work/fat". The daemon is ours and gets TERM (and so
# unmounts) when this script dies.
# Room for three copies of the program at once (itself, the copy a commit
# writes, the one it replaces), the sanitizer build's too (22 MB each).
fat_mount() {
  truncate -s 160M "$work/fat.img"
  mkfs.vfat -F 32 "$work/fat.img" >/dev/null
  mkdir "$work/fat"
  setpriv --pdeathsig TERM fusefat -f -o rw+ "$work/fat.img" "$work/fat" >"$work/fusefat.log" 2>&1 &
  FAT_PID=$!
  _fat_mounted() { grep -q " $work/fat [^ ]* - fuse" /proc/self/mountinfo; }
  wait_until 10 _fat_mounted || fail "fusefat did not mount the image: $(cat "$work/fusefat.log")"
}

fat_unmount() {
  [ -n "${FAT_PID:-}" ] || return 0
  local i fusermount=fusermount
  command -v fusermount >/dev/null || fusermount=fusermount3
  for i in $(seq 50); do
    grep -q " $work/fat [^ ]* - fuse" /proc/self/mountinfo || break
    "$fusermount" -u "$work/fat" 2>/dev/null && break
    sleep 0.1
  done
  grep -q " $work/fat [^ ]* - fuse" /proc/self/mountinfo && "$fusermount" -u -z "$work/fat"
  kill "$FAT_PID" 2>/dev/null || true
  wait "$FAT_PID" 2>/dev/null || true
  FAT_PID=""
}
# Unmounted before the folder is removed.
trap 'x_kill_programs_under "$work"; fat_unmount; x_test_cleanup' EXIT

caption="Tavelk HTML DEMO"
document=$(head -c 1234 /dev/zero | tr '\0' 'h')

# --- A position that is no integer: the error box comes first, and after it
# the window opens where the form puts it.
mkdir "$work/bad"
{ cat "$program"; block LEFT 12px; } >"$work/bad/tavelk"
chmod +x "$work/bad/tavelk"
(cd "$work/bad" && exec ./tavelk >"$work/bad.log" 2>&1) &
bad_pid=$!
find_box() { find_window tavelk "$work/bad/tavelk"; }
wait_until 20 find_box || fail "no error box for a position that is no integer"
find_window "$caption" "$work/bad/tavelk" && fail "the window opened before the error box was answered"
xdotool windowfocus --sync "$window" key Return
find_bad_window() { find_window "$caption" "$work/bad/tavelk"; }
wait_until 20 find_bad_window || fail "no window after the error box"
geometry_of "$window"
[ "$X,$Y" = "323,127" ] || fail "window at $X,$Y after a bad position, expected 323,127"
kill "$bad_pid"

# --- A copy with a document and a position stored in it; Purge through a
# real click. Run once as the bare X server shows windows and once under a
# window manager, whose frame the stored position must include.
purge_round_trip() {
  local dir="$work/$1" target first_pid status expected_tail
  mkdir -p "$dir"
  target="$dir/tavelk"
  { cat "$program"; block HTMLDATA "$document"; block LEFT -4; block TOP 33; } >"$target"
  chmod +x "$target" 2>/dev/null || [ -x "$target" ] # FAT keeps no modes: its files are all executable
  (cd / && exec "$target" >"$dir.log" 2>&1) &
  first_pid=$!
  find_first() { find_window "$caption ->1234 Bytes Added To Exe" "$target"; }
  wait_until 20 find_first || fail "$1: no window with the document's caption"
  [ "$window_pid" = "$first_pid" ] || fail "$1: the window belongs to process $window_pid, not $first_pid"
  settled() { geometry_of "$window"; [ "$X,$Y,$WIDTH,$HEIGHT" = "-4,33,404,98" ]; }
  wait_until 5 settled || fail "$1: window at $X,$Y size ${WIDTH}x$HEIGHT, expected the stored -4,33 and 404x98"

  click_at "$window" "$PURGE_BUTTON_AT"
  first_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
  wait_until 20 first_ended || fail "$1: the program did not end after Purge"
  wait "$first_pid" && status=0 || status=$?
  [ "$status" = 0 ] || fail "$1: the program ended with exit code $status"

  # The restarted program: its own file, not the temporary copy's window.
  find_again() { find_window "$caption" "$target"; }
  wait_until 30 find_again || fail "$1: the program did not come back after Purge"
  tr '\0' ' ' <"/proc/$window_pid/cmdline" | grep -q ' deltemp' || fail "$1: the program came back without deltemp"
  [ ! -e "$dir/temp0a0.exe" ] || fail "$1: temp0a0.exe is still there"
  wait_until 5 settled || fail "$1: window came back at $X,$Y, expected -4,33"

  # The program's file: the document is gone, the position is stored.
  grep -aq 'SO!#HTMLDATA' "$target" && fail "$1: the document is still in the program's file"
  expected_tail="$(block LEFT -4)$(block TOP 33)"
  [ "$(tail -c ${#expected_tail} "$target")" = "$expected_tail" ] || fail "$1: the program's file does not end with the position"
  cmp -s -n "$(stat -c %s "$program")" "$program" "$target" || fail "$1: the executable part of the file changed"
  [ "$(stat -c %s "$target")" = $(( $(stat -c %s "$program") + ${#expected_tail} )) ] || fail "$1: unexpected bytes in the program's file"
  kill "$window_pid"
  passed=$((passed + 1))
}

passed=1 # the bad position above
purge_round_trip bare

# --- A block of another program's (kept by every commit) quotes the text
# of the start marker of "Top". Behind the position, as here, it is harmless;
# after a Purge has written the position anew behind it, the first "Top"
# marker in the file is the quoted one and the position reads as no integer.
# The temporary copy must not stop at that: it replaces the file and starts
# the program again, which shows the error once and opens its window.
quoted="$work/quoted"
mkdir "$quoted"
target="$quoted/tavelk"
top_marker=$(printf 'SO!#%s' TOP)
{ cat "$program"; block LEFT 40; block TOP 50; block NOTE "a page that quotes $top_marker as text"; } >"$target"
chmod +x "$target"
(cd / && exec "$target" >"$quoted.log" 2>&1) &
first_pid=$!
wait_until 20 find_window "$caption" "$target" || fail "quoted marker: the program did not show its window"
click_at "$window" "$PURGE_BUTTON_AT"
_first_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
wait_until 20 _first_ended || fail "quoted marker: the program did not end after Purge"
_restarted_box() { find_window tavelk "$target"; }
wait_until 20 _restarted_box || fail "quoted marker: the restarted program shows no box (the exchange did not complete)"
box_pid=$window_pid
tr '\0' ' ' <"/proc/$box_pid/cmdline" | grep -q ' deltemp' || fail "quoted marker: the box is not the restarted program's"
[ ! -e "$quoted/temp0a0.exe" ] || fail "quoted marker: temp0a0.exe is still there"
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" != "$quoted/temp0a0.exe" ] || fail "quoted marker: the temporary copy still runs"
done
xdotool windowfocus --sync "$window" key Return
_restarted_window() { find_window "$caption" "$target"; }
wait_until 20 _restarted_window || fail "quoted marker: no window after the box"
[ "$window_pid" = "$box_pid" ] || fail "quoted marker: the window is not the restarted program's"
sleep 1 # time enough for a second box to show
! find_window tavelk "$target" || fail "quoted marker: a second box"
expected_tail="$(block NOTE "a page that quotes $top_marker as text")$(block LEFT 40)$(block TOP 50)"
[ "$(tail -c ${#expected_tail} "$target")" = "$expected_tail" ] || fail "quoted marker: the program's file does not end with the note and the position"
kill "$box_pid"
passed=$((passed + 1))

# --- The same round trip on a FAT32 file system, where no file keeps a mode
# (chmod fails, every file shows as 0700).
if [ -c /dev/fuse ] && command -v fusefat >/dev/null && command -v mkfs.vfat >/dev/null; then
  fat_mount
  purge_round_trip fat
  x_kill_programs_under "$work/fat"
  fat_unmount
else
  echo "no /dev/fuse or fusefat here: the run on a FAT32 file system is skipped"
fi

if command -v openbox >/dev/null; then
  x_start_openbox "$work"
  purge_round_trip managed
  x_stop_openbox
else
  echo "openbox is not installed: the run under a window manager is skipped"
fi

echo "$passed passed, 0 failed"
