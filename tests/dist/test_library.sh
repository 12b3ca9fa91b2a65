#!/usr/bin/env bash
# The installed library as another project uses it, on Linux: the build's
# "devel" component installed into a fresh prefix, and the examples (copied
# out of the source tree) built against it
#  - with CMake: find_package(Tavelk 1.0 CONFIG REQUIRED), Tavelk::http and
#    Tavelk::selfimage, once on each loop (Tavelk::loop_own, Tavelk::loop_qt);
#    a project that asks for 2.0 is refused;
#  - by hand, with the flags of pkg-config --cflags --libs tavelk-own, and
#    of tavelk-qt;
# the examples on our own loop load no Qt;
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
         lib/libtavelk_loop_qt.a lib/libtavelk_loop_own.a \
         lib/cmake/Tavelk/TavelkConfig.cmake lib/cmake/Tavelk/TavelkConfigVersion.cmake \
         lib/pkgconfig/tavelk.pc lib/pkgconfig/tavelk-qt.pc lib/pkgconfig/tavelk-own.pc; do
  [ -f "$prefix/$f" ] || fail "the installed tree lacks $f"
done
# Only the faces: the layers' internal headers stay in the source tree.
for f in SocketBackEnd.h TlsSession.h SocketAddress.h CommandLine.h Loop.h; do
  [ ! -e "$prefix/include/tavelk/$f" ] || fail "the installed tree has the internal header $f"
done
echo "ok: installed into a fresh prefix, public headers only"

# --- CMake, from a copy of the examples outside the source tree.
cp -r "$src/examples" "$work/examples"
for loop in own qt; do
  cmake -S "$work/examples" -B "$work/build-$loop" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    -DEXAMPLES_LOOP=$loop -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
    >"$work/configure-$loop.log" 2>&1 || { cat "$work/configure-$loop.log"; fail "the examples' project did not configure ($loop loop)"; }
  cmake --build "$work/build-$loop" >"$work/build-$loop.log" 2>&1 \
    || { cat "$work/build-$loop.log"; fail "the examples did not build ($loop loop)"; }
done
# On our own loop a program of the library needs no Qt at all. grep reads
# ldd's whole output: with -q it would stop at the first match, and ldd,
# still writing, would die of SIGPIPE and fail the pipeline (pipefail).
for exe in fetch_many count_starts; do
  ! ldd "$work/build-own/$exe" | grep Qt6 >/dev/null || fail "$exe on our own loop loads Qt: $(ldd "$work/build-own/$exe" | grep Qt6)"
  ldd "$work/build-qt/$exe" | grep Qt6Core >/dev/null || fail "$exe on Qt's loop does not load Qt Core"
done
echo "ok: the examples built with find_package(Tavelk 1.0), on each loop; on ours they load no Qt"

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

# --- pkg-config: tavelk-own, tavelk-qt, and tavelk as before (Qt's loop).
for pc in tavelk tavelk-own tavelk-qt; do
  [ "$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --modversion $pc)" = "$(sed -n 's/^#define TAVELK_VERSION "\(.*\)"$/\1/p' "$prefix/include/tavelk/TavelkVersion.h")" ] \
    || fail "$pc.pc and TavelkVersion.h give different versions"
done
for pc in tavelk-own tavelk-qt; do
  flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs $pc)
  define=""
  [ $pc = tavelk-qt ] && define=-DEXAMPLE_QT_LOOP
  # shellcheck disable=SC2086 # the flags are words
  g++ -std=c++20 -Wall -Wextra -Werror $define "$work/examples/fetch_many.cpp" -o "$work/fetch_many_$pc" $flags \
    || fail "fetch_many did not build with pkg-config's flags: $flags"
done
! ldd "$work/fetch_many_tavelk-own" | grep Qt6 >/dev/null || fail "fetch_many built with tavelk-own loads Qt"
echo "ok: fetch_many built with pkg-config --cflags --libs tavelk-own, and tavelk-qt"

# --- Running them.
dist_example_servers "$work"
for loop in own qt; do
  dist_check_fetch_many "fetch_many (CMake, $loop loop)" "$work/build-$loop/fetch_many"
  dist_check_fetch_many "fetch_many (pkg-config, $loop loop)" "$work/fetch_many_tavelk-$loop"
done
echo "ok: fetch_many fetched four URLs at once, on each loop, built either way"
for loop in own qt; do
  dist_check_count_starts "count_starts ($loop loop)" "$work/build-$loop/count_starts" "$work/count-$loop"
done
echo "ok: count_starts counted three starts in its own file, on each loop"
