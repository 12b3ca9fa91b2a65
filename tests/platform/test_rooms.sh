#!/usr/bin/env bash
# The rooms of platform/ stand on each other in one order: base at the
# bottom, loop and os on base, net on base and loop. A room that includes a
# header of a room above it (or beside it) fails here, with the line.
# Usage: test_rooms.sh SOURCE_DIR
set -euo pipefail
platform=$(realpath "$1")/platform

declare -A may_use=(
  [base]="base"
  [loop]="base loop"
  [os]="base os"
  [net]="base loop net"
)

# The room of each of platform's headers, by the name it is included with:
# its bare name, or with its system's folder ("posix/Loop.h").
declare -A room_of=()
while IFS= read -r header; do
  rel=${header#"$platform/"}
  room=${rel%%/*}
  inner=${rel#*/}
  room_of[$(basename "$header")]=$room
  case $inner in
    posix/* | win/* | bsd/* | detail/*) room_of[$inner]=$room ;;
  esac
done < <(find "$platform" -name '*.h')

failures=0
checked=0
while IFS= read -r file; do
  rel=${file#"$platform/"}
  room=${rel%%/*}
  [ -n "${may_use[$room]:-}" ] || { echo "FAIL: $rel lies in no room"; failures=$((failures + 1)); continue; }
  while IFS= read -r line; do
    name=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${line#*:}")
    [ -n "$name" ] || continue
    target=${room_of[$name]:-}
    [ -n "$target" ] || continue # a header of the system or of another library
    checked=$((checked + 1))
    if [[ " ${may_use[$room]} " != *" $target "* ]]; then
      echo "FAIL: $rel:${line%%:*} (room $room) includes \"$name\" of room $target"
      failures=$((failures + 1))
    fi
  done < <(grep -n '#[[:space:]]*include' "$file" || true)
done < <(find "$platform" -mindepth 2 \( -name '*.h' -o -name '*.cpp' \))

[ "$checked" -gt 50 ] || { echo "FAIL: only $checked includes of platform's own headers found: the walk is broken"; exit 1; }
echo "$checked includes between platform's headers checked, $failures out of order"
[ "$failures" = 0 ]
