#!/usr/bin/env bash
# The window's layout at the DPI of the screen, under wine: test_win_dpi.exe
# in a prefix of the test's own (wine's null driver, no display), run once
# for each DPI the prefix is set to: 96 (100%), 144 (150%) and 192 (200%).
# wine takes the screen's DPI from the user's LogPixels, read when a program
# starts.
# Usage: test_win_dpi.sh WINE TEST_WIN_DPI_EXE
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$2")
. "$here/../../../scripts/wine-env.sh"
TAVELK_WINE_DIR=$(dirname "$1") # the loader CMake names
trap tavelk_wine_stop EXIT
tavelk_wine_start >/dev/null

status=0
for dpi in 96 144 192; do
  echo "== at $dpi DPI"
  "$TAVELK_WINE_DIR/wine64" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1 \
    || { echo "FAIL: the prefix's DPI could not be set to $dpi"; exit 1; }
  TAVELK_TEST_DPI=$dpi bash "$here/../run_gtest.sh" "$TAVELK_WINE_DIR/wine64" "$program" || status=1
done
exit "$status"
