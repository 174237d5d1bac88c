#!/usr/bin/env bash
# The libFuzzer targets of fuzz/, built with clang, ASan and UBSan in build-asan/ beside the
# sanitizer build of the tests (scripts/sanitize.sh).
#   scripts/fuzz.sh build              configure and build every target
#   scripts/fuzz.sh run [seconds]      every target, as many at once as there are cores, each for
#                                      `seconds` (default 60)
#   scripts/fuzz.sh long [seconds]     10^6 inputs per target, two at a time at the lowest
#                                      priority, `seconds` in all at most (default 3600)
#   scripts/fuzz.sh run|long NAME...   only the named targets (set_cookie, request_head, ...)
# Each target starts from its seed corpus fuzz/corpus/NAME and keeps what it finds in
# build-asan/corpus/NAME; a crash, hang or sanitizer report leaves its input in
# build-asan/STEP/artifacts/NAME/ and fails the run (STEP: run or long). The logs are in
# build-asan/STEP/logs/, the figures in build-asan/STEP/fuzz-report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-asan
step="${1:-run}"
shift || true

all_targets() {
  for src in fuzz/*.cpp; do basename "$src" .cpp; done
}

# Runs one target; its log goes to $out/logs/NAME.log.
fuzz_one() {
  local name="$1"
  shift
  mkdir -p "$dir/corpus/$name" "$out/artifacts/$name" "$out/logs"
  # Whole stacks for every allocation: frame pointers alone stop at the first frame of a
  # library built without them, and a suppression needs the frames above.
  ASAN_OPTIONS="fast_unwind_on_malloc=0:malloc_context_size=40" \
    LSAN_OPTIONS="suppressions=$PWD/.ci/sanitizers/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS="print_stacktrace=1" ZELTO_LOG=off \
    "${launch[@]}" "$dir/fuzz/fuzz_$name" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name/" "$@" "$dir/corpus/$name" "fuzz/corpus/$name" \
    >"$out/logs/$name.log" 2>&1
}

# One line per target: inputs run, seconds, coverage and features, and the outcome.
report() {
  printf '%-16s %12s %8s %8s %8s  %s\n' target inputs seconds cov ft result
  for name in "$@"; do
    local log="$out/logs/$name.log" runs secs cov ft result slow
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1 || true)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n1 || true)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 | cut -d" " -f2 || true)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n1 | cut -d" " -f2 || true)
    # A slow unit fails nothing: on a loaded machine it is most often the fuzzer being starved.
    if ls "$out/artifacts/$name/"* 2>/dev/null | grep -qv '/slow-unit-'; then
      result="FINDING: $(ls "$out/artifacts/$name/" | grep -v '^slow-unit-' | tr '\n' ' ')"
    elif [ -n "$secs" ]; then
      result=ok
      slow=$(ls "$out/artifacts/$name/" | grep -c '^slow-unit-' || true)
      [ "$slow" -eq 0 ] || result="ok, $slow slow unit(s) to replay alone"
    else result="FAILED (see $log)"; fi
    printf '%-16s %12s %8s %8s %8s  %s\n' "$name" "${runs:-?}" "${secs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  done
}

case "$step" in
  build)
    exec scripts/sanitize.sh build asan zelto_fuzzers
    ;;
  run)
    seconds=60
    if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then seconds="$1"; shift; fi
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
    parallel=$(nproc)
    launch=(env)
    flags=(-max_total_time="$seconds")
    ;;
  long)
    total=3600
    if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then total="$1"; shift; fi
    targets=("$@")
    [ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(all_targets)
    parallel=2
    launch=(nice -n 19)
    flags=(-runs=1000000 -max_total_time=$((total * parallel / ${#targets[@]})))
    ;;
  *)
    echo "usage: $0 build | run [seconds] [NAME...] | long [seconds] [NAME...]" >&2
    exit 2
    ;;
esac

out="$dir/$step"
rm -rf "$out"
failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$name" "${flags[@]}" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

report "${targets[@]}" | tee "$out/fuzz-report.txt"
if [ "$failed" -ne 0 ]; then
  for log in "$out"/logs/*.log; do
    if grep -q -E '^==[0-9]+==|ERROR: libFuzzer|SUMMARY:|check failed' "$log"; then
      echo "--- $log"
      tail -n 60 "$log"
    fi
  done
  exit 1
fi
