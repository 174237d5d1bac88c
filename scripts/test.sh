#!/usr/bin/env bash
# Builds and runs every test inside a private session bus and a virtual X display.
#   scripts/test.sh              everything, as CI runs it: the normal build's tests, the tests
#                                under ASan and UBSan, the gateway, replay and service tests
#                                under TSan (scripts/sanitize.sh), and every fuzz target for
#                                30 s, a minute in all on 8 cores (scripts/fuzz.sh)
#   scripts/test.sh -R Config    the normal build's tests only, with these ctest arguments
# The trees build one after the other, each with every core; the tests of a tree run while the
# next tree builds. ZELTO_CHECKS=tests runs only the normal build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
scripts/build.sh
if [ $# -gt 0 ] || [ "${ZELTO_CHECKS:-all}" = tests ]; then
  exec scripts/run-tests.sh "$BUILD_DIR" "$@"
fi

logs="$BUILD_DIR/checks"
rm -rf "$logs"
mkdir -p "$logs"
trap 'jobs -p | xargs -r kill 2>/dev/null' EXIT
names=()
pids=()
# Runs a check in the background, its output in build/checks/NAME.log.
start() {
  local name="$1"
  shift
  echo "--- $name started at ${SECONDS}s"
  "$@" >"$logs/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
}

start tests scripts/run-tests.sh "$BUILD_DIR"
echo "--- asan build at ${SECONDS}s"
scripts/sanitize.sh build asan
start asan scripts/sanitize.sh test asan
echo "--- tsan build at ${SECONDS}s"
scripts/sanitize.sh build tsan
start tsan scripts/sanitize.sh test tsan
start fuzz scripts/fuzz.sh run 30

status=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then result=passed; else result=FAILED; status=1; fi
  echo "=== ${names[$i]}: $result (done by ${SECONDS}s)"
  cat "$logs/${names[$i]}.log"
done
trap - EXIT
exit "$status"
