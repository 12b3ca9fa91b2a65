#!/usr/bin/env bash
# Many requests at once, on loopback against nginx: COUNT GETs (default 20,000)
# of a 1 KB page at 1, 10, 100, 1,000 and 10,000 in flight, the tools taking
# turns in the same run:
#   driver      parallel_driver (this folder): N THttpCli components kept busy
#               on one loop, no output; the component alone
#   tavelk-get  tavelk-get -Z --parallel-max N --input-file LIST > /dev/null
#               (left out, with a note, when the build's tavelk-get has no -Z)
#   ab          ab -n COUNT -c N (ApacheBench: HTTP/1.0, one thread, no keep-alive)
#   curl        curl --http1.0 -Z --parallel-immediate --parallel-max N -K CONFIG
#               (curl takes at most 300 in flight: above that it runs at 300)
# and, at 1,000 in flight, the same with "localhost" in the URL instead of
# 127.0.0.1. tavelk-get runs there with -0 (--http1.0: one connection per
# request, as ab and curl --http1.0) when the build has it; a build without it
# speaks HTTP/1.0 anyway. Two more tables:
#   keep-alive  tavelk-get -Z as it comes (connections kept, when the build
#               keeps them) beside ab -k, at KA_LEVELS in flight (default
#               "10 100 1000"), COUNT requests
#   https       HTTPS_COUNT (default 1,000) GETs over TLS at HTTPS_LEVEL in
#               flight (default 50, both tools' default): tavelk-get -Z as it
#               comes and with -0, beside curl -Z as it comes (HTTP/1.1) and
#               with --http1.0, against nginx with session resumption on
#               (tickets and a session cache) and off (neither); CPU per
#               request of the tool and of nginx, and the share of
#               connections nginx resumed (from its log of $ssl_session_reused) Then the system calls per request (strace -f -c of a run of 1
# request and one of 1 + STRACE_COUNT, the difference divided by STRACE_COUNT,
# so that each tool's start drops out), and optionally the Windows driver
# under wine.
#
# Requests per second come from the wall time of the whole process (the tool's
# start included: about 1 ms for ours); CPU (user + system) and peak memory
# (max RSS) from /usr/bin/time, that is from wait4's rusage. Memory per request
# in flight is (peak at N - peak at 1) / N. Each figure is the median of
# ROUNDS runs (default 3). The table ends with the issue's aims, checked.
#
#   bash bench/parallel/run.sh [BUILD_DIR]          (default build)
#
# BUILD_DIR holds tavelk-get and bench/parallel/parallel_driver (ninja
# bench_parallel builds both and runs this). Environment:
#   QUICK=1          a smoke run: 2,000 requests, up to 1,000 in flight, 1 round,
#                    40 requests for the system calls
#   COUNT, LEVELS, ROUNDS, STRACE_COUNT (200), STRACE_LEVELS ("1 10"),
#   STRACE=0         skips the system calls
#   TABLES           which tables to run (default "levels keepalive https";
#                    "levels" is the first table, with the system calls)
#   KA_LEVELS, HTTPS_COUNT, HTTPS_LEVEL
#   BEFORE=REV       also builds git revision REV (a commit id, a tag, main~3)
#                    into BEFORE_DIR (default BUILD_DIR-before) with the driver
#                    of this tree, and runs its driver and tavelk-get in the
#                    same rounds: before and after from the same run
#   BEFORE_BUILD=DIR the same with a build tree made already (it must hold
#                    tavelk-get and bench/parallel/parallel_driver)
#   WINE=DIR         a Windows build tree (build-win) holding
#                    bench/parallel/parallel_driver.exe: the driver (and
#                    tavelk-get.exe -Z, when it has it) under wine at
#                    WINE_LEVELS ("10 1000") with WINE_COUNT requests (COUNT)
set -euo pipefail
# Straight to nginx on loopback: tavelk-get, like curl, takes a proxy from the
# environment.
unset http_proxy HTTP_PROXY https_proxy all_proxy HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

if [ "${QUICK:-0}" = 1 ]; then
  count=${COUNT:-2000} levels=${LEVELS:-"1 10 100 1000"} rounds=${ROUNDS:-1} strace_count=${STRACE_COUNT:-40}
else
  count=${COUNT:-20000} levels=${LEVELS:-"1 10 100 1000 10000"} rounds=${ROUNDS:-3} strace_count=${STRACE_COUNT:-200}
fi
strace_levels=${STRACE_LEVELS:-"1 10"}
lh_level=1000
tables=${TABLES:-"levels keepalive https"}
ka_levels=${KA_LEVELS:-"10 100 1000"}
https_count=${HTTPS_COUNT:-1000}
https_level=${HTTPS_LEVEL:-50}
want() { [[ " $tables " == *" $1 "* ]]; }
if ! want levels; then levels="" STRACE=0; fi
want keepalive || ka_levels=""

# The bench's own install step: the peers it runs beside ours and the meters.
. "$root/scripts/deps.sh"
tavelk_install_packages apache2-utils curl nginx-light time strace
[ "${WINE:-}" = "" ] || tavelk_install_windows_deps

driver=$build/bench/parallel/parallel_driver
get=$build/tavelk-get
[ -x "$driver" ] || { echo "no driver at $driver (cmake --build $build --target parallel_driver)" >&2; exit 1; }
[ -x "$get" ] || { echo "no tavelk-get at $get" >&2; exit 1; }

# Every request in flight holds a descriptor, in the client and in nginx.
ulimit -n "$(ulimit -Hn)"
fd_limit=$(ulimit -n)
kept=""
for n in $levels; do
  if [ "$fd_limit" != unlimited ] && [ "$n" -gt $((fd_limit - 64)) ]; then
    echo "note: $n in flight left out: the descriptor limit is $fd_limit" >&2
  else
    kept="$kept $n"
  fi
done
levels=${kept# }
kept=""
for n in $ka_levels; do
  [ "$fd_limit" != unlimited ] && [ "$n" -gt $((fd_limit - 64)) ] || kept="$kept $n"
done
ka_levels=${kept# }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-parallel-XXXXXX")
. "$root/tests/support/peers.sh"
[ "${WINE:-}" = "" ] || . "$root/scripts/wine-env.sh"
. "$root/bench/lib.sh"
cleanup() {
  [ "${WINE:-}" = "" ] || tavelk_wine_stop
  tavelk_peers_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the build before, when asked for ---------------------------------------
before=""
before_label=""
if [ -n "${BEFORE:-}" ]; then
  rev=$(git -C "$root" rev-parse --verify "${BEFORE}^{commit}")
  bdir=${BEFORE_DIR:-$build-before}
  mkdir -p "$bdir"
  if [ "$(cat "$bdir/revision" 2>/dev/null)" != "$rev" ]; then
    rm -rf "$bdir/src"
    mkdir -p "$bdir/src"
    git -C "$root" archive "$rev" | tar -x -C "$bdir/src"
    # The driver of this tree, over that revision's component.
    rm -rf "$bdir/src/bench/parallel"
    cp -r "$here" "$bdir/src/bench/parallel"
    grep -qs 'GLOB\|parallel' "$bdir/src/bench/CMakeLists.txt" \
      || echo 'add_subdirectory(parallel)' >> "$bdir/src/bench/CMakeLists.txt"
    rm -f "$bdir/revision"
  fi
  echo "building $BEFORE ($rev) in $bdir/build" >&2
  cmake -S "$bdir/src" -B "$bdir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > "$work/before-configure.log" 2>&1 \
    || { cat "$work/before-configure.log" >&2; exit 1; }
  cmake --build "$bdir/build" -j 2 --target parallel_driver tavelk-get > "$work/before-build.log" 2>&1 \
    || { tail -30 "$work/before-build.log" >&2; exit 1; }
  echo "$rev" > "$bdir/revision"
  before=$bdir/build
  before_label="before ($(git -C "$root" rev-parse --short "$rev"))"
elif [ -n "${BEFORE_BUILD:-}" ]; then
  before=$(cd "$BEFORE_BUILD" && pwd)
  before_label="before ($before)"
fi
if [ -n "$before" ]; then
  [ -x "$before/bench/parallel/parallel_driver" ] && [ -x "$before/tavelk-get" ] \
    || { echo "$before lacks bench/parallel/parallel_driver or tavelk-get" >&2; exit 1; }
fi

# ---- nginx, sized so that it is never the limit -----------------------------
# Two workers (the machine's CPUs), each allowed every descriptor and as many
# connections as the process may hold, no access log; the listen queue as long
# as the system allows (net.core.somaxconn). The run checks afterwards that
# nginx complained of nothing and shows how busy its workers were.
somaxconn=$(cat /proc/sys/net/core/somaxconn 2>/dev/null || echo 4096)
nginx_conf() {
  local dir=$1 port=$2 user="" conns=65536
  [ "$fd_limit" = unlimited ] || conns=$((fd_limit - 100))
  if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
  : > "$dir/error.log"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 2;
worker_rlimit_nofile $fd_limit;
$user
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $conns; multi_accept on; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  open_file_cache max=16;
  server {
    listen 127.0.0.1:$port backlog=$somaxconn;
    server_name localhost;
    root $dir/www;
  }
  # https with session resumption (tickets and a session cache) and without
  # it; each connection's "reused or not" is logged, so that the run shows
  # what was resumed.
  log_format resumed '\$ssl_session_reused \$connection_requests';
  server {
    listen 127.0.0.1:$((port + 1)) ssl backlog=$somaxconn;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_session_cache shared:TAVELK:10m;
    ssl_session_tickets on;
    access_log $dir/tls.log resumed;
    root $dir/www;
  }
  server {
    listen 127.0.0.1:$((port + 2)) ssl backlog=$somaxconn;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    ssl_session_cache off;
    ssl_session_tickets off;
    access_log $dir/tls.log resumed;
    root $dir/www;
  }
}
CONF
}
tavelk_make_pki "$work" "Tavelk Bench CA"
ngdir=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-nginx-XXXXXX")
_TAVELK_PEER_DIRS+=("$ngdir")
mkdir -p "$ngdir/www" "$ngdir/tmp"
_tavelk_launch nginx "$ngdir" 0 nginx_conf "$(_tavelk_program nginx)" -p "$ngdir" -c "$ngdir/nginx.conf" \
  -e "$ngdir/error.log" -g 'daemon off;'
ngpid=$_TAVELK_PID
port=$_TAVELK_PORT
head -c 1024 /dev/urandom > "$ngdir/www/page.bin"
page=$ngdir/www/page.bin
for i in $(seq 1 50); do
  [ "$(cat /proc/"$ngpid"/task/*/children 2>/dev/null | wc -w)" -ge 2 ] && break
  sleep 0.1
done
workers=$(cat /proc/"$ngpid"/task/*/children)
# nginx_cpu: its workers' user + system time so far, in ticks.
nginx_cpu() { local w; for w in $workers; do awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$w/stat"; done | awk '{ s += $1 } END { print s }'; }
listen_overflows() { awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) if ($i == "ListenOverflows") c = i; h = 1 } else print $c }' /proc/net/netstat; }
tick=$(getconf CLK_TCK)

# A host, or tls-on / tls-off for nginx's https with and without resumption.
url_of() {
  case $1 in
    tls-on) echo "https://127.0.0.1:$((port + 1))/page.bin" ;;
    tls-off) echo "https://127.0.0.1:$((port + 2))/page.bin" ;;
    *) echo "http://$1:$port/page.bin" ;;
  esac
}

# The URL lists: one per host and count, for tavelk-get (one URL a line) and
# for curl (a config file: each URL with its output).
lists() {
  local host=$1 n=$2 u
  u=$(url_of "$host")
  [ -f "$work/lists/$host-$n" ] && return 0
  mkdir -p "$work/lists"
  awk -v u="$u" -v n="$n" 'BEGIN { for (i = 0; i < n; i++) print u }' > "$work/lists/$host-$n"
  awk -v u="$u" -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "url = \"%s\"\noutput = \"/dev/null\"\n", u }' \
    > "$work/lists/curl-$host-$n"
}

# Whether a tavelk-get runs transfers in parallel.
has_parallel() { "$1" --help 2>/dev/null | grep -q -- '--parallel-max'; }
tg_now=0; has_parallel "$get" && tg_now=1
tg_before=0; [ -z "$before" ] || ! has_parallel "$before/tavelk-get" || tg_before=1
# Whether a tavelk-get has -0 (--http1.0); one without it speaks HTTP/1.0 only.
has_http10() { "$1" --help 2>/dev/null | grep -q -- '--http1.0'; }
now_10=(); ! has_http10 "$get" || now_10=(-0)
before_10=(); [ -z "$before" ] || ! has_http10 "$before/tavelk-get" || before_10=(-0)

# tool_cmd TOOL N COUNT HOST: the command line of TOOL; sets cmd and out (where
# its standard output goes).
tool_cmd() {
  local tool=$1 n=$2 c=$3 host=$4
  local -a tls=()
  [ "$n" -le "$c" ] || n=$c
  lists "$host" "$c"
  out=/dev/null
  [[ $host != tls-* ]] || tls=(--cacert "$work/ca.pem")
  case $tool in
    drv) cmd=("$driver" --in-flight "$n" --count "$c" --expect 1024 "$(url_of "$host")") ;;
    bdrv) cmd=("$before/bench/parallel/parallel_driver" --in-flight "$n" --count "$c" --expect 1024 "$(url_of "$host")") ;;
    # tg: one connection per request (-0 when the build has it); tgk: as the
    # tool comes (connections kept, when the build keeps them).
    tg) cmd=("$get" "${now_10[@]}" "${tls[@]}" -Z --parallel-max "$n" --input-file "$work/lists/$host-$c") ;;
    tgk) cmd=("$get" "${tls[@]}" -Z --parallel-max "$n" --input-file "$work/lists/$host-$c") ;;
    btg) cmd=("$before/tavelk-get" "${before_10[@]}" "${tls[@]}" -Z --parallel-max "$n" --input-file "$work/lists/$host-$c") ;;
    btgk) cmd=("$before/tavelk-get" "${tls[@]}" -Z --parallel-max "$n" --input-file "$work/lists/$host-$c") ;;
    ab) cmd=(ab -q -n "$c" -c "$n" "$(url_of "$host")"); out=$work/ab.out ;;
    abk) cmd=(ab -q -k -n "$c" -c "$n" "$(url_of "$host")"); out=$work/ab.out ;;
    curl | curlk)
      [ "$n" -le 300 ] || n=300
      local -a v10=(--http1.0)
      [ "$tool" = curl ] || v10=()
      cmd=(curl -q -s -S "${v10[@]}" "${tls[@]}" --noproxy '*' -Z --parallel-immediate --parallel-max "$n"
           -w '%{http_code} %{size_download}\n' -K "$work/lists/curl-$host-$c")
      out=$work/curl.out ;;
  esac
}

# check_run TOOL COUNT STATUS: whether the run just made fetched every page.
check_run() {
  local tool=$1 c=$2 status=$3
  [ "$status" -eq 0 ] || return 1
  case $tool in
    ab | abk) grep -q "^Complete requests: *$c\$" "$work/ab.out" && grep -q '^Failed requests: *0$' "$work/ab.out" \
          && ! grep -q '^Non-2xx' "$work/ab.out" ;;
    curl | curlk) [ "$(grep -c '^200 1024$' "$work/curl.out")" -eq "$c" ] ;;
    *) return 0 ;;
  esac
}

# measure KEY TOOL N HOST [C]: one run of C requests (default COUNT); appends
# "wall cpu maxrss nginx_cpu overflows" to $work/data/KEY.
measure() {
  local key=$1 tool=$2 n=$3 host=$4 count=${5:-$count} t0 t1 g0 g1 o0 o1 status=0
  tool_cmd "$tool" "$n" "$count" "$host"
  [[ $host != tls-* ]] || : > "$ngdir/tls.log"
  g0=$(nginx_cpu); o0=$(listen_overflows)
  t0=$(date +%s%N)
  /usr/bin/time -f '%U %S %M' -o "$work/time" "${cmd[@]}" > "$out" 2> "$work/err" || status=$?
  t1=$(date +%s%N)
  g1=$(nginx_cpu); o1=$(listen_overflows)
  if ! check_run "$tool" "$count" "$status"; then
    echo "$key at $n in flight failed (status $status):" >&2
    grep -v '^Command exited' "$work/err" | head -5 >&2
    echo "$key" >> "$work/failed"
    return 0
  fi
  awk -v t0="$t0" -v t1="$t1" -v g="$((g1 - g0))" -v tk="$tick" -v o="$((o1 - o0))" \
    '{ printf "%.4f %.4f %s %.3f %d\n", (t1 - t0) / 1e9, $1 + $2, $3, g / tk, o }' "$work/time" >> "$work/data/$key"
  # The run's TLS connections (each one's first request) and the share of
  # them that nginx resumed.
  [[ $host != tls-* ]] || awk '$2 == 1 { n++; if ($1 == "r") r++ } END { printf "%.3f %d\n", n ? r / n : 0, n }' \
    "$ngdir/tls.log" >> "$work/data/$key.resumed"
}

median() { [ -s "$1" ] && sort -g -k"$2","$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }' || echo ""; }

# ---- first, every tool fetches the right thing ------------------------------
u=$(url_of 127.0.0.1)
"$driver" --in-flight 3 --count 10 --expect 1024 "$u" > /dev/null || { echo "the driver fails" >&2; exit 1; }
[ -z "$before" ] || "$before/bench/parallel/parallel_driver" --in-flight 3 --count 10 --expect 1024 "$u" > /dev/null \
  || { echo "the driver of the build before fails" >&2; exit 1; }
for i in 1 2 3; do cat "$page"; done > "$work/three"
lists 127.0.0.1 3
if [ "$tg_now" = 1 ]; then
  "$get" -Z --parallel-max 3 --input-file "$work/lists/127.0.0.1-3" | cmp -s - "$work/three" \
    || { echo "tavelk-get -Z fetched something else" >&2; exit 1; }
fi
if [ "$tg_before" = 1 ]; then
  "$before/tavelk-get" -Z --parallel-max 3 --input-file "$work/lists/127.0.0.1-3" | cmp -s - "$work/three" \
    || { echo "tavelk-get -Z of the build before fetched something else" >&2; exit 1; }
fi
curl -q -s --http1.0 --noproxy '*' "$u" | cmp -s - "$page" || { echo "curl fetched something else" >&2; exit 1; }
# Over https both ways, and as each tool comes (kept connections) too.
for host in 127.0.0.1 tls-on tls-off; do
  lists "$host" 3
  for t in tg tgk btg btgk; do
    case $t in tg | tgk) [ "$tg_now" = 1 ] || continue ;; *) [ "$tg_before" = 1 ] || continue ;; esac
    tool_cmd "$t" 3 3 "$host"
    "${cmd[@]}" 2> "$work/err" | cmp -s - "$work/three" \
      || { echo "$t from $host fetched something else: $(head -2 "$work/err")" >&2; exit 1; }
  done
  for t in curl curlk abk; do
    [ "$t" != abk ] || [ "$host" = 127.0.0.1 ] || continue
    tool_cmd "$t" 3 3 "$host"
    status=0
    "${cmd[@]}" > "$out" 2> "$work/err" || status=$?
    check_run "$t" 3 "$status" || { echo "$t from $host failed: $(head -2 "$work/err")" >&2; exit 1; }
  done
done

tools="drv"
[ "$tg_now" = 0 ] || tools="$tools tg"
tools="$tools ab curl"
[ -z "$before" ] || tools="$tools bdrv"
[ "$tg_before" = 0 ] || tools="$tools btg"
declare -A label=([drv]=driver [tg]=tavelk-get [ab]=ab [curl]=curl [bdrv]="driver, $before_label" [btg]="tavelk-get, $before_label"
                  [tgk]=tavelk-get [btgk]="tavelk-get, $before_label" [abk]="ab -k" [curlk]="curl")
[ ${#now_10[@]} -eq 0 ] || label[tg]="tavelk-get -0"
[ ${#before_10[@]} -eq 0 ] || label[btg]="tavelk-get -0, $before_label"
[ ${#now_10[@]} -eq 0 ] || label[tg0]="tavelk-get -0"
[ ${#before_10[@]} -eq 0 ] || label[btg0]="tavelk-get -0, $before_label"
label[curl10]="curl --http1.0"
# The keep-alive table: tavelk-get as it comes beside ab -k.
ka_tools=""
[ "$tg_now" = 0 ] || ka_tools="tgk"
ka_tools="$ka_tools abk"
[ "$tg_before" = 0 ] || ka_tools="$ka_tools btgk"
# The https table: each tool as it comes, and with one connection per request.
tls_tools=""
[ "$tg_now" = 0 ] || tls_tools="tgk"
[ "$tg_now" = 0 ] || [ ${#now_10[@]} -eq 0 ] || tls_tools="$tls_tools tg"
tls_tools="$tls_tools curlk curl"
[ "$tg_before" = 0 ] || tls_tools="$tls_tools btgk"
[ "$tg_before" = 0 ] || [ ${#before_10[@]} -eq 0 ] || tls_tools="$tls_tools btg"
want https || tls_tools=""

mkdir -p "$work/data" "$work/strace"
load0=$(cut -d' ' -f1-3 /proc/loadavg)
for round in $(seq 1 "$rounds"); do
  for n in $levels; do
    for t in $tools; do measure "$t-$n" "$t" "$n" 127.0.0.1; done
  done
  if [[ " $levels " == *" $lh_level "* ]]; then
    for t in $tools; do measure "$t-lh" "$t" "$lh_level" localhost; done
  fi
  for n in $ka_levels; do
    for t in $ka_tools; do measure "ka-$t-$n" "$t" "$n" 127.0.0.1; done
  done
  for host in tls-on tls-off; do
    for t in $tls_tools; do measure "$host-$t" "$t" "$https_level" "$host" "$https_count"; done
  done
  echo "round $round of $rounds done (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done
load1=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- system calls per request -----------------------------------------------
# calls KEY TOOL N C: total system calls of one run of C requests under strace.
calls() {
  local key=$1 tool=$2 n=$3 c=$4 status=0
  tool_cmd "$tool" "$n" "$c" 127.0.0.1
  strace -f -c -o "$work/strace/$key-$c" "${cmd[@]}" > "$out" 2> "$work/err" || status=$?
  check_run "$tool" "$c" "$status" || { echo "$key: the traced run of $c failed" >&2; return 1; }
  awk '$NF == "total" { print $4 }' "$work/strace/$key-$c"
}
declare -A syscalls=()
if [ "${STRACE:-1}" != 0 ]; then
  for n in $strace_levels; do
    for t in $tools; do
      if a=$(calls "$t-$n" "$t" "$n" 1) && b=$(calls "$t-$n" "$t" "$n" $((strace_count + 1))); then
        syscalls[$t-$n]=$(awk -v a="$a" -v b="$b" -v c="$strace_count" 'BEGIN { printf "%.1f", (b - a) / c }')
      fi
    done
  done
fi

# ---- the Windows driver under wine ------------------------------------------
declare -A wine_rows=()
if [ -n "${WINE:-}" ]; then
  wine_dir=$(cd "$WINE" && pwd)
  exe=$wine_dir/bench/parallel/parallel_driver.exe
  [ -f "$exe" ] || { echo "no $exe (cmake --build $WINE --target parallel_driver)" >&2; exit 1; }
  bench_wine_start
  wine_get=0
  "$TAVELK_WINE_DIR/wine64" "$wine_dir/tavelk-get.exe" --help 2>/dev/null | grep -q -- '--parallel-max' && wine_get=1
  wcount=${WINE_COUNT:-$((count < 5000 ? count : 5000))}
  lists 127.0.0.1 "$wcount"
  for n in ${WINE_LEVELS:-10 1000}; do
    [ "$n" -le "$wcount" ] || continue
    for t in drv tg; do
      [ "$t" = drv ] || [ "$wine_get" = 1 ] || continue
      if [ "$t" = drv ]; then
        wcmd=("$TAVELK_WINE_DIR/wine64" "$exe" --in-flight "$n" --count "$wcount" --expect 1024 "$u")
      else
        # The list by its Windows name: wine shows the root as drive Z:.
        wcmd=("$TAVELK_WINE_DIR/wine64" "$wine_dir/tavelk-get.exe" -Z --parallel-max "$n" --input-file
              "Z:${work//\//\\}\\lists\\127.0.0.1-$wcount")
      fi
      s0=$(server_cpu); t0=$(date +%s%N); status=0
      /usr/bin/time -f '%U %S %M' -o "$work/time" "${wcmd[@]}" > "$work/wine.out" 2> "$work/err" || status=$?
      t1=$(date +%s%N); s1=$(server_cpu)
      if [ "$status" -ne 0 ]; then
        echo "wine $t at $n in flight failed (status $status):" >&2; head -5 "$work/err" >&2
        continue
      fi
      # The driver also says how fast it went from its first request to its
      # last, without wine's start.
      own=$(awk '$1 == "requests" { print $8 }' "$work/wine.out" | tr -d '\r')
      wine_rows[$t-$n]=$(awk -v t0="$t0" -v t1="$t1" -v s="$((s1 - s0))" -v tk="$tick" -v c="$wcount" -v own="${own:-–}" '{
        w = (t1 - t0) / 1e9; cpu = $1 + $2; srv = s / tk
        printf "%.0f | %s | %.0f | %.0f | %.0f | %.1f", c / w, own, cpu / c * 1e6, srv / c * 1e6, (cpu + srv) / c * 1e6, $3 / 1024 }' "$work/time")
    done
  done
fi

# ---- the report -------------------------------------------------------------
# fig KEY COLUMN: the median; rps KEY, cpu KEY (µs per request), rss KEY (KiB).
fig() { median "$work/data/$1" "$2"; }
rps() { local w; w=$(fig "$1" 1); [ -n "$w" ] && awk -v w="$w" -v c="$count" 'BEGIN { printf "%.0f", c / w }' || echo ""; }
cpu() { local v; v=$(fig "$1" 2); [ -n "$v" ] && awk -v v="$v" -v c="$count" 'BEGIN { printf "%.1f", v / c * 1e6 }' || echo ""; }
rss() { fig "$1" 3; }
per_flight() { # KiB per request in flight above the base: (peak at N - peak at 1) / N
  local a b; a=$(rss "$1-$2"); b=$(rss "$1-1")
  [ -n "$a" ] && [ -n "$b" ] && [ "$2" -gt 1 ] && awk -v a="$a" -v b="$b" -v n="$2" -v c="$count" \
    'BEGIN { if (n > c) n = c; printf "%.1f", (a - b) / n }' || echo ""
}
ratio() { [ -n "$1" ] && [ -n "$2" ] && awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b }' || echo ""; }
cell() { [ -n "$1" ] && echo "$1" || echo "–"; }
show_n() { [ "$1" = lh ] && echo "$lh_level, localhost" || printf "%'d" "$1"; }
curl_n() { [ "$1" = lh ] && echo 300 || { [ "$1" -le 300 ] && echo "$1" || echo 300; }; }

rows="$levels"
[[ " $levels " != *" $lh_level "* ]] || rows="$rows lh"
ours="drv"; [ "$tg_now" = 0 ] || ours="$ours tg"
[ -z "$before" ] || ours="$ours bdrv"
[ "$tg_before" = 0 ] || ours="$ours btg"
# after:before pairs, for the ratios of this build over the one before.
pairs=""
[ -z "$before" ] || pairs="drv:bdrv"
[ "$tg_before" = 0 ] || [ "$tg_now" = 0 ] || pairs="$pairs tg:btg"

echo
echo "## Many requests at once: $count GETs of a 1 KB page from nginx on loopback"
echo
if head=$(git -C "$root" rev-parse --short HEAD 2>/dev/null); then
  git -C "$root" diff --quiet HEAD -- . 2>/dev/null || head="$head with changes"
  echo "This build: $head, $build."
else
  echo "This build: $build."
fi
[ -z "$before" ] || echo "Build before: $before_label, $before."
echo "$(nproc) CPUs, load average $load0 at the start and $load1 at the end (under load the figures are only indicative);"
echo "$(uname -sr); curl $(curl --version | head -1 | cut -d' ' -f2), $(ab -V | head -1 | sed 's/This is //; s/,.*//'), $(nginx -v 2>&1 | sed 's/.*: //');"
echo "median of $rounds rounds; descriptor limit $fd_limit; nginx with two workers of $fd_limit descriptors each, listen queue $somaxconn."
[ "$tg_now" = 1 ] || echo "This build's tavelk-get has no -Z: its columns are left out."
[ -z "$before" ] || [ "$tg_before" = 1 ] || echo "The build before has no tavelk-get -Z: only its driver runs."
if [ -n "$levels" ]; then
echo
echo "### Requests per second"
echo
hdr="| in flight |"; sep="|---|"
for t in $tools; do hdr="$hdr ${label[$t]} |"; sep="$sep---|"; done
for t in $ours; do hdr="$hdr ${label[$t]} / ab | ${label[$t]} / curl |"; sep="$sep---|---|"; done
for p in $pairs; do hdr="$hdr ${label[${p%:*}]} / before |"; sep="$sep---|"; done
echo "$hdr"; echo "$sep"
for n in $rows; do
  line="| $(show_n "$n") |"
  for t in $tools; do
    v=$(rps "$t-$n")
    [ "$t" != curl ] || [ "$(curl_n "$n")" = "$n" ] || v="${v:+$v (at 300)}"
    line="$line $(cell "$v") |"
  done
  for t in $ours; do
    line="$line $(cell "$(ratio "$(rps "$t-$n")" "$(rps "ab-$n")")") | $(cell "$(ratio "$(rps "$t-$n")" "$(rps "curl-$n")")") |"
  done
  for p in $pairs; do line="$line $(cell "$(ratio "$(rps "${p%:*}-$n")" "$(rps "${p#*:}-$n")")") |"; done
  echo "$line"
done
echo
echo "curl takes at most 300 transfers in flight (--parallel-max): at 1,000 and 10,000 it runs at 300."
echo
echo "### CPU per request (user + system), µs"
echo
hdr="| in flight |"; sep="|---|"
for t in $tools; do hdr="$hdr ${label[$t]} |"; sep="$sep---|"; done
for t in $ours; do hdr="$hdr ${label[$t]} / at 10 |"; sep="$sep---|"; done
for p in $pairs; do hdr="$hdr ${label[${p%:*}]} / before |"; sep="$sep---|"; done
echo "$hdr"; echo "$sep"
for n in $rows; do
  line="| $(show_n "$n") |"
  for t in $tools; do line="$line $(cell "$(cpu "$t-$n")") |"; done
  for t in $ours; do line="$line $(cell "$(ratio "$(cpu "$t-$n")" "$(cpu "$t-10")")") |"; done
  for p in $pairs; do line="$line $(cell "$(ratio "$(cpu "${p%:*}-$n")" "$(cpu "${p#*:}-$n")")") |"; done
  echo "$line"
done
echo
echo "### Peak memory (max RSS), KiB, and KiB per request in flight above the base"
echo
hdr="| in flight |"; sep="|---|"
for t in $tools; do hdr="$hdr ${label[$t]} | per in flight |"; sep="$sep---|---|"; done
echo "$hdr"; echo "$sep"
for n in $levels; do
  line="| $(show_n "$n") |"
  for t in $tools; do
    pf=$(per_flight "$t" "$n")
    [ "$t" != curl ] || [ "$n" -le 300 ] || pf=$(awk -v a="$(rss "curl-$n")" -v b="$(rss curl-1)" 'BEGIN { if (a != "" && b != "") printf "%.1f (of 300)", (a - b) / 300 }')
    line="$line $(cell "$(rss "$t-$n")") | $(cell "$pf") |"
  done
  echo "$line"
done
if [ "${STRACE:-1}" != 0 ]; then
  echo
  echo "### System calls per request"
  echo
  echo "strace -f -c: (calls of $((strace_count + 1)) requests - calls of 1) / $strace_count."
  echo
  hdr="| in flight |"; sep="|---|"
  for t in $tools; do hdr="$hdr ${label[$t]} |"; sep="$sep---|"; done
  echo "$hdr"; echo "$sep"
  for n in $strace_levels; do
    line="| $n |"
    for t in $tools; do line="$line $(cell "${syscalls[$t-$n]:-}") |"; done
    echo "$line"
  done
  first=${strace_levels%% *}
  for t in drv tg bdrv; do
    [ -f "$work/strace/$t-$first-$((strace_count + 1))" ] || continue
    echo
    echo "${label[$t]} at $first in flight, per request, by call:"
    echo
    awk -v c="$strace_count" 'NR == FNR { if ($NF != "total" && $4 ~ /^[0-9]+$/) one[$NF] = $4; next }
      $NF != "total" && $4 ~ /^[0-9]+$/ { d = ($4 - one[$NF]) / c; if (d >= 0.05) printf "%s %.2f\n", $NF, d }' \
      "$work/strace/$t-$first-1" "$work/strace/$t-$first-$((strace_count + 1))" \
      | sort -k2,2gr | awk '{ printf "%s%s %s", (NR > 1 ? ", " : "    "), $1, $2 } END { print "" }'
  done
fi
if [ -n "${WINE:-}" ]; then
  echo
  echo "### The Windows build under wine ($("$TAVELK_WINE_DIR/wine64" --version), $wcount requests, one run each, no aim)"
  echo
  echo "| in flight | program | requests/s | requests/s without the start | CPU µs per request | wine server µs per request | both | peak MiB |"
  echo "|---|---|---|---|---|---|---|---|"
  for n in ${WINE_LEVELS:-10 1000}; do
    for t in drv tg; do
      [ -z "${wine_rows[$t-$n]:-}" ] || echo "| $n | ${label[$t]}.exe | ${wine_rows[$t-$n]} |"
    done
  done
fi

fi # the first table

# ---- keep-alive and https ---------------------------------------------------
# tls_us KEY C: the median of column C of $work/data/KEY over HTTPS_COUNT, in µs.
tls_us() { local v; v=$(fig "$1" "$2"); [ -n "$v" ] && awk -v v="$v" -v c="$https_count" 'BEGIN { printf "%.0f", v / c * 1e6 }' || echo ""; }
tls_rps() { local w; w=$(fig "$1" 1); [ -n "$w" ] && awk -v w="$w" -v c="$https_count" 'BEGIN { printf "%.0f", c / w }' || echo ""; }
if [ -n "$ka_levels" ]; then
  echo
  echo "### Kept connections: tavelk-get -Z as it comes beside ab -k ($count GETs of 1 KB)"
  echo
  hdr="| in flight |"; sep="|---|"
  for t in $ka_tools; do hdr="$hdr ${label[$t]} req/s |"; sep="$sep---|"; done
  for t in $ka_tools; do [ "$t" = abk ] || { hdr="$hdr ${label[$t]} / ab -k |"; sep="$sep---|"; }; done
  for t in $ka_tools; do hdr="$hdr ${label[$t]} CPU µs/req |"; sep="$sep---|"; done
  echo "$hdr"; echo "$sep"
  for n in $ka_levels; do
    line="| $(show_n "$n") |"
    for t in $ka_tools; do line="$line $(cell "$(rps "ka-$t-$n")") |"; done
    for t in $ka_tools; do [ "$t" = abk ] || line="$line $(cell "$(ratio "$(rps "ka-$t-$n")" "$(rps "ka-abk-$n")")") |"; done
    for t in $ka_tools; do line="$line $(cell "$(cpu "ka-$t-$n")") |"; done
    echo "$line"
  done
  if [ ${#now_10[@]} -eq 0 ]; then
    echo
    echo "This build's tavelk-get has no -0: it speaks HTTP/1.0 only, one connection per request."
  fi
fi
if [ -n "$tls_tools" ]; then
  echo
  echo "### https: $https_count GETs of 1 KB at $https_level in flight, session resumption on and off in nginx"
  echo
  echo "On: ssl_session_cache shared, ssl_session_tickets on; off: both off. Connections and the share resumed"
  echo "are nginx's count (its log of each connection's first request), medians; CPU per request is user + system."
  echo
  echo "| nginx resumption | tool | req/s | tool CPU µs/req | nginx CPU µs/req | connections | resumed |"
  echo "|---|---|---|---|---|---|---|"
  for host in tls-on tls-off; do
    for t in $tls_tools; do
      k=$host-$t
      l=${label[$t]}
      case $t in tg) l=${label[tg0]} ;; btg) l=${label[btg0]} ;; curl) l=${label[curl10]} ;; esac
      conns=$(median "$work/data/$k.resumed" 2); share=$(median "$work/data/$k.resumed" 1)
      echo "| ${host#tls-} | $l | $(cell "$(tls_rps "$k")") | $(cell "$(tls_us "$k" 2)") | $(cell "$(tls_us "$k" 4)") | $(cell "$conns") | $(cell "$share") |"
    done
  done
fi

# ---- nginx was not the limit ------------------------------------------------
echo
echo "### nginx"
echo
# CPU seconds of the two workers per second of the run: 2 would be both busy
# all the time.
busiest=$(for f in "$work"/data/*; do
  case ${f##*/} in tls-* | *.resumed) continue ;; esac
  [ -f "$f" ] && awk -v k="${f##*/}" -v c="$count" '{ printf "%.2f %s %.0f\n", $4 / $1, k, $4 / c * 1e6 }' "$f"
done | sort -gr | head -1)
overflows=$(cat "$work"/data/* 2>/dev/null | awk 'NF == 5 { s += $5 } END { print s + 0 }')
read -r busy_share busy_key busy_cpu <<< "$busiest"
echo "The busiest run for nginx ($busy_key) took $busy_share CPU-seconds of its two workers per second (2 would be both busy all the time), $busy_cpu µs per request;"
echo "listen queue overflows in all runs: $overflows;"
if grep -q 'worker_connections are not enough\|Too many open files\|accept() failed' "$ngdir/error.log"; then
  echo "nginx complained (it may have been the limit):"; grep -m3 'worker_connections\|Too many open\|accept()' "$ngdir/error.log" | sed 's/^/    /'
else
  echo "nginx logged no shortage of connections or descriptors."
fi
failed=0
[ ! -f "$work/failed" ] || failed=$(wc -l < "$work/failed")
[ "$failed" -eq 0 ] || echo "$failed runs failed and are left out of the figures (see above)."

# ---- the aims -----------------------------------------------------------------
[ -n "$levels" ] || exit 0
echo
echo "### The aims"
echo
verdict() { [ -z "$1" ] && echo "not measured" || { awk -v v="$1" -v l="$2" -v op="$3" 'BEGIN { ok = (op == "le" ? v <= l : v >= l); exit !ok }' && echo "met" || echo "**not met**"; }; }
for t in $ours; do
  echo "${label[$t]}:"
  for n in 1000 10000; do
    [[ " $levels " == *" $n "* ]] || continue
    r=$(ratio "$(cpu "$t-$n")" "$(cpu "$t-10")")
    echo "- CPU per request at $(show_n "$n") in flight ${r:-?} × that at 10 (at most 1.25): $(verdict "$r" 1.25 le)"
  done
  worst_ab=""; worst_curl=""
  for n in $rows; do
    a=$(ratio "$(rps "$t-$n")" "$(rps "ab-$n")"); c=$(ratio "$(rps "$t-$n")" "$(rps "curl-$n")")
    [ -z "$a" ] || worst_ab=$(printf '%s\n%s\n' "$worst_ab" "$a $(show_n "$n")" | sed '/^$/d' | sort -g | head -1)
    [ -z "$c" ] || worst_curl=$(printf '%s\n%s\n' "$worst_curl" "$c $(show_n "$n")" | sed '/^$/d' | sort -g | head -1)
  done
  echo "- throughput over ab's, lowest ${worst_ab%% *} (in flight: ${worst_ab#* }; at least 0.9 at every level): $(verdict "${worst_ab%% *}" 0.9 ge)"
  echo "- throughput over curl's, lowest ${worst_curl%% *} (in flight: ${worst_curl#* }; at least 1): $(verdict "${worst_curl%% *}" 1 ge)"
  for n in 1000 10000; do
    [[ " $levels " == *" $n "* ]] || continue
    pf=$(per_flight "$t" "$n")
    echo "- peak memory per request in flight at $(show_n "$n") ${pf:-?} KiB (at most 16): $(verdict "$pf" 16 le)"
  done
  r=$(ratio "$(cpu "$t-lh")" "$(cpu "$t-$lh_level")")
  echo "- CPU per request with localhost at $(show_n "$lh_level") ${r:-?} × with 127.0.0.1 (at most 1.3): $(verdict "$r" 1.3 le)"
done
