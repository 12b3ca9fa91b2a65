# A private network for the whole-program Fetch tests and the screenshots of a
# Fetch: the script runs again inside network, mount and process namespaces of
# its own, where
#  - the only network is a loopback of its own: nothing the program sends, a
#    name lookup included, can leave the machine, and fixed ports (80 among
#    them) are free for the test's servers;
#  - names are looked up in a hosts file of its own with "localhost" only, and
#    the system resolver is told to use files only (and, should anything still
#    ask a name server, one on this closed loopback): an unknown name fails at
#    once, without any query;
#  - /tmp is its own (X display numbers and their lock files included), with
#    the source tree, the build and the program bound back in where they lie
#    under /tmp;
#  - every process the script starts ends with it (it is the namespace's first
#    process), so nothing is left running whatever way the script ends.
# Source it; then:
#
#   private_net_enter "$0" "$@"     # returns inside the namespaces
#
# and start servers on fixed ports with tests/support/peers.sh
# (tavelk_start_nginx_at, tavelk_start_tinyproxy_at).
#
# Exits with 77 (a skipped test for CTest) when the namespaces cannot be made.

private_net_enter() {
  local script=$1
  shift
  if [ "${TAVELK_PRIVATE_NET:-}" != 1 ]; then
    local ns=(unshare --net --mount --pid --fork --kill-child --mount-proc)
    [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user "${ns[@]:1}")
    if ! "${ns[@]}" true 2>/dev/null; then
      echo "SKIP: no private network namespace can be made here (unshare was refused)"
      exit 77
    fi
    TAVELK_PRIVATE_NET=1 exec "${ns[@]}" bash "$script" "$@"
  fi
  ip link set lo up
  # A /tmp of its own: X servers pick their display by the lock files there,
  # and in a process namespace of its own the outside's locks would look stale.
  # The source tree, the build and the program may themselves lie under /tmp
  # (a clone made there): keep the outer /tmp reachable and bind those folders
  # back at their own paths, so that nothing the script needs disappears.
  local keep=() p top
  for p in "$(dirname "$script")/../.." "$@"; do
    [ -e "$p" ] || continue
    p=$(realpath "$p")
    case "$p" in
      /tmp/*) top=${p#/tmp/}; keep+=("${top%%/*}") ;;
    esac
  done
  local outer
  outer=$(mktemp -d /run/tavelk-outer-tmp-XXXXXX 2>/dev/null || mktemp -d /dev/shm/tavelk-outer-tmp-XXXXXX)
  mount --bind /tmp "$outer"
  mount -t tmpfs -o mode=1777 tavelk-tmp /tmp
  for top in "${keep[@]}"; do
    [ -e "/tmp/$top" ] && continue
    if [ -d "$outer/$top" ]; then mkdir "/tmp/$top"; else : >"/tmp/$top"; fi
    mount --bind "$outer/$top" "/tmp/$top"
  done
  export TMPDIR=/tmp
  local etc
  etc=$(mktemp -d /tmp/tavelk-etc-XXXXXX)
  printf '127.0.0.1 localhost\n::1 localhost\n' >"$etc/hosts"
  { grep -v '^hosts:' /etc/nsswitch.conf 2>/dev/null || true; echo 'hosts: files'; } >"$etc/nsswitch.conf"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$etc/resolv.conf"
  local f
  for f in hosts nsswitch.conf resolv.conf; do
    mount --bind "$etc/$f" "/etc/$f"
  done
  # Only loopback, and a lookup of an unknown name is answered from files.
  [ "$(ip -o link show | awk -F': ' '{ print $2 }')" = lo ] || { echo "the private network has more than loopback" >&2; exit 1; }
  if getent hosts nosuch.invalid >/dev/null; then echo "an unknown name was found" >&2; exit 1; fi
}
