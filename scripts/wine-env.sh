# A wine prefix of our own for running the Windows programs: sourced, then
# tavelk_wine_start (a fresh prefix under /tmp and a wine server that stays
# up; no display) or tavelk_wine_start_display (the same, with windows on
# the caller's X server) and, from a trap, tavelk_wine_stop.

# Debian puts the loader and the server under /usr/lib/wine; the `wine`
# launcher on PATH comes from an optional package.
TAVELK_WINE_DIR=/usr/lib/wine
tavelk_wine() { "$TAVELK_WINE_DIR/wine64" "$@"; }

tavelk_wine_start() {
  # No display: programs that would show a window are not run here, and the
  # socket notifications go to message-only windows, which need none.
  unset DISPLAY
  _tavelk_wine_boot
  # The null graphics driver: without a display, wine's desktop process
  # otherwise fails to come up now and then, and the first window of a
  # program (message-only windows too) waits five seconds for it in vain.
  timeout 60 "$TAVELK_WINE_DIR/wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  _tavelk_wine_serve
}

# tavelk_wine_start_display: as tavelk_wine_start, for programs whose windows
# are driven through an X server of the caller's (DISPLAY must name it, an
# Xvfb for instance): wine's X11 driver, and windows that wine frames itself.
# Managed windows would wait for a window manager that is not there (2 s at
# every close); unmanaged ones stand exactly at their Win32 position, the X
# window being the whole frame, so that the client area begins inside wine's
# own border and caption. A crash is not shown in a dialog that waits for a
# person. Returns 1 without DISPLAY.
tavelk_wine_start_display() {
  [ -n "${DISPLAY:-}" ] || { echo "tavelk_wine_start_display: no DISPLAY" >&2; return 1; }
  _tavelk_wine_boot
  cat >"$WINEPREFIX/tavelk-display.reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
REG
  timeout 60 "$TAVELK_WINE_DIR/wine64" regedit /S "$WINEPREFIX/tavelk-display.reg" >/dev/null 2>&1 || true
  _tavelk_wine_serve
}

# A fresh prefix under /tmp, made by wineboot.
_tavelk_wine_boot() {
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d /tmp/tavelk-wine.XXXXXX)
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  echo "wine prefix $WINEPREFIX"
  timeout 120 "$TAVELK_WINE_DIR/wine64" wineboot -i >/dev/null 2>&1 || true
}

# A server that stays up between the programs (-p: persistent); its output
# must not hold the caller's pipes open. The server wineboot started is not
# persistent and would refuse a second one for the prefix, so it goes first;
# Debian's wineserver script puts -p0 ahead of our options, so the server
# itself is started.
_tavelk_wine_serve() {
  "$TAVELK_WINE_DIR/wineserver" -k >/dev/null 2>&1 || true
  timeout 60 "$TAVELK_WINE_DIR/wineserver" -w >/dev/null 2>&1 || true
  "$TAVELK_WINE_DIR/wineserver64" -p </dev/null >/dev/null 2>&1 &
  # The prefix is ready once the server answers.
  timeout 60 "$TAVELK_WINE_DIR/wine64" cmd /c exit 0 >/dev/null 2>&1 || true
}

tavelk_wine_stop() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    "$TAVELK_WINE_DIR/wineserver" -k >/dev/null 2>&1 || true
    # wineserver -k returns before the server has gone; its prefix can go
    # only after that.
    "$TAVELK_WINE_DIR/wineserver" -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
