#!/usr/bin/env bash
# The sanitizer builds of the tests, each in a tree of its own, both with clang:
#   scripts/sanitize.sh build asan|tsan [target...]   configure and build (default: what CI runs)
#   scripts/sanitize.sh test asan|tsan [ctest arguments]   (default: the tests CI runs)
# asan: AddressSanitizer and UndefinedBehaviorSanitizer over every test program but test_main
#       and test_pages (build-asan/). The fuzz targets are built in the same tree
#       (scripts/fuzz.sh), so the core is compiled with the sanitizers once.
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
    options=(-DZELTO_FUZZ=ON)
    # As CI runs it: all but test_main and test_pages, which spend their time in WebKit and GTK
    # (they doubled the suite's time under ASan). `build asan all` and `test asan -L test_main`
    # run them too.
    targets=(zelto_asan_tests zelto_fuzzers)
    chosen=(-LE '^test_(main|pages)$')
    # Not the descriptor-shortage test: UBSan's own vptr check opens a pipe to read a vtable,
    # and in a gateway out of descriptors it reports a sound object as one without a vptr.
    # Nor the client's flat memory during a 200 MiB download: ASan keeps what is freed out of
    # use for a while, 256 MiB of it. Both run in the normal tree, the first also under TSan.
    select=(-E '^(DescriptorShortage\.|DownloadEndToEnd\.of_200_mib|test_[a-z]+_NOT_BUILT$)')
    export XVFB_FIRST=199
    ;;
  tsan)
    dir=build-tsan
    options=(-DZELTO_TSAN=ON)
    targets=(zelto_tsan_tests)
    chosen=(-L '^test_(proxy|offline|service)$')
    # Not the 300 MiB body limit test: ThreadSanitizer spends minutes on its copies alone, over
    # a path that the smaller uploads take under it too; it runs in the normal and ASan trees.
    select=(-E '^LatexRoute\.a_body_of_300_mib')
    export XVFB_FIRST=299
    ;;
  *)
    echo "usage: $0 build asan|tsan [target...] | test asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac

case "$step" in
  build)
    [ $# -eq 0 ] || targets=("$@")
    # -O1 and line tables only: reports keep their file and line, and the Beast and Asio sources
    # compile in about half the time they take at -O2 -g.
    CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
      -DZELTO_BUILD_BENCH=OFF "${options[@]}" >/dev/null
    cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
    ;;
  test)
    # The sanitizers make every test slower, some tenfold: a hang still ends, later.
    export TEST_TIMEOUT="${TEST_TIMEOUT:-900}"
    status=0
    # ctest arguments choose other tests than CI's; what a sanitizer cannot run stays out.
    [ $# -eq 0 ] || chosen=("$@")
    scripts/run-tests.sh "$dir" "${chosen[@]}" "${select[@]}" || status=$?
    # A report from a child process (a gateway or client started by a test) need not fail the
    # test that started it: any report in any test's output fails the run.
    if grep -E '^SUMMARY: [A-Za-z]+Sanitizer' "$dir/Testing/Temporary/LastTest.log"; then
      echo "sanitizer reports above, in $dir/Testing/Temporary/LastTest.log" >&2
      status=1
    fi
    exit "$status"
    ;;
  *)
    echo "usage: $0 build asan|tsan [target...] | test asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac
