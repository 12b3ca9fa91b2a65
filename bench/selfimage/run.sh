#!/usr/bin/env bash
# Benchmark of the self-image store, peers measured in the same run:
#  - a commit of a 1 MB and of a 100 MB image, from the commit call to the
#    restarted program's hand-off done (the probe program's log), beside the
#    floor: copying the same file twice with cp, each copy flushed with sync;
#  - ReadBlock on a 100 MB image beside reading the file into memory.
# Usage: bash bench/selfimage/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
probe="$build/tests/selfimage/selfimage_probe"
reader="$build/bench/selfimage/bench_readblock"
[ -x "$probe" ] && [ -x "$reader" ] || { echo "build first: cmake --build $build" >&2; exit 1; }

base=$(mktemp -d "${TMPDIR:-/tmp}/tavelk-bench-XXXXXX")
trap 'rm -rf "$base"' EXIT
work="$base/work dir"
mkdir -p "$work"

now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One commit of an image of about $1 bytes; prints the milliseconds from the
# commit call to the restarted program's hand-off done.
commit_once() {
  rm -f "$work/probe.log"
  head -c "$1" /dev/urandom > "$work/probe-commit"
  (cd "$work" && "./my probe" > /dev/null)
  # The temporary copy and the restarted program run detached: wait for the
  # restarted program's exit record, 60 s at most.
  for _ in $(seq 6000); do
    grep -q "^exit .* deltemp " "$work/probe.log" 2>/dev/null && break
    sleep 0.01
  done
  awk '$1=="commit" {c=$3} $1=="handoff-done" && $4=="deltemp" {d=$3} END {printf "%.1f\n", (d-c)/1e6}' "$work/probe.log"
}

floor_once() {
  local t0 t1
  # cp onto the copies of the run before, as the commit replaces files
  t0=$(now)
  cp "$work/my probe" "$base/a" && sync "$base/a"
  cp "$base/a" "$base/b" && sync "$base/b"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", (b - a) / 1e6}'
}

echo "== commit: from the commit call to the restarted program's hand-off done =="
printf "%-8s %12s %12s %8s\n" image commit_ms floor_ms ratio
for size in 1000000 100000000; do
  reps=$([ "$size" -gt 10000000 ] && echo 5 || echo 9)
  cp "$probe" "$work/my probe"
  commit_once "$size" > /dev/null # warm-up; the image now holds the block
  # Alternate the two, so that a change of the machine's load hits both.
  : > "$base/c"; : > "$base/f"
  for _ in $(seq "$reps"); do
    commit_once "$size" >> "$base/c"
    floor_once >> "$base/f"
  done
  c=$(median < "$base/c")
  f=$(median < "$base/f")
  printf "%-8s %12s %12s %8s\n" "$((size / 1000000))MB" "$c" "$f" "$(awk -v c="$c" -v f="$f" 'BEGIN {printf "%.2f", c / f}')"
done

echo "== ReadBlock on a 100 MB image, beside reading the file into memory =="
"$reader" prepare 100000000 "$base/reader"
"$base/reader" measure 9
