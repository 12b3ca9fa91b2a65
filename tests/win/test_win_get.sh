#!/usr/bin/env bash
# tavelk-get.exe under wine against peers of the test's own on 127.0.0.1:
# nginx and tinyproxy (tests/support/peers.sh) and an https server with a test
# authority. The documents (a page and a few megabytes holding every byte
# value, CR and LF among them) must arrive byte for byte as curl --http1.0
# gets them, on standard output and with -o, directly and through the proxy;
# refusals exit 1 and leave no file; a usage error exits 2; proxies from the
# environment, HTTP_PROXY among them (one variable with http_proxy on Windows);
# -H lines arrive as the rules place them.
# Usage: test_win_get.sh WINE TAVELK_GET_EXE
set -uo pipefail
wine=$1 exe=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../support/peers.sh"
for tool in nginx tinyproxy curl openssl python3 cmp; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is not installed"; exit 1; }
done

work=$(mktemp -d /tmp/tavelk-winget.XXXXXX)
tls_pid=
counting_pid=
echo_pid=
cleanup() {
  [ -z "$tls_pid" ] || kill "$tls_pid" 2>/dev/null
  [ -z "$counting_pid" ] || kill "$counting_pid" 2>/dev/null
  [ -z "$echo_pid" ] || kill "$echo_pid" 2>/dev/null
  [ -z "${keep_pid:-}" ] || kill "$keep_pid" 2>/dev/null
  tavelk_peers_stop
  rm -rf "$work"
}
trap cleanup EXIT

failures=0 checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# The name of a file of ours as the Windows program sees it.
winname() { printf 'Z:%s' "${1//\//\\}"; }
# get NAME ARGS...: runs the program (bounded), its standard output into
# $work/NAME.out and standard error into $work/NAME.err; sets rc.
get() {
  local name=$1
  shift
  (cd "$work" && timeout 120 "$wine" "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err")
  rc=$?
}
expect_rc() { # NAME WANT
  checks=$((checks + 1))
  if [ "$rc" -eq "$2" ]; then pass "$1: exit $rc"; else fail "$1: exit $rc, expected $2 ($(head -c 300 "$work/$1.err"))"; fi
}
expect_same() { # WHAT GOT WANT
  checks=$((checks + 1))
  if cmp -s "$2" "$3"; then pass "$1: $(stat -c %s "$2") bytes as curl has them"; else fail "$1: differs from curl ($(stat -c %s "$2" 2>/dev/null || echo no file) vs $(stat -c %s "$3") bytes)"; fi
}
expect_absent() { # WHAT FILE
  checks=$((checks + 1))
  local left
  left=$(ls -A "$(dirname "$2")" | grep -c 'tavelk-new' || true)
  if [ ! -e "$2" ] && [ "$left" -eq 0 ]; then pass "$1: no file"; else fail "$1: a file is left ($(ls -A "$(dirname "$2")" | tr '\n' ' '))"; fi
}

tavelk_start_nginx >/dev/null || exit 1
tavelk_start_tinyproxy >/dev/null || exit 1
root=$TAVELK_NGINX_ROOT
printf '<html>\r\n<body>line one\nline two\r\n\r\n\x1a after a Ctrl+Z</body></html>\n' >"$root/page.html"
# Every byte value, in a pattern that does not repeat at block sizes.
python3 -c '
import sys
out = bytearray()
i = 0
while len(out) < 3 * 1024 * 1024 + 17:
    out += bytes((i * 7 + j) % 256 for j in range(257)) + b"\r\n\n\r"
    i += 1
sys.stdout.buffer.write(out)' >"$root/data.bin"
site="http://127.0.0.1:$TAVELK_NGINX_PORT"
proxy="127.0.0.1:$TAVELK_PROXY_PORT"

for doc in page.html data.bin; do
  curl --http1.0 -s -o "$work/$doc.curl" "$site/$doc" || fail "curl could not fetch $doc"
  curl --http1.0 -s -x "$proxy" -o "$work/$doc.curl-proxy" "$site/$doc" || fail "curl could not fetch $doc through the proxy"
  get "$doc-stdout" "$site/$doc"
  expect_rc "$doc-stdout" 0
  expect_same "$doc to standard output" "$work/$doc-stdout.out" "$work/$doc.curl"
  get "$doc-file" -o "$(winname "$work/$doc.got")" "$site/$doc"
  expect_rc "$doc-file" 0
  expect_same "$doc with -o" "$work/$doc.got" "$work/$doc.curl"
  get "$doc-proxy" -x "$proxy" "$site/$doc"
  expect_rc "$doc-proxy" 0
  expect_same "$doc through the proxy" "$work/$doc-proxy.out" "$work/$doc.curl-proxy"
  get "$doc-proxy-file" -x "$proxy" -o "$(winname "$work/$doc.got-proxy")" "$site/$doc"
  expect_rc "$doc-proxy-file" 0
  expect_same "$doc through the proxy with -o" "$work/$doc.got-proxy" "$work/$doc.curl-proxy"
done

# -o over an existing file replaces it whole.
printf 'the old content, longer than the new one ...........................................' >"$work/old.html"
get replace -o "$(winname "$work/old.html")" "$site/page.html"
expect_rc replace 0
expect_same "-o over an existing file" "$work/old.html" "$work/page.html.curl"

# Refusals: exit 1, nothing on standard output, no file (and no fresh file
# beside it); an existing file stays as it was.
mkdir -p "$work/refused"
get missing -o "$(winname "$work/refused/missing.html")" "$site/missing.html"
expect_rc missing 1
expect_absent "404 with -o" "$work/refused/missing.html"
get missing-proxy -x "$proxy" -o "$(winname "$work/refused/missing.html")" "$site/missing.html"
expect_rc missing-proxy 1
expect_absent "404 through the proxy with -o" "$work/refused/missing.html"
get missing-stdout "$site/missing.html"
expect_rc missing-stdout 1
checks=$((checks + 1))
[ ! -s "$work/missing-stdout.out" ] && grep -q '^tavelk-get: Not Found' "$work/missing-stdout.err" \
  && pass "404 to standard output: nothing written, the reason shown" \
  || fail "404 to standard output: $(head -c 200 "$work/missing-stdout.out") / $(cat "$work/missing-stdout.err")"
cp "$work/page.html.curl" "$work/keep.html"
get keep -o "$(winname "$work/keep.html")" "$site/missing.html"
expect_rc keep 1
expect_same "404 over an existing file leaves it" "$work/keep.html" "$work/page.html.curl"
get usage --no-such-option "$site/page.html"
expect_rc usage 2

# Proxies from the environment, with a counting proxy of the test's own that
# answers every request itself. The names of environment variables do not
# depend on letter case on Windows: HTTP_PROXY is http_proxy there, and is
# taken for http URLs (on Linux it is ignored).
cat >"$work/proxy.py" <<'PY'
import http.server, sys
log = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.requestline + "\n")
        body = b"via the counting proxy"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
: >"$work/proxy.log"
timeout 600 python3 "$work/proxy.py" "$work/proxy.log" >"$work/proxy.port" &
counting_pid=$!
for _ in $(seq 1 100); do [ -s "$work/proxy.port" ] && break; sleep 0.1; done
counting="127.0.0.1:$(head -1 "$work/proxy.port")"
printf 'via the counting proxy' >"$work/via-proxy.want"
# getenv NAME VAR=VALUE... -- ARGS...: get with exactly these proxy variables.
getenv() {
  local name=$1 vars=()
  shift
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  (cd "$work" && env -u http_proxy -u HTTP_PROXY -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
     -u no_proxy -u NO_PROXY "${vars[@]}" timeout 120 "$wine" "$exe" "$@" >"$work/$name.out" 2>"$work/$name.err")
  rc=$?
}
# envcase NAME WANT(proxy|origin) VAR=VALUE... -- ARGS...
envcase() {
  local name=$1 want=$2 before after
  shift 2
  before=$(wc -l <"$work/proxy.log")
  getenv "$name" "$@" "$site/page.html"
  after=$(wc -l <"$work/proxy.log")
  expect_rc "$name" 0
  checks=$((checks + 1))
  if [ "$want" = proxy ] && cmp -s "$work/$name.out" "$work/via-proxy.want" && [ "$after" -eq $((before + 1)) ]; then
    pass "$name: through the counting proxy"
  elif [ "$want" = origin ] && cmp -s "$work/$name.out" "$work/page.html.curl" && [ "$after" -eq "$before" ]; then
    pass "$name: not through the counting proxy"
  else
    fail "$name: expected $want; proxy requests $before -> $after; got $(head -c 100 "$work/$name.out")"
  fi
}
envcase env-upper-case proxy HTTP_PROXY="$counting" -- -v
checks=$((checks + 1))
grep -q "^\* Uses proxy env variable http_proxy == '$counting'" "$work/env-upper-case.err" \
  && pass "-v names the variable: $(grep -m1 'Uses proxy env' "$work/env-upper-case.err")" \
  || fail "-v does not name the variable: $(head -c 300 "$work/env-upper-case.err")"
checks=$((checks + 1))
grep -q "^GET $site/page.html HTTP/1" "$work/proxy.log" \
  && pass "the counting proxy was asked for the whole URL" || fail "the counting proxy's log: $(cat "$work/proxy.log")"
envcase env-lower-case proxy http_proxy="http://$counting/" --
envcase env-all-proxy proxy ALL_PROXY="$counting" --
envcase env-no-proxy origin HTTP_PROXY="$counting" NO_PROXY="127.0.0.0/8" --
envcase env-x-empty origin http_proxy="$counting" -- -x ""
envcase env-x-beside origin http_proxy="$counting" -- -x "$proxy"
envcase env-noproxy-beside proxy http_proxy="$counting" no_proxy="127.0.0.1" -- --noproxy other.test
getenv env-socks http_proxy="socks5://$counting" -- "$site/page.html"
expect_rc env-socks 1
checks=$((checks + 1))
grep -q "^tavelk-get: proxy 'socks5://$counting': the scheme socks5:// is not supported" "$work/env-socks.err" \
  && pass "a socks5:// proxy is refused: $(head -1 "$work/env-socks.err")" \
  || fail "a socks5:// proxy: $(head -c 300 "$work/env-socks.err")"

# Several URLs: at once with -Z, standard output in their order, -O with
# --output-dir, a name Windows cannot take refused for its URL alone, and the
# status of the failure although the last URL succeeded.
cat "$work/data.bin.curl" "$work/page.html.curl" "$work/data.bin.curl" >"$work/many.want"
get many -Z "$site/data.bin" "$site/page.html" "$site/data.bin"
expect_rc many 0
expect_same "three documents with -Z to standard output" "$work/many.out" "$work/many.want"
mkdir -p "$work/named"
cp "$root/page.html" "$root/nul.txt"
get named -Z --remote-name-all --output-dir "$(winname "$work/named")" "$site/page.html" "$site/nul.txt" "$site/data.bin"
expect_rc named 1
expect_same "-O with --output-dir" "$work/named/page.html" "$work/page.html.curl"
expect_same "-O of a second URL" "$work/named/data.bin" "$work/data.bin.curl"
checks=$((checks + 1))
[ "$(ls -A "$work/named" | tr '\n' ' ')" = "data.bin page.html " ] && grep -q "nul.txt: -O: .*Windows device" "$work/named.err" \
  && pass "-O refuses a device name: $(head -1 "$work/named.err")" \
  || fail "-O and a device name: $(ls -A "$work/named" | tr '\n' ' ') / $(cat "$work/named.err")"

# https: a server certificate from an authority of the test's own.
pki=$work/pki
tavelk_make_pki "$pki" "Tavelk Test CA" rsa
mkdir -p "$work/tls-root"
cp "$root/page.html" "$root/data.bin" "$work/tls-root/"
cat >"$work/https.py" <<'PY'
import functools, http.server, ssl, sys
cert, key, root = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
coproc TLS { exec timeout 600 python3 "$work/https.py" "$pki/server.pem" "$pki/server.key" "$work/tls-root"; }
tls_pid=$TLS_PID
read -r -t 20 tls_port <&"${TLS[0]}" || { echo "the https server did not start"; exit 1; }
secure="https://127.0.0.1:$tls_port"
for doc in page.html data.bin; do
  curl --http1.0 -s --cacert "$pki/ca.pem" -o "$work/$doc.curl-tls" "$secure/$doc" || fail "curl could not fetch $doc over https"
  get "$doc-tls" --cacert "$(winname "$pki/ca.pem")" -o "$(winname "$work/$doc.got-tls")" "$secure/$doc"
  expect_rc "$doc-tls" 0
  expect_same "$doc over https with --cacert" "$work/$doc.got-tls" "$work/$doc.curl-tls"
done
get tls-stdout --cacert "$(winname "$pki/ca.pem")" "$secure/page.html"
expect_rc tls-stdout 0
expect_same "https to standard output" "$work/tls-stdout.out" "$work/page.html.curl-tls"
get untrusted -o "$(winname "$work/refused/untrusted.html")" "$secure/page.html"
expect_rc untrusted 1
expect_absent "an untrusted certificate with -o" "$work/refused/untrusted.html"
checks=$((checks + 1))
grep -q '^tavelk-get: .*certificate' "$work/untrusted.err" \
  && pass "the untrusted certificate is named: $(head -1 "$work/untrusted.err")" \
  || fail "the untrusted certificate's reason: $(cat "$work/untrusted.err")"

# -H: a server of the test's own hands back the request header it read, so
# that the lines arrive as the rules place them; a CR in a line is a usage
# error before any connection.
cat >"$work/echo.py" <<'PY'
import socket, sys
log = sys.argv[1]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
while True:
    conn, _ = server.accept()
    conn.settimeout(30)
    with open(log, "a") as f:
        f.write("connection\n")
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            block = conn.recv(4096)
            if not block:
                break
            data += block
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + data)
    except OSError:
        pass
    conn.close()
PY
timeout 600 python3 "$work/echo.py" "$work/echo.log" >"$work/echo.port" &
echo_pid=$!
for _ in $(seq 200); do [ -s "$work/echo.port" ] && break; sleep 0.1; done
echo_port=$(head -1 "$work/echo.port")
[ -n "$echo_port" ] || { echo "the echo server did not start"; exit 1; }
printf 'X-File: 2\r\n\r\nReferer:\nX-Empty;\r\n' >"$work/headers.txt"
get header -H "Accept: application/json" -H "user-agent:" -H "@$(winname "$work/headers.txt")" -H "Host: example.test" \
  -e http://ref/ "http://127.0.0.1:$echo_port/h"
expect_rc header 0
printf 'GET /h HTTP/1.1\r\nAccept: application/json\r\nHost: example.test\r\nX-File: 2\r\nX-Empty:\r\n\r\n' >"$work/header.want"
checks=$((checks + 1))
cmp -s "$work/header.out" "$work/header.want" && pass "-H lines as sent: $(tr -d '\r' <"$work/header.out" | tr '\n' '|')" \
  || fail "-H lines as sent: $(tr '\r\n' '^|' <"$work/header.out")"
before=$(wc -l <"$work/echo.log")
get header-cr -H "$(printf 'X-A: 1\r\nX-Injected: 1')" "http://127.0.0.1:$echo_port/h"
expect_rc header-cr 2
get header-absent -H "@$(winname "$work/absent.txt")" "http://127.0.0.1:$echo_port/h"
expect_rc header-absent 1
sleep 0.2
checks=$((checks + 1))
[ "$(wc -l <"$work/echo.log")" -eq "$before" ] && grep -q '^tavelk-get: the value of --header holds a control character' "$work/header-cr.err" \
  && pass "-H with a CR, or a file that is not there: no connection" \
  || fail "-H refusals: $(wc -l <"$work/echo.log") connections after $before / $(head -1 "$work/header-cr.err")"
kill "$echo_pid" 2>/dev/null
# Kept connections, seen from a server of the test's own that counts them:
# URLs one after another share one connection (-0: one each), -Z keeps within
# --parallel-max connections, and -v says which connection a request took.
cat >"$work/keep.py" <<'PY'
import http.server, os, sys, threading, time
root, stats_file = sys.argv[1:3]
lock = threading.Lock()
stats = {"accepted": 0, "open": 0, "max": 0, "requests": 0}
def save():
    with open(stats_file, "w") as f:
        f.write("%(accepted)d %(max)d %(requests)d\n" % stats)
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps the connection unless the request is HTTP/1.0
    def log_message(self, *a):
        pass
    def setup(self):
        super().setup()
        with lock:
            stats["accepted"] += 1
            stats["open"] += 1
            stats["max"] = max(stats["max"], stats["open"])
            save()
    def finish(self):
        super().finish()
        with lock:
            stats["open"] -= 1
            save()
    def do_GET(self):
        if self.path.startswith("/slow/"):
            time.sleep(0.1)
        with open(os.path.join(root, self.path.rsplit("/", 1)[-1]), "rb") as f:
            body = f.read()
        with lock:
            stats["requests"] += 1
            save()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
save()
print(server.server_address[1], flush=True)
server.serve_forever()
PY
keep_root=$work/keep-root
mkdir -p "$keep_root"
for i in 0 1 2 3 4 5 6 7 8 9; do
  python3 -c "import sys; sys.stdout.buffer.write((b'<doc $i>' + bytes(range(256))) * (40 + $i * 37))" >"$keep_root/d$i"
done
keep_pid=
# keep_run NAME ARGS...: a fresh counting server (URLs are written with
# KEEP_URL in them), then the program; leaves "accepted max requests" in
# $work/NAME.stats.
keep_run() {
  local name=$1
  shift
  coproc KEEP { exec timeout 300 python3 "$work/keep.py" "$keep_root" "$work/$name.stats"; }
  keep_pid=$KEEP_PID
  read -r -t 20 keep_port <&"${KEEP[0]}" || { fail "$name: the counting server did not start"; return; }
  get "$name" "${@//KEEP_URL/http://127.0.0.1:$keep_port}"
  kill "$keep_pid" 2>/dev/null
  wait "$keep_pid" 2>/dev/null
  keep_pid=
}
expect_stats() { # NAME ACCEPTED MAX REQUESTS; MAX may be "*"
  checks=$((checks + 1))
  local got
  got=$(cat "$work/$1.stats" 2>/dev/null)
  # shellcheck disable=SC2053
  if [[ "$got" == $2\ $3\ $4 ]]; then pass "$1: $got (connections, most at once, requests)"
  else fail "$1: connections, most at once, requests: '$got', expected '$2 $3 $4'"; fi
}
cat "$keep_root/d0" "$keep_root/d1" "$keep_root/d2" >"$work/three.want"
keep_run kept -v KEEP_URL/d0 KEEP_URL/d1 KEEP_URL/d2
expect_rc kept 0
expect_same "three documents over one kept connection" "$work/kept.out" "$work/three.want"
expect_stats kept 1 1 3
checks=$((checks + 1))
[ "$(grep -c '^\* Connected to 127\.0\.0\.1 (127\.0\.0\.1) port ' "$work/kept.err")" = 1 ] \
  && [ "$(grep -c '^\* Re-using existing connection with host 127\.0\.0\.1' "$work/kept.err")" = 2 ] \
  && [ "$(grep -c '^> GET /d[0-2] HTTP/1\.1' "$work/kept.err")" = 3 ] \
  && pass "-v: one new connection, then the kept one twice, HTTP/1.1" \
  || fail "-v of kept connections: $(grep -E '^(\* Connected to|\* Re-using|> GET)' "$work/kept.err" | tr '\r\n' '  ')"
keep_run http10 -v -0 KEEP_URL/d0 KEEP_URL/d1 KEEP_URL/d2
expect_rc http10 0
expect_same "three documents with -0" "$work/http10.out" "$work/three.want"
# A closed connection may still count while the next one opens: only the
# number of connections tells here.
expect_stats http10 3 "*" 3
checks=$((checks + 1))
[ "$(grep -c '^\* Connected to 127\.0\.0\.1 (127\.0\.0\.1) port ' "$work/http10.err")" = 3 ] \
  && ! grep -q 'Re-using' "$work/http10.err" && [ "$(grep -c '^> GET /d[0-2] HTTP/1\.0' "$work/http10.err")" = 3 ] \
  && pass "-v with -0: a new connection for each request, HTTP/1.0" \
  || fail "-v with -0: $(grep -E '^(\* Connected to|\* Re-using|> GET)' "$work/http10.err" | tr '\r\n' '  ')"
: >"$work/ten.want"
ten=()
for i in 0 1 2 3 4 5 6 7 8 9; do
  cat "$keep_root/d$i" >>"$work/ten.want"
  ten+=("KEEP_URL/slow/d$i")
done
keep_run parallel -Z --parallel-max 2 "${ten[@]}"
expect_rc parallel 0
expect_same "ten documents with -Z over two kept connections" "$work/parallel.out" "$work/ten.want"
expect_stats parallel 2 2 10

echo "$checks checks, $failures failed"
[ "$failures" -eq 0 ]
