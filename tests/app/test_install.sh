#!/usr/bin/env bash
# cmake --install into a fresh prefix, as for one user (--prefix ~/.local):
# the program (writable by its user, runnable from there), tavelk-get, the
# manual page, the desktop entry (valid, naming the program and its icon)
# and the icons at every size desktops look for, each PNG as large as its
# folder says. The program's debugging information is installed only when
# its component is asked for.
# Usage: test_install.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

for f in bin/tavelk bin/tavelk-get share/man/man1/tavelk-get.1 share/applications/tavelk.desktop \
         share/icons/hicolor/scalable/apps/tavelk.svg; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
for f in bin/tavelk bin/tavelk-get; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done
# It writes into its own file.
[ -w "$prefix/bin/tavelk" ] || fail "bin/tavelk is not writable by its user"
cmp -s "$build/tavelk" "$prefix/bin/tavelk" || fail "bin/tavelk is not the program the build made"
version=$(env -u DISPLAY "$prefix/bin/tavelk" --version) || fail "the installed program does not run"
[[ "$version" == "tavelk "* ]] || fail "the installed program's --version printed '$version'"
[ ! -e "$prefix/bin/tavelk.debug" ] || fail "the debugging information is installed without being asked for"

for size in 16 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/tavelk.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  got=$(identify -format '%wx%h %m' "$png") || fail "${size}x${size} icon: not an image"
  [ "$got" = "${size}x${size} PNG" ] || fail "${size}x${size} icon is $got"
done

entry="$prefix/share/applications/tavelk.desktop"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is not installed (Debian: desktop-file-utils)"
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
for line in "Type=Application" "Exec=tavelk" "Icon=tavelk" "Terminal=false" "Categories=Network;"; do
  grep -qxF "$line" "$entry" || fail "the desktop entry has no line '$line'"
done
for key in Name GenericName Comment; do
  grep -q "^$key=." "$entry" || fail "the desktop entry has no $key"
done
echo "ok: the program, tavelk-get, the manual page, the desktop entry and the icons are installed"

if [ -f "$build/tavelk.debug" ]; then
  cmake --install "$build" --prefix "$prefix" --component debug >/dev/null
  cmp -s "$build/tavelk.debug" "$prefix/bin/tavelk.debug" || fail "--component debug: bin/tavelk.debug is not the build's"
  echo "ok: --component debug installs the debugging information beside the program"
fi
