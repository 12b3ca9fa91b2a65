#!/usr/bin/env bash
# tavelk-get beside curl when the server is far away: nginx on loopback behind
# delay_forwarder (this folder), which hands every byte on half a round trip
# late in each direction and lets a connection's first bytes reach nginx no
# earlier than 1.5 round trips after the accept (what a TCP handshake costs),
# without limiting the bandwidth. For each round trip (RTTS, default "50 200"
# ms), over http and over https (TLS 1.3), the tools taking turns:
#   one       one 1 KB document
#   seq20     20 URLs of it on one command line, fetched one after another
#   par20     the same 20 with -Z
#   par200    200 with -Z
#   big       one 10 MB document
# and seq20 over https to a server that speaks TLS 1.2 only. Wall time of the
# whole process in ms, the median of ROUNDS runs (default 5); the table gives
# tavelk-get, curl and their ratio (below 1: ahead of curl).
#
#   bash bench/latency/run.sh [tavelk-get] [delay_forwarder]
#        (default build/tavelk-get and build/bench/latency/delay_forwarder)
#
# Environment:
#   BEFORE=PATH   another tavelk-get (an older build) in the same turns: its
#                 column and the ratio of this one over it
#   ROUNDS, RTTS, CASES (default "one seq20 par20 par200 big"),
#   PROTOS (default "http https https12")
# Both tools write to standard output, sent to /dev/null; curl runs with its
# defaults (HTTP/1.1, connections kept) and, with -Z, --parallel-immediate,
# so that it opens its connections at once instead of waiting to learn
# whether one connection could carry several transfers. Both take at most 50
# transfers at once with -Z (their default).
set -euo pipefail
# Straight to nginx on loopback: tavelk-get, like curl, takes a proxy from the
# environment.
unset http_proxy HTTP_PROXY https_proxy all_proxy HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
get=${1:-$root/build/tavelk-get}
forwarder=${2:-$root/build/bench/latency/delay_forwarder}
before=${BEFORE:-}
rounds=${ROUNDS:-5}
rtts=${RTTS:-"50 200"}
cases=${CASES:-"one seq20 par20 par200 big"}
protos=${PROTOS:-"http https https12"}
[ -x "$get" ] || { echo "no tavelk-get at $get" >&2; exit 1; }
[ -x "$forwarder" ] || { echo "no delay_forwarder at $forwarder (cmake --build build --target delay_forwarder)" >&2; exit 1; }
[ -z "$before" ] || [ -x "$before" ] || { echo "no tavelk-get at $before (BEFORE)" >&2; exit 1; }

. "$root/scripts/deps.sh"
tavelk_install_packages curl nginx-light openssl
. "$root/tests/support/peers.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-latency-XXXXXX")
forwarders=()
cleanup() {
  local pid
  for pid in "${forwarders[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  tavelk_peers_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- nginx: http on PORT, https on PORT+1, https with TLS 1.2 only on PORT+2
tavelk_make_pki "$work" "Tavelk Bench CA"
nginx_conf() {
  local dir=$1 port=$2 user="" tls
  if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
  tls="ssl_certificate $work/server.pem; ssl_certificate_key $work/server.key;
    ssl_session_cache shared:TAVELK:1m; root $dir/www;"
  : > "$dir/error.log"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
$user
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server { listen 127.0.0.1:$port; root $dir/www; }
  server { listen 127.0.0.1:$((port + 1)) ssl; ssl_protocols TLSv1.2 TLSv1.3; $tls }
  server { listen 127.0.0.1:$((port + 2)) ssl; ssl_protocols TLSv1.2; $tls }
}
CONF
}
ngdir=$work/nginx
mkdir -p "$ngdir/www" "$ngdir/tmp"
_TAVELK_PEER_DIRS+=("$ngdir")
_tavelk_launch nginx "$ngdir" 0 nginx_conf "$(_tavelk_program nginx)" -p "$ngdir" -c "$ngdir/nginx.conf" \
  -e "$ngdir/error.log" -g 'daemon off;'
port=$_TAVELK_PORT
www=$ngdir/www
head -c 1024 /dev/urandom > "$www/small.bin"
head -c 10000000 /dev/urandom > "$www/big.bin"
declare -A target=([http]=$port [https]=$((port + 1)) [https12]=$((port + 2)))
declare -A scheme=([http]=http [https]=https [https12]=https)

# ---- one forwarder per round trip and server --------------------------------
declare -A via=()
for rtt in $rtts; do
  for proto in $protos; do
    out=$work/forwarder-$rtt-$proto
    "$forwarder" --rtt-ms "$rtt" --target "${target[$proto]}" > "$out" 2> "$out.err" &
    forwarders+=($!)
    for _ in $(seq 1 100); do grep -q '^listening ' "$out" && break; sleep 0.05; done
    grep -q '^listening ' "$out" || { cat "$out.err" >&2; echo "delay_forwarder did not start" >&2; exit 1; }
    via[$rtt-$proto]=$(awk '$1 == "listening" { print $2 }' "$out")
  done
done

curl_=(curl -q --silent --show-error --noproxy '*')
url() { echo "${scheme[$2]}://127.0.0.1:${via[$1-$2]}/$3"; }

# tool_cmd TOOL RTT PROTO CASE: sets cmd.
tool_cmd() {
  local tool=$1 rtt=$2 proto=$3 kind=$4 u n=1 i
  local -a urls=() par=() tls=()
  case $kind in
    one) ;;
    seq20) n=20 ;;
    par20) n=20 ;;
    par200) n=200 ;;
  esac
  u=$(url "$rtt" "$proto" small.bin)
  [ "$kind" != big ] || u=$(url "$rtt" "$proto" big.bin)
  for i in $(seq 1 "$n"); do urls+=("$u"); done
  case $kind in par*) par=(-Z) ;; esac
  # The authority only where there is TLS: a user fetching http names none,
  # and a tool may prepare its TLS side as soon as it is given one.
  [ "${scheme[$proto]}" = http ] || tls=(--cacert "$work/ca.pem")
  case $tool in
    curl) [ ${#par[@]} -eq 0 ] || par+=(--parallel-immediate); cmd=("${curl_[@]}" "${tls[@]}" "${par[@]}" "${urls[@]}") ;;
    tg) cmd=("$get" "${tls[@]}" "${par[@]}" "${urls[@]}") ;;
    btg) cmd=("$before" "${tls[@]}" "${par[@]}" "${urls[@]}") ;;
  esac
}

tools="tg curl"
[ -z "$before" ] || tools="$tools btg"

# ---- first, each tool fetches the right thing through each forwarder --------
first_rtt=${rtts%% *}
for proto in $protos; do
  for t in $tools; do
    tool_cmd "$t" "$first_rtt" "$proto" seq20
    "${cmd[@]}" > "$work/check" || { echo "$t over $proto failed" >&2; exit 1; }
    for i in $(seq 1 20); do cat "$www/small.bin"; done | cmp -s - "$work/check" \
      || { echo "$t over $proto fetched something else (20 URLs)" >&2; exit 1; }
    tool_cmd "$t" "$first_rtt" "$proto" big
    "${cmd[@]}" | cmp -s - "$www/big.bin" || { echo "$t over $proto fetched something else (10 MB)" >&2; exit 1; }
  done
done

rows=()
for rtt in $rtts; do
  for proto in $protos; do
    for kind in $cases; do
      # TLS 1.2 only for the one case where its extra round trip shows most.
      [ "$proto" != https12 ] || [ "$kind" = seq20 ] || continue
      rows+=("$rtt $proto $kind")
    done
  done
done

mkdir -p "$work/data"
load0=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq 1 "$rounds"); do
  for row in "${rows[@]}"; do
    read -r rtt proto kind <<< "$row"
    for t in $tools; do
      tool_cmd "$t" "$rtt" "$proto" "$kind"
      status=0
      t0=$(date +%s%N)
      "${cmd[@]}" > /dev/null 2> "$work/err" || status=$?
      t1=$(date +%s%N)
      if [ "$status" -ne 0 ]; then
        echo "$t, $row: failed (status $status): $(head -2 "$work/err")" >&2
        echo "$t $row" >> "$work/failed"
        continue
      fi
      echo $(((t1 - t0) / 1000000)) >> "$work/data/$t-$rtt-$proto-$kind"
    done
  done
  echo "round $round of $rounds done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done
load1=$(cut -d' ' -f1-3 /proc/loadavg)

median() { [ -s "$1" ] && sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }' || echo ""; }
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b }' || echo "–"; }
spread() { [ -s "$1" ] && sort -n "$1" | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo "–" hi }' || echo ""; }
declare -A label=([one]="1 × 1 KB" [seq20]="20 × 1 KB one after another" [par20]="20 × 1 KB, -Z"
                  [par200]="200 × 1 KB, -Z" [big]="1 × 10 MB")
declare -A plabel=([http]=http [https]="https (TLS 1.3)" [https12]="https (TLS 1.2)")

echo
echo "## tavelk-get beside curl over a round trip of ${rtts// / and } ms"
echo
echo "tavelk-get: $get$(head=$(git -C "$root" rev-parse --short HEAD 2>/dev/null) && echo " (tree at $head)")."
[ -z "$before" ] || echo "before: $before."
echo "$(nproc) CPUs, load average $load0 at the start and $load1 at the end; $(curl --version | head -1 | cut -d' ' -f1-2,5), $(nginx -v 2>&1 | sed 's/.*: //');"
echo "wall ms, median of $rounds runs (lowest–highest in brackets)."
echo
hdr="| RTT | over | case | tavelk-get ms | curl ms | tavelk-get / curl |"
sep="|---|---|---|---|---|---|"
[ -z "$before" ] || { hdr="$hdr before ms | before / curl | tavelk-get / before |"; sep="$sep---|---|---|"; }
echo "$hdr"; echo "$sep"
for row in "${rows[@]}"; do
  read -r rtt proto kind <<< "$row"
  k=$rtt-$proto-$kind
  a=$(median "$work/data/tg-$k"); c=$(median "$work/data/curl-$k")
  line="| $rtt ms | ${plabel[$proto]} | ${label[$kind]} | ${a:-–} ($(spread "$work/data/tg-$k")) | ${c:-–} ($(spread "$work/data/curl-$k")) | $(ratio "$a" "$c") |"
  if [ -n "$before" ]; then
    b=$(median "$work/data/btg-$k")
    line="$line ${b:-–} ($(spread "$work/data/btg-$k")) | $(ratio "$b" "$c") | $(ratio "$a" "$b") |"
  fi
  echo "$line"
done
if [ -f "$work/failed" ]; then
  echo
  echo "$(wc -l < "$work/failed") runs failed and are left out:"
  sort "$work/failed" | uniq -c | sed 's/^/    /'
fi
