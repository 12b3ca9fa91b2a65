#!/usr/bin/env bash
# The Linux packages as a user takes them: cpack makes them from the build
# into a folder of the test's own, each is unpacked into a fresh folder and
# what it holds is run against nginx on loopback.
#  - the tar.gz: the program, tavelk-get, the manual page, the desktop
#    entry, the icons and the README; no library. tavelk-get from it fetches a page byte for byte, and the
#    program from it, under Xvfb, fetches a page and comes back from its own
#    file with the page stored;
#  - the Debian package: tavelk-get and its manual page (compressed) only,
#    with the change log and copyright notice Debian asks for and its
#    dependencies declared (OpenSSL; no Qt, which tavelk-get does not
#    load); extracted with dpkg-deb -x,
#    its tavelk-get fetches the page.
# What each package holds is printed with sizes.
# Usage: test_packages.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
. "$src/tests/app/xsession.sh"
. "$src/tests/support/peers.sh"
for tool in cpack dpkg-deb Xvfb xdotool xwininfo; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d /tmp/tavelk-dist-pkg.XXXXXX)
cleanup() {
  x_kill_programs_under "$work"
  tavelk_peers_stop
  x_stop
  if [ -n "${KEEP_WORK:-}" ]; then echo "work folder (kept): $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- The packages.
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
tgz=$(ls "$work"/packages/tavelk-*-linux-x86_64.tar.gz)
deb=$(ls "$work"/packages/tavelk-get_*_amd64.deb)

echo "$(basename "$tgz"): $(stat -c %s "$tgz") bytes"
tar tvzf "$tgz" | awk '$1 !~ /^d/ { printf "  %10d  %s\n", $3, $6 }'
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { printf "  %10d  %s\n", $3, $6 }'

# --- A page to fetch.
tavelk_start_nginx >/dev/null
url="http://127.0.0.1:$TAVELK_NGINX_PORT/page.html"
{ yes '<p>A page fetched from a package.</p>' || true; } | head -c 1234 >"$TAVELK_NGINX_ROOT/page.html"

# expect_get NAME TAVELK_GET: tavelk-get writes the page to a file, byte for byte.
expect_get() {
  local name=$1 get=$2 out
  out=$(dirname "$get")/page.html
  (cd / && timeout 60 "$get" -s -o "$out" "$url") || fail "$name: tavelk-get failed"
  cmp -s "$out" "$TAVELK_NGINX_ROOT/page.html" || fail "$name: tavelk-get wrote other bytes than the page"
  rm "$out"
}

# --- The tar.gz, unpacked into a fresh folder.
mkdir "$work/tgz"
tar xzf "$tgz" -C "$work/tgz"
root="$work/tgz/$(basename "$tgz" .tar.gz)"
[ -d "$root" ] || fail "tar.gz: everything should lie in one folder named as the package"
expected=(bin/tavelk bin/tavelk-get share/man/man1/tavelk-get.1 share/doc/tavelk/README.md
          share/applications/tavelk.desktop share/icons/hicolor/scalable/apps/tavelk.svg)
for size in 16 32 48 256; do
  expected+=("share/icons/hicolor/${size}x$size/apps/tavelk.png")
done
for f in "${expected[@]}"; do
  [ -f "$root/$f" ] || fail "tar.gz: $f is missing"
done
[ ! -e "$root/lib" ] && [ ! -e "$root/include" ] || fail "tar.gz: holds the library, which is for cmake --install only"
grep -q 'Qt 6' "$root/share/doc/tavelk/README.md" || fail "tar.gz: the README does not say the program needs Qt 6"
# The README's links into docs/ lead to files of the package.
links=$(grep -o '](docs/[^)#]*' "$root/share/doc/tavelk/README.md" | cut -c3- | sort -u)
[ -n "$links" ] || fail "tar.gz: the README links to no document"
for link in $links; do
  [ -f "$root/share/doc/tavelk/$link" ] || fail "tar.gz: the README links to $link, which the package lacks"
done
# Both programs name the version the packages carry in their names.
version=$(basename "$tgz" | sed -n 's/^tavelk-\(.*\)-linux-x86_64\.tar\.gz$/\1/p')
[ "$(head -n1 <<<"$(env -u DISPLAY "$root/bin/tavelk-get" --version)" | cut -d' ' -f1-2)" = "tavelk-get $version" ] \
  || fail "tar.gz: tavelk-get --version does not say $version"
[ "$(env -u DISPLAY timeout 30 "$root/bin/tavelk" --version)" = "tavelk $version" ] \
  || fail "tar.gz: tavelk --version does not say $version"
expect_get tar.gz "$root/bin/tavelk-get"
echo "ok: tar.gz: tavelk-get fetches a page; both programs say version $version"

# The program where the package put it, as a user starts it.
caption="Tavelk HTML DEMO"
target="$root/bin/tavelk"
cp "$target" "$work/tavelk-as-packed"
x_start "$work"
(cd / && exec "$target" >>"$work/program.log" 2>&1) &
first_pid=$!
wait_until 20 find_window "$caption" "$target" || fail "tar.gz: the program did not show its window"
type_into "$window" "$URL_EDIT_AT" "$url"
xdotool key Return
_ended() { ! kill -0 "$first_pid" 2>/dev/null; }
wait_until 60 _ended || fail "tar.gz: the program did not end after the Fetch"
wait_until 30 find_window "$caption ->1234 Bytes Added To Exe" "$target" \
  || fail "tar.gz: the program did not come back with the page stored ($(cat "$work/program.log"))"
{ printf 'SO!#HTMLDATA'; cat "$TAVELK_NGINX_ROOT/page.html"; printf 'EO!#HTMLDATA'; } >"$work/stored"
cmp -s -n "$(stat -c %s "$work/tavelk-as-packed")" "$work/tavelk-as-packed" "$target" \
  || fail "tar.gz: the executable part of the program's file changed"
tail -c +$(($(stat -c %s "$work/tavelk-as-packed") + 1)) "$target" | head -c "$(stat -c %s "$work/stored")" \
  | cmp -s - "$work/stored" || fail "tar.gz: the page is not stored after the program"
kill "$window_pid"
echo "ok: tar.gz: the program fetches a page under Xvfb and comes back with it stored"

# --- The Debian package.
info=$(dpkg-deb -I "$deb")
grep -qx ' Package: tavelk-get' <<<"$info" || fail "deb: not named tavelk-get"
grep -q '^ Version: [0-9]' <<<"$info" || fail "deb: no version"
for dep in libssl3 libc6; do
  grep -E '^ Depends:' <<<"$info" | grep -qw "$dep" || fail "deb: does not depend on $dep: $(grep Depends <<<"$info")"
done
! grep -E '^ Depends:' <<<"$info" | grep -q "libqt" || fail "deb: depends on Qt, which tavelk-get does not load: $(grep Depends <<<"$info")"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ')
[ "$files" = "./usr/bin/tavelk-get ./usr/share/doc/tavelk-get/changelog.gz ./usr/share/doc/tavelk-get/copyright ./usr/share/man/man1/tavelk-get.1.gz " ] \
  || fail "deb: holds $files"
mkdir "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
zcat "$work/deb/usr/share/man/man1/tavelk-get.1.gz" | cmp -s - "$src/docs/tavelk-get.1" \
  || fail "deb: the manual page is not docs/tavelk-get.1"
zcat "$work/deb/usr/share/doc/tavelk-get/changelog.gz" | head -n1 | grep -q "^tavelk-get ($(sed -n 's/^ Version: //p' <<<"$info")) " \
  || fail "deb: the change log does not begin with the package's version"
expect_get deb "$work/deb/usr/bin/tavelk-get"
echo "ok: deb: tavelk-get and its manual page, dependencies declared; tavelk-get fetches a page"
