#!/usr/bin/env bash
# Builds the Windows programs and their tests with mingw-w64 (build-win/) and
# runs the tests under wine: bash scripts/test-win.sh
# Installs the cross compiler and wine when missing (scripts/deps.sh). The
# tests run in a fresh wine prefix under /tmp, with one wine server kept alive
# for the whole run (without it every test would wait for a server to start
# and stop); the server is stopped and the prefix removed on the way out.
# Then the zip (build-win/packages) and the library for Windows are tested
# as their users take them (tests/dist/test_win_dist.sh, in a prefix of its
# own).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tavelk_install_deps
tavelk_install_windows_deps

jobs=$(nproc)

echo "== Windows build (mingw-w64, warnings are errors) =="
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELK_WERROR=ON
cmake --build build-win -j "$jobs"

echo "== Windows tests (wine) =="
. scripts/wine-env.sh
tavelk_wine_start
trap tavelk_wine_stop EXIT
(cd build-win && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== Windows package (zip: build-win/packages) and the library for Windows =="
(cd build-win && cpack >/dev/null && ls -l packages/*.zip)
bash tests/dist/test_win_dist.sh build-win .
