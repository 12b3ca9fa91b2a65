# A wine prefix of our own for running the Windows programs: sourced, then
# tavelk_wine_start (a fresh prefix under /tmp and a wine server that stays
# up) and, from a trap, tavelk_wine_stop.

# Debian puts the loader and the server under /usr/lib/wine; the `wine`
# launcher on PATH comes from an optional package.
TAVELK_WINE_DIR=/usr/lib/wine
tavelk_wine() { "$TAVELK_WINE_DIR/wine64" "$@"; }

tavelk_wine_start() {
  export WINEPREFIX
  WINEPREFIX=$(mktemp -d /tmp/tavelk-wine.XXXXXX)
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # No display: programs that would show a window are not run here, and the
  # socket notifications go to message-only windows, which need none.
  unset DISPLAY
  echo "wine prefix $WINEPREFIX"
  timeout 120 "$TAVELK_WINE_DIR/wine64" wineboot -i >/dev/null 2>&1 || true
  # The null graphics driver: without a display, wine's desktop process
  # otherwise fails to come up now and then, and the first window of a
  # program (message-only windows too) waits five seconds for it in vain.
  timeout 60 "$TAVELK_WINE_DIR/wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  # A server that stays up between the tests (-p: persistent); its output
  # must not hold the caller's pipes open. The server wineboot started is
  # not persistent and would refuse a second one for the prefix, so it goes
  # first; Debian's wineserver script puts -p0 ahead of our options, so the
  # server itself is started.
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
