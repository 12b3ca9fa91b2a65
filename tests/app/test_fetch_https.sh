#!/usr/bin/env bash
# The Fetch command of the whole program over https, under Xvfb, in a private
# network of this test's own (private_net.sh): nginx serves a page over TLS
# with a certificate signed by an authority made here.
#  - The program has no option to trust an extra authority, and must not
#    have one: it trusts what the system's OpenSSL trusts. OpenSSL's default
#    verify paths honour SSL_CERT_FILE, so the program runs with SSL_CERT_FILE
#    naming a bundle of the system's authorities plus ours, as an
#    administrator would install a private authority. The page is then stored
#    byte for byte, fetched straight from https and through a relocation from
#    http to https.
#  - The same program without that bundle refuses the certificate: a message
#    box, and its file stays as it was.
# Usage: test_fetch_https.sh path/to/tavelk
set -euo pipefail

here=$(dirname "$(realpath "$0")")
program=$(realpath "$1")
. "$here/private_net.sh"
private_net_enter "$0" "$@"
. "$here/xsession.sh"
. "$here/../support/peers.sh"   # tavelk_make_pki, tavelk_listens

for tool in nginx openssl Xvfb xdotool; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "SKIP: $tool is not installed"; exit 77; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  x_kill_programs_under "$work"
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT

caption="Tavelk HTML DEMO"

# --- An authority and a certificate for 127.0.0.1 that it signs.
pki="$work/pki"
tavelk_make_pki "$pki" "Tavelk Test CA"
system_bundle=/etc/ssl/certs/ca-certificates.crt
{ [ -r "$system_bundle" ] && cat "$system_bundle"; cat "$pki/ca.pem"; } >"$pki/bundle.pem"

# --- nginx: https on one port, plain http with a relocation to https on another.
port=18443
plain_port=18080
root="$work/www"
mkdir -p "$root" "$work/nginx/tmp"
user=""
if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
$user
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log info;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp/client_body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { text/html html; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $root;
  }
  server {
    listen 127.0.0.1:$plain_port;
    root $root;
    location ~ ^/redirect/https/(.*)\$ { return 302 https://127.0.0.1:$port/\$1; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' \
  >"$work/nginx/out" 2>&1 </dev/null &
nginx_pid=$!
_nginx_up() { kill -0 "$nginx_pid" 2>/dev/null && tavelk_listens "$nginx_pid" "$port" && tavelk_listens "$nginx_pid" "$plain_port"; }
wait_until 10 _nginx_up || { cat "$work/nginx/out" "$work/nginx/error.log" >&2; fail "nginx did not start"; }

{ yes '<p>A page that only travels over TLS.</p>' || true; } | head -c 4321 >"$root/secure.html"
# Our authority is the one that makes the difference.
curl -s --cacert "$pki/ca.pem" "https://127.0.0.1:$port/secure.html" | cmp -s - "$root/secure.html" \
  || fail "curl --cacert does not get the page"

x_start "$work"

# launch NAME [ENV...]: a fresh copy of the program in a folder of its own,
# started with the environment given; sets dir, target, first_pid, window.
launch() {
  local name=$1
  shift
  dir="$work/$name"
  x_launch_copy "$program" "$dir" "$caption" "$@"
}

fetch() {
  type_into "$window" "$PROXY_EDIT_AT" ""
  type_into "$window" "$URL_EDIT_AT" "$1"
  xdotool key Return
}

# expect_stored NAME DOCUMENT: the program ends and comes back from its own
# file with the document's size in its caption; the file ends with the
# document as its HTMLData block.
expect_stored() {
  local name=$1 doc=$2 size
  _ended() { ! kill -0 "$1" 2>/dev/null; }
  wait_until 60 _ended "$first_pid" || fail "$name: the program did not end after the Fetch"
  size=$(stat -c %s "$doc")
  wait_until 30 find_window "$caption ->$size Bytes Added To Exe" "$target" \
    || fail "$name: the program did not come back with \"$caption ->$size Bytes Added To Exe\""
  { printf 'SO!#HTMLDATA'; cat "$doc"; printf 'EO!#HTMLDATA'; } >"$dir/expected"
  cmp -s -n "$(stat -c %s "$program")" "$program" "$target" || fail "$name: the executable part of the file changed"
  tail -c +"$(($(stat -c %s "$program") + 1))" "$target" | head -c "$(stat -c %s "$dir/expected")" \
    | cmp -s - "$dir/expected" || fail "$name: the file does not hold the document as its HTMLData block"
  kill "$window_pid" 2>/dev/null || true
}

passed=0

launch trusted "SSL_CERT_FILE=$pki/bundle.pem"
fetch "https://127.0.0.1:$port/secure.html"
expect_stored "https with the bundle" "$root/secure.html"
passed=$((passed + 1))

launch relocated "SSL_CERT_FILE=$pki/bundle.pem"
fetch "http://127.0.0.1:$plain_port/redirect/https/secure.html"
expect_stored "http relocated to https" "$root/secure.html"
grep -q 'GET /redirect/https/secure.html ' "$work/nginx/access.log" || fail "relocation: nginx saw no plain request"
passed=$((passed + 1))

# Without the bundle only the system's authorities count: refused.
launch untrusted
fetch "https://127.0.0.1:$port/secure.html"
wait_until 20 find_window tavelk "$target" || fail "untrusted: no message box"
xdotool windowfocus --sync "$window" key Return
_no_box() { ! find_window tavelk "$target"; }
wait_until 10 _no_box || fail "untrusted: the message box did not close"
kill -0 "$first_pid" 2>/dev/null || fail "untrusted: the program ended"
find_window "$caption" "$target" || fail "untrusted: the caption is not \"$caption\""
cmp -s "$program" "$target" || fail "untrusted: the program's file changed"
[ ! -e "$dir/temp0a0.exe" ] || fail "untrusted: a temporary copy was written"
kill "$first_pid" 2>/dev/null || true
passed=$((passed + 1))

echo "PASS: $passed cases"
