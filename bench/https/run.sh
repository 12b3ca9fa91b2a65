#!/usr/bin/env bash
# tavelk-get beside curl --http1.0 over https, in the same run, on loopback
# against nginx with a certificate made here (both trust its authority with
# --cacert): a 1 GiB document to /dev/null, measured as wall time, CPU time
# (user + system) and peak resident memory. Each measurement is the median of
# ROUNDS runs (default 3), the two programs taking turns. Results are ratios
# tavelk-get / curl: below 1 is better than curl.
#
#   bash bench/https/run.sh [path/to/tavelk-get]      (default build/tavelk-get)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
get=${1:-$root/build/tavelk-get}
rounds=${ROUNDS:-3}
[ -x "$get" ] || { echo "no tavelk-get at $get" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (Debian package time)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is needed" >&2; exit 1; }

. "$root/tests/support/peers.sh"   # tavelk_make_pki, tavelk_listens
. "$root/bench/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-https-XXXXXX")
nginx_pid=""
stop() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# An authority and a certificate for 127.0.0.1 that it signs.
tavelk_make_pki "$work" "Tavelk Bench CA"

mkdir -p "$work/www" "$work/tmp"
# A sparse file: nothing to write, and nginx reads zero pages without a disk.
truncate -s 1G "$work/www/big.bin"
head -c 100000 /dev/urandom > "$work/www/check.bin"
user=""
if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
for attempt in $(seq 1 10); do
  port=$((20000 + RANDOM % 12000))
  cat > "$work/nginx.conf" <<CONF
worker_processes 1;
$user
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp/client_body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/www;
  }
}
CONF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' > "$work/nginx.out" 2>&1 < /dev/null &
  nginx_pid=$!
  for _ in $(seq 1 200); do
    tavelk_listens "$nginx_pid" "$port" && break 2
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[ -n "$nginx_pid" ] || { cat "$work/nginx.out" "$work/error.log" >&2; echo "nginx did not start" >&2; exit 1; }
base="https://127.0.0.1:$port"

curl_=(curl -q --silent --show-error --http1.0 --noproxy '*' --cacert "$work/ca.pem")
get_=("$get" --cacert "$work/ca.pem")

# Both must fetch the right thing, over a verified connection, before their
# times mean anything.
"${get_[@]}" "$base/check.bin" | cmp -s - "$work/www/check.bin" || { echo "tavelk-get fetched something else" >&2; exit 1; }
"${curl_[@]}" "$base/check.bin" | cmp -s - "$work/www/check.bin" || { echo "curl fetched something else" >&2; exit 1; }
if "$get" "$base/check.bin" > /dev/null 2>&1; then echo "tavelk-get took an unknown authority" >&2; exit 1; fi

for round in $(seq 1 "$rounds"); do
  bench_measure curl_big "${curl_[@]}" -o /dev/null "$base/big.bin"
  bench_measure ours_big "${get_[@]}" -o /dev/null "$base/big.bin"
  echo "round $round of $rounds done" >&2
done

echo "curl: $(curl --version | head -1 | cut -d' ' -f1-2,5); $(nproc) CPUs; median of $rounds rounds"
bench_report "1 GiB over https to /dev/null" "tavelk-get:ours_big curl:curl_big" "ours_big/curl_big"
