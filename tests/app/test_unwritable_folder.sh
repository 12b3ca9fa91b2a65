#!/usr/bin/env bash
# Runs test_unwritable_folder from a copy in a folder its user cannot write:
# made read-only by its mode for an ordinary user, and for root (whom modes
# do not stop) bound read-only in a mount namespace of the test's own.
# Exits with 77 (skipped) when root cannot make such a namespace.
# Usage: test_unwritable_folder.sh path/to/test_unwritable_folder
set -euo pipefail

test_program=$(realpath "$1")
dir=$(mktemp -d)
trap 'chmod -R u+w "$dir"; rm -rf "$dir"' EXIT
cp "$test_program" "$dir/"
run="$dir/$(basename "$test_program")"

if [ "$(id -u)" != 0 ]; then
  chmod a-w "$dir"
  "$run"
  exit
fi
for ns in "unshare --mount" "unshare --map-root-user --mount"; do
  if $ns true 2>/dev/null; then
    $ns bash -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"' _ "$dir" "$run"
    exit
  fi
done
echo "SKIP: root cannot make a read-only folder here (unshare was refused)"
exit 77
