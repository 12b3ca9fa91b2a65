#!/usr/bin/env bash
# peers.sh: nginx and tinyproxy start on free loopback ports and serve what
# they should; stopping ends them and removes their folders, also through the
# trap when a script is interrupted.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
peers=$here/../support/peers.sh
. "$peers"
tavelk_peers_trap

fail() { echo "FAIL: $*" >&2; exit 1; }
curl_() { curl -q --silent --show-error --max-time 20 "$@"; }

tavelk_start_nginx
tavelk_start_tinyproxy
nginx_dir=$(dirname "$TAVELK_NGINX_ROOT")
[ "$TAVELK_NGINX_PORT" != "$TAVELK_PROXY_PORT" ] || fail "both on one port"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-peers-sh-XXXXXX")
trap 'tavelk_peers_stop; rm -rf "$work"' EXIT
head -c 1048576 /dev/urandom > "$TAVELK_NGINX_ROOT/data.bin"
base="http://127.0.0.1:$TAVELK_NGINX_PORT"

curl_ --noproxy '*' --http1.0 -o "$work/direct" "$base/data.bin"
cmp "$work/direct" "$TAVELK_NGINX_ROOT/data.bin" || fail "direct download differs"
curl_ -x "127.0.0.1:$TAVELK_PROXY_PORT" --http1.0 -o "$work/proxied" "$base/data.bin"
cmp "$work/proxied" "$TAVELK_NGINX_ROOT/data.bin" || fail "download through the proxy differs"

[ "$(curl_ --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' "$base/empty")" = "200 0" ] \
  || fail "/empty"
[ "$(curl_ --noproxy '*' -o /dev/null -w '%{http_code} %{redirect_url}' "$base/redirect/302/data.bin")" \
    = "302 $base/data.bin" ] || fail "redirect"
curl_ --noproxy '*' -D "$work/relative" -o /dev/null "$base/redirect/relative/data.bin"
tr -d '\r' < "$work/relative" | grep -qx 'Location: /data.bin' || fail "relative redirect"
[ "$(curl_ --noproxy '*' -o /dev/null -w '%{http_code}' "$base/nothing-here")" = 404 ] || fail "404"
[ "$(curl_ -x "127.0.0.1:$TAVELK_PROXY_PORT" -o /dev/null -w '%{http_code}' \
      "http://127.0.0.2:$TAVELK_NGINX_PORT/empty")" = 403 ] || fail "proxy forwarded to a host off its list"

nginx_pid=$TAVELK_NGINX_PID
proxy_pid=$TAVELK_PROXY_PID
tavelk_peers_stop
tavelk_peers_stop
for pid in "$nginx_pid" "$proxy_pid"; do
  ! kill -0 "$pid" 2>/dev/null || fail "process $pid still runs after stop"
done
[ ! -e "$nginx_dir" ] || fail "$nginx_dir left behind"
if curl_ --noproxy '*' -o /dev/null "$base/empty" 2>/dev/null; then fail "nginx still answers"; fi

# A script killed with TERM stops its peers through the trap.
bash -c '. "$1"; tavelk_peers_trap; tavelk_start_nginx > /dev/null
         echo "$TAVELK_NGINX_PID $TAVELK_NGINX_ROOT" > "$2"; kill -TERM $$; sleep 30' _ "$peers" "$work/child" \
  && fail "the interrupted script exited 0"
read -r child_pid child_root < "$work/child"
! kill -0 "$child_pid" 2>/dev/null || fail "the trap left nginx $child_pid running"
[ ! -e "$child_root" ] || fail "the trap left $child_root behind"

echo "peers.sh: all checks passed"
