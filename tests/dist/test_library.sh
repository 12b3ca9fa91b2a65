#!/usr/bin/env bash
# The installed library as another project uses it, on Linux: the build's
# "devel" component installed into a fresh prefix, and the examples (copied
# out of the source tree) built against it
#  - with CMake: find_package(Tavelk 1.0 CONFIG REQUIRED), Tavelk::http and
#    Tavelk::selfimage; a project that asks for 2.0 is refused;
#  - by hand, with the flags of pkg-config --cflags --libs tavelk;
# then run against nginx on loopback (examples.sh says what is checked).
# Usage: test_library.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(realpath "$1")
src=$(realpath "$2")
. "$src/tests/app/xsession.sh"
. "$src/tests/support/peers.sh"
. "$src/tests/dist/examples.sh"
RUN=""

work=$(mktemp -d /tmp/tavelk-dist-lib.XXXXXX)
cleanup() {
  tavelk_peers_stop
  if [ -n "${KEEP_WORK:-}" ]; then echo "work folder (kept): $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# --- The installed tree.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" --component devel >"$work/install.log"
for f in include/tavelk/THttpCli.h include/tavelk/SelfImage.h include/tavelk/TavelkVersion.h \
         lib/libtavelk_http.a lib/libtavelk_selfimage.a lib/libtavelk_platform.a \
         lib/cmake/Tavelk/TavelkConfig.cmake lib/cmake/Tavelk/TavelkConfigVersion.cmake lib/pkgconfig/tavelk.pc; do
  [ -f "$prefix/$f" ] || fail "the installed tree lacks $f"
done
echo "ok: installed into a fresh prefix"

# --- CMake, from a copy of the examples outside the source tree.
cp -r "$src/examples" "$work/examples"
cmake -S "$work/examples" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; fail "the examples' project did not configure"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the examples did not build"; }
echo "ok: the examples built with find_package(Tavelk 1.0)"

mkdir "$work/v2"
cat >"$work/v2/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(WantsTwo LANGUAGES CXX)
find_package(Tavelk 2.0 CONFIG REQUIRED)
CMAKE
if cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/v2.log" 2>&1; then
  fail "a project that asks for Tavelk 2.0 was given 1.x"
fi
grep -q 'version' "$work/v2.log" || { cat "$work/v2.log"; fail "the refusal of 2.0 does not name the version"; }
echo "ok: a project that asks for 2.0 is refused"

# --- pkg-config.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs tavelk)
[ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion tavelk)" = "$(sed -n 's/^#define TAVELK_VERSION "\(.*\)"$/\1/p' "$prefix/include/tavelk/TavelkVersion.h")" ] \
  || fail "tavelk.pc and TavelkVersion.h give different versions"
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++20 -Wall -Wextra -Werror "$work/examples/fetch_many.cpp" -o "$work/fetch_many_pc" $flags \
  || fail "fetch_many did not build with pkg-config's flags: $flags"
echo "ok: fetch_many built with pkg-config --cflags --libs tavelk"

# --- Running them.
dist_example_servers "$work"
dist_check_fetch_many "fetch_many (CMake)" "$work/build/fetch_many"
dist_check_fetch_many "fetch_many (pkg-config)" "$work/fetch_many_pc"
echo "ok: fetch_many fetched four URLs at once, twice"
dist_check_count_starts count_starts "$work/build/count_starts" "$work/count"
echo "ok: count_starts counted three starts in its own file"
