#!/usr/bin/env bash
# The Windows release as its users take it, on the Windows build's tree
# (build-win), under wine in a prefix of the test's own whose windows show on
# an Xvfb of its own; servers are nginx on loopback.
#  - the zip that cpack makes: tavelk.exe, tavelk-get.exe and the README for
#    Windows users, nothing else, in one folder;
#    the programs import only DLLs of Windows itself. Unpacked into a fresh
#    folder, tavelk-get.exe fetches a page byte for byte, and tavelk.exe
#    fetches a page and comes back from its own file with it stored;
#  - the library: the "devel" component installed into a fresh prefix, the
#    examples (copied out of the source tree) built against it with
#    mingw-w64 by CMake (find_package(Tavelk 1.0)) and by hand with the flags
#    of its tavelk.pc, and run under wine (tests/dist/examples.sh).
# What the zip holds is printed with sizes.
# Usage: test_win_dist.sh BUILD_WIN_DIR SOURCE_DIR
set -euo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
. "$src/tests/app/xsession.sh"
. "$src/scripts/wine-env.sh"
. "$src/tests/support/peers.sh"
. "$src/tests/win/program/winsession.sh"
. "$src/tests/dist/examples.sh"
# A prefix of its own, never the caller's (which cleanup would remove).
unset WINEPREFIX
PROBE="$build/tests/win/program/window_probe.exe"
RUN="$TAVELK_WINE_DIR/wine64"
for tool in cpack python3 x86_64-w64-mingw32-objdump x86_64-w64-mingw32-g++-posix Xvfb xdotool; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -f "$PROBE" ] || fail "no $PROBE: build build-win first"

work=$(mktemp -d /tmp/tavelk-dist-win.XXXXXX)
cleanup() {
  [ -z "${WINEPREFIX:-}" ] || win_kill_programs_under "$work"
  tavelk_wine_stop
  tavelk_peers_stop
  x_stop
  if [ -n "${KEEP_WORK:-}" ]; then echo "work folder (kept): $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- The zip.
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log"; fail "cpack failed"; }
zip=$(ls "$work"/packages/tavelk-*-windows-x86_64.zip)
echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"
python3 -m zipfile -l "$zip" | tail -n +2 | awk '{ printf "  %10d  %s\n", $NF, $1 }'

mkdir "$work/zip"
python3 -m zipfile -e "$zip" "$work/zip"
root="$work/zip/$(basename "$zip" .zip)"
expected="README.txt tavelk-get.exe tavelk.exe "
[ "$(cd "$root" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')" = "$expected" ] \
  || fail "zip: holds $(cd "$root" && find . -type f | tr '\n' ' '), expected $expected"
# Only the system's own DLLs: no compiler runtime beside the programs.
for exe in "$root"/*.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' | sort -u)
  for dll in $dlls; do
    case "$dll" in
      kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | comctl32.dll | \
        comdlg32.dll | uxtheme.dll | ws2_32.dll | secur32.dll | crypt32.dll | msvcrt.dll | ntdll.dll | shcore.dll | \
        dwmapi.dll | version.dll | bcrypt.dll | shlwapi.dll) ;;
      *) fail "zip: $(basename "$exe") needs $dll, which Windows does not have" ;;
    esac
  done
  echo "  $(basename "$exe") imports $(tr '\n' ' ' <<<"$dlls")"
done
echo "ok: zip: the programs and the README, needing only Windows' own DLLs"

tavelk_start_nginx >/dev/null
url="http://127.0.0.1:$TAVELK_NGINX_PORT/page.html"
{ yes '<p>A page fetched from the zip.</p>' || true; } | head -c 1234 >"$TAVELK_NGINX_ROOT/page.html"
x_start "$work"
tavelk_wine_start_display >/dev/null

(cd / && timeout 120 "$RUN" "$root/tavelk-get.exe" -s -o "$(winpath "$work/got.html")" "$url") \
  || fail "zip: tavelk-get.exe failed"
cmp -s "$work/got.html" "$TAVELK_NGINX_ROOT/page.html" || fail "zip: tavelk-get.exe wrote other bytes than the page"
version=$(basename "$zip" | sed -n 's/^tavelk-\(.*\)-windows-x86_64\.zip$/\1/p')
[ "$("$RUN" "$root/tavelk-get.exe" --version | tr -d '\r' | head -n1 | cut -d' ' -f1-2)" = "tavelk-get $version" ] \
  || fail "zip: tavelk-get.exe --version does not say $version"
echo "ok: zip: tavelk-get.exe fetches a page and says version $version"

target="$root/tavelk.exe"
cp "$target" "$work/tavelk-as-packed.exe"
win_launch "$target"
win_find 60 "$WIN_CAPTION" "$target" || fail "zip: tavelk.exe showed no window ($(cat "$work/probe.err"))"
old=$win_pid
win_type "$URL_EDIT_AT" "$url"
win_click "$GO_BUTTON_AT"
_back() { win_find 5 "$WIN_CAPTION ->1234 Bytes Added To Exe" "$target" && [ "$win_pid" != "$old" ]; }
wait_until 60 _back || fail "zip: tavelk.exe did not come back with the page stored ($(cat "$work/probe.err"))"
packed=$(stat -c %s "$work/tavelk-as-packed.exe")
{ printf 'SO!#HTMLDATA'; cat "$TAVELK_NGINX_ROOT/page.html"; printf 'EO!#HTMLDATA'; } >"$work/stored"
cmp -s -n "$packed" "$work/tavelk-as-packed.exe" "$target" || fail "zip: the executable part of tavelk.exe changed"
tail -c +$((packed + 1)) "$target" | head -c "$(stat -c %s "$work/stored")" | cmp -s - "$work/stored" \
  || fail "zip: the page is not stored after the program"
win_kill_programs_under "$root"
echo "ok: zip: tavelk.exe fetches a page and comes back with it stored"

# --- The library, built on with mingw-w64.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" --component devel >"$work/install.log"
cp -r "$src/examples" "$work/examples"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The toolchain file confines find_package to the compiler's own root: the
# package is named by its folder.
cmake -S "$work/examples" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -DTavelk_DIR="$prefix/lib/cmake/Tavelk" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "the examples' project did not configure"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the examples did not build"; }
flags=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --cflags --libs tavelk)
# shellcheck disable=SC2086 # the flags are words
x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Werror -static "$work/examples/fetch_many.cpp" \
  -o "$work/fetch_many_pc.exe" $flags || fail "fetch_many.exe did not build with tavelk.pc's flags: $flags"
echo "ok: the examples built for Windows with find_package(Tavelk 1.0) and with tavelk.pc"

dist_example_servers "$work"
dist_check_fetch_many "fetch_many.exe (CMake)" "$work/build/fetch_many.exe"
dist_check_fetch_many "fetch_many.exe (pkg-config)" "$work/fetch_many_pc.exe"
echo "ok: fetch_many.exe fetched four URLs at once under wine, twice"
dist_check_count_starts count_starts.exe "$work/build/count_starts.exe" "$work/count"
echo "ok: count_starts.exe counted three starts in its own file under wine"
