#!/usr/bin/env bash
# Builds and runs every test inside a private session bus and a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
scripts/build.sh
exec scripts/run-tests.sh "$BUILD_DIR" "$@"
