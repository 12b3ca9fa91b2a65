#!/usr/bin/env bash
# Builds everything and runs every test, then the same tests again under the
# address and undefined-behaviour sanitizers: bash scripts/test.sh
# The fuzz targets (built with clang) then run for a short, bounded time.
# Last, the Windows build (mingw-w64) and its tests under wine
# (scripts/test-win.sh). The packages (tar.gz and Debian package here, the
# zip in test-win.sh) are left in build/packages and build-win/packages.
# TAVELK_SKIP_SANITIZE=1 skips the sanitizer pass and the fuzzers, and
# TAVELK_SKIP_WINDOWS=1 the Windows build (for quick local runs);
# TAVELK_FUZZ_SECONDS sets each fuzzer's time (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tavelk_install_deps

jobs=$(nproc)

echo "== build (warnings are errors) =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVELK_WERROR=ON
cmake --build build -j "$jobs"
echo "== packages (cpack: build/packages) =="
(cd build && cpack >/dev/null && ls -l packages/*.tar.gz packages/*.deb)
echo "== tests =="
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ "${TAVELK_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "== sanitizer build (address, undefined) =="
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVELK_SANITIZE=ON -DTAVELK_WERROR=ON
  cmake --build build-asan -j "$jobs"
  echo "== fuzz targets (clang, libFuzzer) =="
  TAVELK_FUZZ_SECONDS="${TAVELK_FUZZ_SECONDS:-30}" bash tests/fuzz/run.sh
  echo "== tests under sanitizers =="
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 900 -LE no-sanitize)
fi

if [ "${TAVELK_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/test-win.sh
fi
