#!/usr/bin/env bash
# tavelk-get beside curl --http1.0, in the same run, on loopback against nginx:
#   1. a 1 GiB document to /dev/null: wall time, CPU time (user + system) and
#      peak resident memory;
#   2. 1000 sequential GETs of a 1 KB page in one process (tavelk-get's hidden
#      --repeat) against one curl given the same URL 1000 times.
# Each measurement is the median of ROUNDS runs (default 3), the two programs
# taking turns. Results are printed as ratios tavelk-get / curl: below 1 is
# better than curl.
#
#   bash bench/http/run.sh [path/to/tavelk-get]      (default build/tavelk-get)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
get=${1:-$root/build/tavelk-get}
rounds=${ROUNDS:-3}
[ -x "$get" ] || { echo "no tavelk-get at $get" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 1; }

. "$root/tests/support/peers.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-http-XXXXXX")
trap 'tavelk_peers_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
tavelk_start_nginx > /dev/null

# A sparse file: nothing to write, and nginx reads zero pages without a disk.
truncate -s 1G "$TAVELK_NGINX_ROOT/big.bin"
head -c 1024 /dev/urandom > "$TAVELK_NGINX_ROOT/page.bin"
base="http://127.0.0.1:$TAVELK_NGINX_PORT"
urls=()
for _ in $(seq 1 1000); do urls+=("$base/page.bin"); done

curl_=(curl -q --silent --show-error --http1.0 --noproxy '*')

# measure NAME COMMAND...: one run; appends "wall user+sys maxrss_kb" to $work/NAME.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" > /dev/null
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time" >> "$work/$name"
}

# median FILE COLUMN
median() { sort -g -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Both must fetch the right thing before their times mean anything.
[ "$("$get" "$base/page.bin" | cmp - "$TAVELK_NGINX_ROOT/page.bin" && echo same)" = same ] \
  || { echo "tavelk-get fetched something else" >&2; exit 1; }
[ "$("$get" --repeat 3 "$base/page.bin" | wc -c)" = 3072 ] || { echo "--repeat is broken" >&2; exit 1; }

for round in $(seq 1 "$rounds"); do
  measure curl_big "${curl_[@]}" -o /dev/null "$base/big.bin"
  measure ours_big "$get" -o /dev/null "$base/big.bin"
  measure curl_many "${curl_[@]}" "${urls[@]}"
  measure ours_many "$get" --repeat 1000 "$base/page.bin"
  echo "round $round of $rounds done" >&2
done

report() {
  local title=$1 ours=$2 theirs=$3 col label
  echo "$title"
  printf '  %-14s %12s %12s %8s\n' "" "tavelk-get" "curl" "ratio"
  for col in 1 2 3; do
    case $col in 1) label="wall s" ;; 2) label="CPU s" ;; 3) label="peak RSS KiB" ;; esac
    local a b
    a=$(median "$work/$ours" $col)
    b=$(median "$work/$theirs" $col)
    printf '  %-14s %12s %12s %8s\n' "$label" "$a" "$b" "$(ratio "$a" "$b")"
  done
}

echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2); $(nproc) CPUs; median of $rounds rounds"
report "1 GiB to /dev/null" ours_big curl_big
report "1000 sequential GETs of 1 KB" ours_many curl_many
