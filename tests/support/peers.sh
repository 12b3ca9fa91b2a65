# Real peers for whole-program tests written as scripts: nginx and tinyproxy
# on 127.0.0.1, each in a private folder on a free port. Source it:
#
#   . tests/support/peers.sh
#   tavelk_peers_trap                  # stop them on exit, Ctrl-C or TERM
#   tavelk_start_nginx                 # TAVELK_NGINX_PORT, TAVELK_NGINX_ROOT (fill it), TAVELK_NGINX_PID
#   tavelk_start_tinyproxy             # TAVELK_PROXY_PORT, TAVELK_PROXY_PID
#   tavelk_start_nginx_at DIR PORT [RATE]   # fixed port, documents in DIR/www
#   tavelk_start_tinyproxy_at DIR PORT      # fixed port, log DIR/tinyproxy.log
#   printf 'hi' > "$TAVELK_NGINX_ROOT/hi.html"
#   curl -x "127.0.0.1:$TAVELK_PROXY_PORT" "http://127.0.0.1:$TAVELK_NGINX_PORT/hi.html"
#   tavelk_peers_stop                  # also safe to call twice
#   tavelk_listens PID PORT            # whether PID holds a listening socket on PORT
#   tavelk_make_pki DIR NAME           # DIR/ca.pem, DIR/server.pem and .key for 127.0.0.1
#
# nginx serves the same fixed paths as the C++ fixture TNginx: /empty (zero
# bytes), /redirect/301/<path>, /redirect/302/<path> (absolute locations),
# /redirect/relative/<path> (Location: /<path>), /redirect/loop, and a 404 for
# anything missing. tinyproxy takes clients from 127.0.0.1 only and forwards
# only to 127.0.0.1, localhost and ::1.
#
# A port is picked at random and taken only when the server itself is seen
# listening on it (from /proc); a port somebody else holds means another try.

_TAVELK_PEER_PIDS=()
_TAVELK_PEER_DIRS=()

# Whether process $1 holds a listening TCP socket on port $2.
tavelk_listens() {
  local pid=$1 hex inode
  hex=$(printf ':%04X' "$2")
  for inode in $(awk -v p="$hex" '$4 == "0A" && substr($2, length($2) - 4) == p { print $10 }' \
                   /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "socket:\[$inode\]"; then
      return 0
    fi
  done
  return 1
}

# Ends process $1: TERM, up to 5 s, then KILL for it and its children.
_tavelk_end() {
  local pid=$1 i child
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      kill -KILL "$child" 2>/dev/null || true
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# Usage: _tavelk_launch NAME DIR PORT WRITER COMMAND...
# PORT 0 picks a free port (up to 10 tries); any other port is the only one
# tried. WRITER DIR PORT writes the configuration for a port; COMMAND runs the
# server in the background of this shell (not a subshell, so that it stays our
# child). Sets _TAVELK_PID and _TAVELK_PORT once the server listens.
_tavelk_launch() {
  local name=$1 dir=$2 fixed=$3 writer=$4 attempt attempts=10 port pid i
  shift 4
  [ "$fixed" -eq 0 ] || attempts=1
  for attempt in $(seq 1 "$attempts"); do
    # Below Linux's ephemeral range, so client sockets rarely hold it.
    port=$((20000 + RANDOM % 12000))
    [ "$fixed" -eq 0 ] || port=$fixed
    "$writer" "$dir" "$port"
    : > "$dir/$name.out"
    "$@" > "$dir/$name.out" 2>&1 < /dev/null &
    pid=$!
    # Known from the start, so that a trap during the wait stops it too.
    _TAVELK_PEER_PIDS+=("$pid")
    for i in $(seq 1 300); do
      if tavelk_listens "$pid" "$port"; then
        _TAVELK_PID=$pid
        _TAVELK_PORT=$port
        return 0
      fi
      if ! kill -0 "$pid" 2>/dev/null || grep -qs "Address already in use" "$dir"/*.out "$dir"/*.log; then
        break
      fi
      sleep 0.05
    done
    _tavelk_end "$pid"
  done
  echo "$name could not be started; its output:" >&2
  cat "$dir"/*.out "$dir"/*.log >&2 2>/dev/null || true
  return 1
}

# With _TAVELK_NGINX_RATE set (nginx's limit_rate: 4k is 4096 bytes a second),
# documents go out no faster, for a download that takes its time.
_tavelk_nginx_conf() {
  local dir=$1 port=$2 user="" limit=""
  [ -z "${_TAVELK_NGINX_RATE:-}" ] || limit="location / { limit_rate $_TAVELK_NGINX_RATE; }"
  # As root, workers would become "nobody", who cannot enter the private folder.
  if [ "$(id -u)" -eq 0 ]; then user="user root root;"; fi
  : > "$dir/error.log"
  cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
$user
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp/client_body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  types { text/html html htm; text/plain txt; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    server_name localhost;
    root $dir/www;
    location ~ ^/redirect/301/(.*)\$ { return 301 http://127.0.0.1:$port/\$1; }
    location ~ ^/redirect/302/(.*)\$ { return 302 http://127.0.0.1:$port/\$1; }
    location ~ ^/redirect/relative/(.*)\$ { absolute_redirect off; return 302 /\$1; }
    location = /redirect/loop { absolute_redirect off; return 302 /redirect/loop; }
    $limit
  }
}
CONF
}

_tavelk_tinyproxy_conf() {
  local dir=$1 port=$2
  : > "$dir/tinyproxy.log"
  cat > "$dir/tinyproxy.conf" <<CONF
Port $port
Listen 127.0.0.1
Bind 127.0.0.1
Allow 127.0.0.1
Timeout 30
MaxClients 32
LogLevel Info
LogFile "$dir/tinyproxy.log"
PidFile "$dir/tinyproxy.pid"
Filter "$dir/filter"
FilterType ere
FilterDefaultDeny Yes
CONF
}

_tavelk_program() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/sbin/$1" ] && echo "/usr/sbin/$1"; } || {
    echo "$1 is not installed" >&2
    return 1
  }
}

# Usage: _tavelk_nginx_in DIR PORT; sets _TAVELK_PID and _TAVELK_PORT.
_tavelk_nginx_in() {
  local dir=$1 port=$2 nginx
  nginx=$(_tavelk_program nginx) || return 1
  mkdir -p "$dir/www" "$dir/tmp"
  : > "$dir/www/empty"
  _tavelk_launch nginx "$dir" "$port" _tavelk_nginx_conf \
    "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' || return 1
  echo "nginx: 127.0.0.1:$_TAVELK_PORT serving $dir/www"
}

# Usage: _tavelk_tinyproxy_in DIR PORT; sets _TAVELK_PID and _TAVELK_PORT.
_tavelk_tinyproxy_in() {
  local dir=$1 port=$2 tinyproxy
  tinyproxy=$(_tavelk_program tinyproxy) || return 1
  mkdir -p "$dir"
  printf '%s\n' '^127\.0\.0\.1$' '^localhost$' '^::1$' '^\[::1\]$' > "$dir/filter"
  _tavelk_launch tinyproxy "$dir" "$port" _tavelk_tinyproxy_conf "$tinyproxy" -d -c "$dir/tinyproxy.conf" || return 1
  echo "tinyproxy: 127.0.0.1:$_TAVELK_PORT"
}

tavelk_start_nginx() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-nginx-XXXXXX")
  _TAVELK_PEER_DIRS+=("$dir")
  _tavelk_nginx_in "$dir" 0 || return 1
  TAVELK_NGINX_PID=$_TAVELK_PID
  TAVELK_NGINX_PORT=$_TAVELK_PORT
  TAVELK_NGINX_ROOT=$dir/www
}

tavelk_start_tinyproxy() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-tinyproxy-XXXXXX")
  _TAVELK_PEER_DIRS+=("$dir")
  _tavelk_tinyproxy_in "$dir" 0 || return 1
  TAVELK_PROXY_PID=$_TAVELK_PID
  TAVELK_PROXY_PORT=$_TAVELK_PORT
}

# In a network of the test's own, where fixed ports are free: a server in
# DIR (kept; documents under DIR/www) on PORT, sending at most RATE bytes a
# second when RATE is given. Stopped with the others; the TAVELK_ variables
# keep naming the servers started on free ports.
tavelk_start_nginx_at() {
  local _TAVELK_NGINX_RATE=${3:-}
  _tavelk_nginx_in "$1" "$2"
}

tavelk_start_tinyproxy_at() {
  _tavelk_tinyproxy_in "$1" "$2"
}

# tavelk_make_pki DIR NAME [KEYS]: a certificate authority of the test's own
# (DIR/ca.pem, named NAME) and a server certificate it signs for 127.0.0.1
# and localhost (DIR/server.pem, DIR/server.key). Valid for two days. KEYS is
# "ec" (P-256, the default) or "rsa" (2048 bits): the tests under wine take
# RSA, since wine's certificate checks misread an ECDSA signature whose r or s
# is shorter than 32 bytes (about one signature in a hundred).
tavelk_make_pki() {
  local dir=$1 name=$2 keys=()
  case ${3:-ec} in
    ec) keys=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
    rsa) keys=(-newkey rsa:2048) ;;
    *) echo "tavelk_make_pki: no key type $3" >&2; return 1 ;;
  esac
  mkdir -p "$dir"
  openssl req -x509 "${keys[@]}" -nodes -days 2 -subj "/CN=$name" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req "${keys[@]}" -nodes -subj "/CN=127.0.0.1" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$dir/ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/ext" -out "$dir/server.pem" 2>/dev/null
}

tavelk_peers_stop() {
  local pid dir
  for pid in "${_TAVELK_PEER_PIDS[@]}"; do
    _tavelk_end "$pid"
  done
  for dir in "${_TAVELK_PEER_DIRS[@]}"; do
    rm -rf "$dir"
  done
  _TAVELK_PEER_PIDS=()
  _TAVELK_PEER_DIRS=()
}

tavelk_peers_trap() {
  trap 'tavelk_peers_stop' EXIT
  trap 'tavelk_peers_stop; trap - EXIT; exit 130' INT
  trap 'tavelk_peers_stop; trap - EXIT; exit 143' TERM
}
