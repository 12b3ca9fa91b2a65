# Checks of the two example programs (examples/), shared by the Linux test
# (test_library.sh) and the Windows one (test_win_dist.sh, under wine).
# Source tests/app/xsession.sh (fail, wait_until, block) and
# tests/support/peers.sh first, then this; RUN names the command that runs a
# program of the examples' system ("" on Linux, the wine loader for Windows).

# dist_example_servers DIR: two nginx on loopback, one at full speed and one
# that sends 4096 bytes a second; sets fast_url and slow_url, with the
# documents fast.html (1234 bytes), big.bin (70000 bytes) and slow.bin
# (8192 bytes, two seconds from the slow server) under them.
dist_example_servers() {
  local dir=$1
  tavelk_start_nginx >/dev/null
  fast_url="http://127.0.0.1:$TAVELK_NGINX_PORT"
  { yes '<p>A page fetched beside others.</p>' || true; } | head -c 1234 >"$TAVELK_NGINX_ROOT/fast.html"
  head -c 70000 /dev/urandom >"$TAVELK_NGINX_ROOT/big.bin"
  tavelk_start_nginx_at "$dir/slow-peer" 0 4k >/dev/null
  slow_url="http://127.0.0.1:$_TAVELK_PORT" # the port peers.sh found for it
  head -c 8192 /dev/urandom >"$dir/slow-peer/www/slow.bin"
}

# dist_check_fetch_many NAME EXE: the slow document, the page, the binary
# and a missing page, fetched at once: each URL's line shows its status and
# size, the fast ones end before the slow one that was started first (they
# ran side by side on one loop), and the exit status is 1 for the 404.
dist_check_fetch_many() {
  local name=$1 exe=$2 out status=0
  out=$(timeout 60 $RUN "$exe" "$slow_url/slow.bin" "$fast_url/fast.html" "$fast_url/big.bin" "$fast_url/missing.html" \
          2>&1 | tr -d '\r') || status=$?
  echo "$out" | sed "s/^/  $name: /"
  [ "$status" = 1 ] || fail "$name: exit status $status, expected 1 (one request failed)"
  [ "$(wc -l <<<"$out")" = 4 ] || fail "$name: not one line per URL"
  grep -qxF "$slow_url/slow.bin: 200 OK, 8192 bytes" <<<"$out" || fail "$name: the slow document's line is wrong"
  grep -qxF "$fast_url/fast.html: 200 OK, 1234 bytes" <<<"$out" || fail "$name: the page's line is wrong"
  grep -qxF "$fast_url/big.bin: 200 OK, 70000 bytes" <<<"$out" || fail "$name: the binary document's line is wrong"
  grep -qE "^$fast_url/missing.html: 404 Not Found, [0-9]+ bytes\$" <<<"$out" || fail "$name: the missing page's line is wrong"
  [ "$(tail -n1 <<<"$out")" = "$slow_url/slow.bin: 200 OK, 8192 bytes" ] \
    || fail "$name: the slow document did not end last: the requests did not run side by side"
}

# dist_check_count_starts NAME EXE DIR: a copy of the program in DIR (made
# here), started three times: each start tells how often it was started
# before and commits the next count; the copy's file then ends with the one
# block COUNT, and the temporary copy is gone.
dist_check_count_starts() {
  local name=$1 exe=$2 dir=$3 copy i out
  mkdir "$dir"
  copy="$dir/$(basename "$exe")"
  cp "$exe" "$copy"
  for i in 0 1 2; do
    # From another folder: the program finds its own file, not the current
    # one. The runs it starts for the commit write to the same output.
    (cd / && exec timeout 60 $RUN "$copy" >"$dir.out" 2>&1 </dev/null) || fail "$name: start $((i + 1)) failed: $(cat "$dir.out")"
    _committed() {
      [ ! -e "$dir/temp0a0.exe" ] && [ "$(tail -c 40 "$copy" | grep -ao 'SO!#COUNT[0-9]*EO!#COUNT$')" = "$(block COUNT "$1")" ]
    }
    wait_until 60 _committed $((i + 1)) || fail "$name: start $((i + 1)) did not leave the count $((i + 1)) in the file"
    out=$(head -n1 "$dir.out" | tr -d '\r')
    echo "  $name: $out"
    [ "$out" = "Started $i times before; storing $((i + 1))" ] || fail "$name: start $((i + 1)) said \"$out\""
  done
  [ "$(grep -ac 'SO!#COUNT' "$copy")" = 1 ] || fail "$name: the file holds more than one COUNT block"
  # The restarted run (started with "deltemp") is the last to go.
  _alone() { [ -z "$(ls -A "$dir" | grep -vxF "$(basename "$copy")")" ]; }
  wait_until 30 _alone || fail "$name: left beside the program: $(ls -A "$dir" | tr '\n' ' ')"
}
