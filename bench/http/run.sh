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
. "$root/bench/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-http-XXXXXX")
trap 'tavelk_peers_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bench_http_documents

curl_=(curl -q --silent --show-error --http1.0 --noproxy '*')

# Both must fetch the right thing before their times mean anything.
[ "$("$get" "$base/page.bin" | cmp - "$TAVELK_NGINX_ROOT/page.bin" && echo same)" = same ] \
  || { echo "tavelk-get fetched something else" >&2; exit 1; }
[ "$("$get" --repeat 3 "$base/page.bin" | wc -c)" = 3072 ] || { echo "--repeat is broken" >&2; exit 1; }

for round in $(seq 1 "$rounds"); do
  bench_measure curl_big "${curl_[@]}" -o /dev/null "$base/big.bin"
  bench_measure ours_big "$get" -o /dev/null "$base/big.bin"
  bench_measure curl_many "${curl_[@]}" "${urls[@]}"
  bench_measure ours_many "$get" --repeat 1000 "$base/page.bin"
  echo "round $round of $rounds done" >&2
done

echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2); $(nproc) CPUs; median of $rounds rounds"
bench_report "1 GiB to /dev/null" "tavelk-get:ours_big curl:curl_big" "ours_big/curl_big"
bench_report "1000 sequential GETs of 1 KB" "tavelk-get:ours_many curl:curl_many" "ours_many/curl_many"
