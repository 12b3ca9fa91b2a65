#!/usr/bin/env bash
# Builds the program and starts it: bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
tavelk_install_deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target tavelk
exec ./build/tavelk "$@"
