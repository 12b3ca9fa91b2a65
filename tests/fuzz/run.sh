#!/bin/bash
# Builds the libFuzzer targets with clang, address and undefined-behaviour
# sanitizers and leak detection, in a build folder of their own (build-fuzz),
# and runs each for a bounded time. A crash, a leak or undefined behaviour
# ends the run with a failure and leaves the input that caused it in
# build-fuzz/fuzz-artifacts/.
#
#   tests/fuzz/run.sh            # 30 seconds per target
#   TAVELK_FUZZ_SECONDS=300 tests/fuzz/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${TAVELK_FUZZ_BUILD:-$root/build-fuzz}
seconds=${TAVELK_FUZZ_SECONDS:-30}
jobs=${TAVELK_FUZZ_JOBS:-2}

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTAVELK_FUZZ=ON -DTAVELK_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
ninja -C "$build" -j"$jobs" fuzz_receive_path fuzz_component_receive fuzz_split_url

artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run() {
    local target=$1 seeds=$2
    shift 2
    mkdir -p "$work/$target"
    echo "== $target: ${seconds}s"
    # New inputs go to the scratch corpus; the seeds in the tree stay as they are.
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/$target-" -print_final_stats=1 "$@" \
        "$work/$target" "$root/tests/fuzz/corpus/$seeds"
}

run fuzz_receive_path receive_path -dict="$root/tests/fuzz/dictionary.txt" -max_len=65536
run fuzz_component_receive receive_path -dict="$root/tests/fuzz/dictionary.txt" -max_len=65536
run fuzz_split_url split_url -max_len=4096
echo "fuzz: no crash, leak or undefined behaviour"
