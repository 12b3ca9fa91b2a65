#!/usr/bin/env bash
# tavelk-get.exe under wine beside the Linux tavelk-get and curl --http1.0, in
# the same run, on loopback against nginx: the cases of bench/http (a 1 GiB
# document to the null device; 1000 sequential GETs of a 1 KB page in one
# process), and one GET of the page, which is mostly the program's start.
# Each measurement is the median of ROUNDS runs (default 3), the
# three programs taking turns. The ratios say what wine costs: Windows build
# over Linux build, and each over curl.
#
# Wall time, CPU time and peak memory are those of the wine process and its
# children. The wine server (one, kept up for the whole run) is not a child:
# its CPU time during each run of the Windows program is read from /proc and
# shown apart, and added to the program's in "wine+server".
#
#   bash bench/wine/run.sh [build/tavelk-get] [build-win/tavelk-get.exe]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
get=${1:-$root/build/tavelk-get}
exe=${2:-$root/build-win/tavelk-get.exe}
rounds=${ROUNDS:-3}
[ -x "$get" ] || { echo "no tavelk-get at $get" >&2; exit 1; }
[ -f "$exe" ] || { echo "no tavelk-get.exe at $exe" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 1; }

. "$root/tests/support/peers.sh"
. "$root/scripts/wine-env.sh"
. "$root/bench/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-wine-XXXXXX")
trap 'tavelk_wine_stop; tavelk_peers_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
bench_http_documents
bench_wine_start
tick=$(getconf CLK_TCK)

# wine_measure NAME ARGS...: bench_measure of the Windows program, and the
# server's CPU seconds during it to $work/NAME_server.
wine_measure() {
  local name=$1 before
  shift
  before=$(server_cpu)
  bench_measure "$name" "${wine_[@]}" "$@"
  awk -v a="$before" -v b="$(server_cpu)" -v t="$tick" 'BEGIN { printf "%.2f\n", (b - a) / t }' >> "$work/${name}_server"
}

curl_=(curl -q --silent --show-error --http1.0 --noproxy '*')
# NUL: the Windows null device. -o /dev/null would name a file Z:\dev\null to
# the Windows program, which its atomic replacement would try to replace.
wine_=("$TAVELK_WINE_DIR/wine64" "$exe")

# All must fetch the right thing before their times mean anything.
"$get" "$base/page.bin" | cmp -s - "$TAVELK_NGINX_ROOT/page.bin" || { echo "tavelk-get fetched something else" >&2; exit 1; }
"${wine_[@]}" "$base/page.bin" | cmp -s - "$TAVELK_NGINX_ROOT/page.bin" || { echo "tavelk-get.exe fetched something else" >&2; exit 1; }
[ "$("${wine_[@]}" --repeat 3 "$base/page.bin" | wc -c)" = 3072 ] || { echo "--repeat is broken in tavelk-get.exe" >&2; exit 1; }

for round in $(seq 1 "$rounds"); do
  bench_measure curl_big "${curl_[@]}" -o /dev/null "$base/big.bin"
  bench_measure ours_big "$get" -o /dev/null "$base/big.bin"
  wine_measure wine_big -o NUL "$base/big.bin"
  bench_measure curl_many "${curl_[@]}" "${urls[@]}"
  bench_measure ours_many "$get" --repeat 1000 "$base/page.bin"
  wine_measure wine_many --repeat 1000 "$base/page.bin"
  bench_measure curl_one "${curl_[@]}" "$base/page.bin"
  bench_measure ours_one "$get" "$base/page.bin"
  wine_measure wine_one "$base/page.bin"
  echo "round $round of $rounds done" >&2
done

echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2); $("$TAVELK_WINE_DIR/wine64" --version); $(nproc) CPUs; median of $rounds rounds"
cols="linux:ours_X wine:wine_X curl:curl_X"
ratios="wine_X/ours_X ours_X/curl_X wine_X/curl_X"
bench_report "1 GiB to the null device" "${cols//X/big}" "${ratios//X/big}"
bench_report "1000 sequential GETs of 1 KB" "${cols//X/many}" "${ratios//X/many}"
bench_report "one GET of 1 KB (mostly the program's start)" "${cols//X/one}" "${ratios//X/one}"
for c in big many one; do
  own=$(bench_median "$work/wine_$c" 2)
  srv=$(bench_median "$work/wine_${c}_server" 1)
  both=$(awk -v a="$own" -v b="$srv" 'BEGIN { printf "%.2f", a + b }')
  echo "$c: wine server CPU s $srv; wine+server CPU s $both, over linux $(bench_ratio "$both" "$(bench_median "$work/ours_$c" 2)"), over curl $(bench_ratio "$both" "$(bench_median "$work/curl_$c" 2)")"
done
