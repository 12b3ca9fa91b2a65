#!/usr/bin/env bash
# TLS of the Windows socket against servers of the test's own on 127.0.0.1:
# certificates made for the run (a test authority, another one nobody
# trusts, a self-signed one, one for another host, an expired one, one that
# also names a host of digits and dots only), served by tls_peer.py, a server
# of TLS 1.1 at most, one that answers with the name the client sent (SNI),
# and one that answers whether the client resumed a session; then
# test_win_tls.exe under wine against them.
# Usage: test_win_tls.sh WINE TEST_EXE
set -euo pipefail
wine=$1 exe=$2
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/tavelk-wintls.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# RSA keys: wine's certificate checks misread an ECDSA signature whose r or s
# is shorter than 32 bytes (about one signature in a hundred), and would then
# refuse a good certificate now and then.
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
authority() { # NAME PREFIX
  key "$dir/$2.key"
  openssl req -x509 -new -key "$dir/$2.key" -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out "$dir/$2.pem" 2>/dev/null
}
authority "Tavelk Test CA" ca
authority "Nobody's CA" other
key "$dir/server.key"
openssl req -new -key "$dir/server.key" -subj "/CN=localhost" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/good.ext"
printf 'subjectAltName=DNS:other.test\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/wrong.ext"
# A name of digits and dots only, beside the good one's names.
printf 'subjectAltName=DNS:localhost,DNS:127.0.0.1.1,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/digits.ext"
sign() { # CA OUT EXT [openssl ca dates]
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/$1.pem" -CAkey "$dir/$1.key" -CAcreateserial -days 2 \
    -extfile "$dir/$3" -out "$dir/$2.pem" 2>/dev/null
}
sign ca good good.ext
openssl req -x509 -key "$dir/server.key" -days 2 -subj "/CN=localhost" \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -out "$dir/selfsigned.pem" 2>/dev/null
sign other untrusted good.ext
sign ca wrong wrong.ext
sign ca digits digits.ext
# Expired: openssl ca takes explicit dates.
touch "$dir/index.txt"
echo 1000 >"$dir/serial"
cat >"$dir/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
CNF
openssl ca -batch -config "$dir/ca.cnf" -cert "$dir/ca.pem" -keyfile "$dir/ca.key" -in "$dir/server.csr" \
  -startdate 20200101000000Z -enddate 20200102000000Z -extfile "$dir/good.ext" -out "$dir/expired.pem" 2>/dev/null

ports=""
start() { # NAME CERT MODE [VERSIONS]
  python3 "$here/tls_peer.py" "$dir/$2.pem" "$dir/server.key" "$3" ${4:-} >"$dir/$1.port" &
  pids+=($!)
  for _ in $(seq 1 100); do
    [ -s "$dir/$1.port" ] && break
    sleep 0.05
  done
  ports="$ports $1=$(cat "$dir/$1.port")"
}
start good good close
start cut good cut
start untrusted untrusted close
start selfsigned selfsigned close
start wrong wrong close
start expired expired close
start old good close old
start sni digits sni
start reuse good reuse

# The test reads the authority through a Windows path (wine's Z: drive is /).
export TAVELK_TLS_CA="Z:${dir//\//\\}\\ca.pem"
export TAVELK_TLS_PORTS="$ports"
timeout 120 "$wine" "$exe"
