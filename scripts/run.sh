#!/usr/bin/env bash
# Builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
if [ ! -x "${BUILD_DIR:-build}/zelto" ]; then
  echo "The desktop client itself is not built yet; only the library and its tests exist." >&2
  exit 1
fi
exec "${BUILD_DIR:-build}/zelto" "$@"
