#!/usr/bin/env bash
# Builds the client (the program only, not the tests) and starts it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
# A new tree leaves the tests and benchmarks out: their packages come only with
# `scripts/install-deps.sh --tests`. A tree already set up keeps its choice.
options=()
[ -f "$BUILD_DIR/CMakeCache.txt" ] || options=(-DZELTO_BUILD_TESTS=OFF -DZELTO_BUILD_BENCH=OFF)
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${options[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target zelto
exec "$BUILD_DIR/zelto" "$@"
