#!/usr/bin/env bash
# Builds the Windows program with mingw-w64 and starts it under wine, on the
# X display of the session: bash scripts/run-win.sh
# Installs the cross compiler and wine when missing (scripts/deps.sh). The
# program runs in the user's own wine prefix (WINEPREFIX, or ~/.wine, which
# wine makes on the first start).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tavelk_install_packages cmake ninja-build
tavelk_install_windows_deps
[ -n "${DISPLAY:-}" ] || { echo "run-win.sh: no X display (DISPLAY is not set); the program shows a window" >&2; exit 1; }
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-win --target tavelk
exec /usr/lib/wine/wine64 build-win/tavelk.exe "$@"
