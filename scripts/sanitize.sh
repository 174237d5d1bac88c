#!/usr/bin/env bash
# The sanitizer builds of the tests, each in a tree of its own:
#   scripts/sanitize.sh build asan|tsan    configure and build
#   scripts/sanitize.sh test asan|tsan [ctest arguments]
# asan: AddressSanitizer and UndefinedBehaviorSanitizer over the whole suite (build-asan/).
# tsan: ThreadSanitizer over the gateway, replay and service tests (build-tsan/).
# Reports in third-party code are suppressed by the files in .ci/sanitizers/, never ours.
set -euo pipefail
cd "$(dirname "$0")/.."
step="$1"
kind="$2"
shift 2
supp="$PWD/.ci/sanitizers"
# Any report fails the program that made it (the build's test discovery runs them too).
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

case "$kind" in
  asan)
    dir=build-asan
    options=(-DZELTO_SANITIZE=ON)
    targets=()
    select=()
    export XVFB_FIRST=199
    ;;
  tsan)
    dir=build-tsan
    options=(-DZELTO_TSAN=ON)
    targets=(--target zelto_tsan_tests)
    select=(-L '^test_(proxy|offline|service)$')
    export XVFB_FIRST=299
    ;;
  *)
    echo "usage: $0 build|test asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac

case "$step" in
  build)
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_BUILD_BENCH=OFF "${options[@]}" \
      "$@" >/dev/null
    cmake --build "$dir" -j "${JOBS:-$(nproc)}" "${targets[@]}"
    ;;
  test)
    exec scripts/run-tests.sh "$dir" "${select[@]}" "$@"
    ;;
  *)
    echo "usage: $0 build|test asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac
