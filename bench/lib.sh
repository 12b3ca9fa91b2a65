# Pieces shared by the benchmarks that time whole programs: sourced after
# $work (a scratch folder of the run's own) is set.

# bench_measure NAME COMMAND...: one run of COMMAND, its output to /dev/null;
# appends "wall user+sys maxrss_kb" to $work/NAME.
bench_measure() {
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time" >> "$work/$name"
}

# bench_median FILE COLUMN
bench_median() { sort -g -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }

# bench_ratio A B: A / B to two places.
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# bench_report TITLE "LABEL:NAME ..." "NAME/NAME ...": for wall time, CPU time
# and peak memory, the median of each measured NAME under its LABEL, then the
# asked ratios between them.
bench_report() {
  local title=$1 col label entry a b
  local -a entries ratios
  local -A labels
  read -r -a entries <<< "$2"
  read -r -a ratios <<< "$3"
  for entry in "${entries[@]}"; do labels[${entry#*:}]=${entry%%:*}; done
  echo "$title"
  printf '  %-14s' ""
  for entry in "${entries[@]}"; do printf ' %12s' "${entry%%:*}"; done
  for entry in "${ratios[@]}"; do printf ' %18s' "${labels[${entry%/*}]}/${labels[${entry#*/}]}"; done
  echo
  for col in 1 2 3; do
    case $col in 1) label="wall s" ;; 2) label="CPU s" ;; 3) label="peak RSS KiB" ;; esac
    printf '  %-14s' "$label"
    for entry in "${entries[@]}"; do printf ' %12s' "$(bench_median "$work/${entry#*:}" $col)"; done
    for entry in "${ratios[@]}"; do
      a=$(bench_median "$work/${entry%/*}" $col)
      b=$(bench_median "$work/${entry#*/}" $col)
      printf ' %18s' "$(bench_ratio "$a" "$b")"
    done
    echo
  done
}

# bench_http_documents: nginx on loopback (tests/support/peers.sh, sourced by
# the caller, who stops it) serving big.bin, 1 GiB, and page.bin, 1 KB; sets
# $base and $urls (page.bin 1000 times, for curl's side of the many-GETs case).
bench_http_documents() {
  tavelk_start_nginx > /dev/null
  # A sparse file: nothing to write, and nginx reads zero pages without a disk.
  truncate -s 1G "$TAVELK_NGINX_ROOT/big.bin"
  head -c 1024 /dev/urandom > "$TAVELK_NGINX_ROOT/page.bin"
  base="http://127.0.0.1:$TAVELK_NGINX_PORT"
  urls=()
  local i
  for i in $(seq 1 1000); do urls+=("$base/page.bin"); done
}

# bench_wine_start: a fresh wine prefix (scripts/wine-env.sh, sourced before)
# with a persistent server of our own, so that each run of a Windows program
# does not start one, and whose CPU time is read apart (it is no child of
# ours). Debian's wineserver script starts the server with -p0 ahead of the
# caller's options, and the server wineboot started may still hold the prefix
# when tavelk_wine_start asks for a persistent one: the server then ends with
# its last client. So that one is replaced by one started directly. Sets
# server to the pid of the prefix's wineserver64 (Debian's wineserver is a
# script that starts it), found by the prefix in its environment.
bench_wine_start() {
  local p
  tavelk_wine_start > /dev/null
  "$TAVELK_WINE_DIR/wineserver" -k > /dev/null 2>&1 || true
  timeout 60 "$TAVELK_WINE_DIR/wineserver" -w > /dev/null 2>&1 || true
  "$TAVELK_WINE_DIR/wineserver64" -p < /dev/null > /dev/null 2>&1 &
  timeout 60 "$TAVELK_WINE_DIR/wine64" cmd /c exit 0 > /dev/null 2>&1 || true
  server=""
  for p in /proc/[0-9]*; do
    if [ "$(cat "$p/comm" 2>/dev/null)" = wineserver64 ] \
      && { tr '\0' '\n' < "$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      server=${p#/proc/}
    fi
  done
  [ -n "$server" ] || { echo "no wine server for $WINEPREFIX" >&2; exit 1; }
}

# server_cpu: the wine server's user + system time so far, in clock ticks.
server_cpu() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$server/stat"; }
