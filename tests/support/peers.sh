# Real peers for whole-program tests written as scripts: nginx and tinyproxy
# on 127.0.0.1, each in a private folder on a free port. Source it:
#
#   . tests/support/peers.sh
#   tavelk_peers_trap                  # stop them on exit, Ctrl-C or TERM
#   tavelk_start_nginx                 # TAVELK_NGINX_PORT, TAVELK_NGINX_ROOT (fill it), TAVELK_NGINX_PID
#   tavelk_start_tinyproxy             # TAVELK_PROXY_PORT, TAVELK_PROXY_PID
#   printf 'hi' > "$TAVELK_NGINX_ROOT/hi.html"
#   curl -x "127.0.0.1:$TAVELK_PROXY_PORT" "http://127.0.0.1:$TAVELK_NGINX_PORT/hi.html"
#   tavelk_peers_stop                  # also safe to call twice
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
_tavelk_listens() {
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

# Usage: _tavelk_launch NAME DIR WRITER COMMAND...
# WRITER DIR PORT writes the configuration for a port; COMMAND runs the server
# in the background of this shell (not a subshell, so that it stays our child).
# Sets _TAVELK_PID and _TAVELK_PORT once the server listens.
_tavelk_launch() {
  local name=$1 dir=$2 writer=$3 attempt port pid i
  shift 3
  for attempt in $(seq 1 10); do
    # Below Linux's ephemeral range, so client sockets rarely hold it.
    port=$((20000 + RANDOM % 12000))
    "$writer" "$dir" "$port"
    : > "$dir/$name.out"
    "$@" > "$dir/$name.out" 2>&1 < /dev/null &
    pid=$!
    # Known from the start, so that a trap during the wait stops it too.
    _TAVELK_PEER_PIDS+=("$pid")
    for i in $(seq 1 300); do
      if _tavelk_listens "$pid" "$port"; then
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

_tavelk_nginx_conf() {
  local dir=$1 port=$2 user=""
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

tavelk_start_nginx() {
  local dir nginx
  nginx=$(_tavelk_program nginx) || return 1
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-nginx-XXXXXX")
  _TAVELK_PEER_DIRS+=("$dir")
  mkdir -p "$dir/www" "$dir/tmp"
  : > "$dir/www/empty"
  _tavelk_launch nginx "$dir" _tavelk_nginx_conf \
    "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' || return 1
  TAVELK_NGINX_PID=$_TAVELK_PID
  TAVELK_NGINX_PORT=$_TAVELK_PORT
  TAVELK_NGINX_ROOT=$dir/www
  echo "nginx: 127.0.0.1:$TAVELK_NGINX_PORT serving $TAVELK_NGINX_ROOT"
}

tavelk_start_tinyproxy() {
  local dir tinyproxy
  tinyproxy=$(_tavelk_program tinyproxy) || return 1
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-tinyproxy-XXXXXX")
  _TAVELK_PEER_DIRS+=("$dir")
  printf '%s\n' '^127\.0\.0\.1$' '^localhost$' '^::1$' '^\[::1\]$' > "$dir/filter"
  _tavelk_launch tinyproxy "$dir" _tavelk_tinyproxy_conf "$tinyproxy" -d -c "$dir/tinyproxy.conf" || return 1
  TAVELK_PROXY_PID=$_TAVELK_PID
  TAVELK_PROXY_PORT=$_TAVELK_PORT
  echo "tinyproxy: 127.0.0.1:$TAVELK_PROXY_PORT"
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
