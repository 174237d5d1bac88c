#!/usr/bin/env bash
# Runs the tests of one build tree inside a private session bus and a virtual X display.
#   scripts/run-tests.sh <build dir> [ctest arguments]
# XVFB_FIRST is the first display number tried, so that trees tested at once do not race
# for the same free display. TEST_TIMEOUT is the seconds after which ctest ends a test that hangs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"
shift
exec dbus-run-session -- xvfb-run -a -n "${XVFB_FIRST:-99}" -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout "${TEST_TIMEOUT:-300}" "$@"
