#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR) with every core: the program, the tests and
# the benchmarks (their packages: scripts/install-deps.sh --tests).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DZELTO_BUILD_TESTS=ON -DZELTO_BUILD_BENCH=ON \
  "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
