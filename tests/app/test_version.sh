#!/usr/bin/env bash
# tavelk --version prints the project's version and ends, with no display to
# open a window on (asking Qt for one here would end the run with an error).
# The temporary copy keeps its role when the program's file it replaces is
# named "--version": it replaces that file and prints no version.
# Usage: test_version.sh path/to/tavelk VERSION
set -euo pipefail

here=$(dirname "$(realpath "$0")")
. "$here/xsession.sh"

program=$(realpath "$1")
version=$2
work=$(mktemp -d)
cleanup() {
  x_kill_programs_under "$work"
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# No display of any kind, and Qt told to use X: only a run that never starts
# the window system can succeed.
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb)

status=0
(cd "$work" && timeout 20 "${nodisplay[@]}" "$program" --version) >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 0 ] || fail "--version ended with exit code $status: $(cat "$work/err")"
[ "$(cat "$work/out")" = "tavelk $version" ] || fail "--version printed '$(cat "$work/out")', expected 'tavelk $version'"
[ "$(wc -l <"$work/out")" = 1 ] || fail "--version printed more than one line"
[ ! -s "$work/err" ] || fail "--version wrote to standard error: $(cat "$work/err")"
echo "ok: --version prints 'tavelk $version' with no display"

# The temporary copy of a program whose file is named "--version": started
# as a commit starts it, it replaces that file with its own image (a block
# added to tell them apart) and starts it again with "deltemp" (offscreen,
# ended below); it prints no version.
roles="$work/roles"
mkdir "$roles"
cp "$program" "$roles/--version"
{ cat "$program"; block NOTE replaced; } >"$roles/temp0a0.exe"
chmod +x "$roles/temp0a0.exe"
status=0
(cd "$roles" && timeout 60 env QT_QPA_PLATFORM=offscreen ./temp0a0.exe --version) >"$work/copy.out" 2>"$work/copy.err" || status=$?
[ "$status" = 0 ] || fail "the temporary copy ended with exit code $status: $(cat "$work/copy.err")"
[ ! -s "$work/copy.out" ] || fail "the temporary copy printed '$(cat "$work/copy.out")'"
expected_tail=$(block NOTE replaced)
[ "$(tail -c ${#expected_tail} "$roles/--version")" = "$expected_tail" ] || fail "the temporary copy did not replace the file named --version"
echo "ok: the temporary copy keeps its role for a program named --version"
