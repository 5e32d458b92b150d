#!/usr/bin/env bash
# Builds strmfix and runs its tests, in one of two tiers.
#
#   scripts/test.sh          the everyday run: the optimised build and every
#                            behaviour once (every suite, the golden cases, the
#                            reports, one reader case that puts each
#                            independent reader to work); it ends by listing
#                            what it left to --full
#   scripts/test.sh --full   the thorough run, as CI runs it: a short fuzzing
#                            campaign, the input over 4 GiB, the threaded
#                            parts under ThreadSanitizer, every test under
#                            AddressSanitizer and UndefinedBehaviorSanitizer
#                            but the readers' and the slow ones, then every
#                            test in the optimised build (whose summary is
#                            last), those labelled `slow` included
set -euo pipefail
cd "$(dirname "$0")/.."
full=false
case "${1-}" in
--full) full=true ;;
"") ;;
*)
    echo "usage: $0 [--full]" >&2
    exit 2
    ;;
esac
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"

if ! $full; then
    status=0
    ctest --test-dir build --output-on-failure -j "$jobs" -LE 'slow|large' || status=$?
    left=$(ctest --test-dir build -N -L 'slow|large' | sed -n 's/^ *Test *#[0-9]*: /    /p')
    echo
    echo "test.sh: left to scripts/test.sh --full: the builds under AddressSanitizer and"
    echo "UndefinedBehaviorSanitizer and under ThreadSanitizer, the fuzzing campaign, and"
    echo "$(printf '%s\n' "$left" | grep -c .) tests labelled slow or large:"
    printf '%s\n' "$left"
    exit "$status"
fi

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DSTRMFIX_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"

# The threaded sink and the parallel gzip writer under ThreadSanitizer: only
# the suites that start threads are built. The single-threaded gzip reader
# cases are left to the other builds.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRMFIX_TSAN=ON
cmake --build build-tsan -j "$jobs" --target threaded_sink_test gzip_io_test differential_test threads_test
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build-tsan/tests/threaded_sink_test
build-tsan/tests/gzip_io_test --gtest_filter='*ParallelGzipWriter*' --gtest_death_test_style=threadsafe
build-tsan/tests/differential_test
build-tsan/tests/threads_test
unset TSAN_OPTIONS

# A short fuzzing campaign: the copier against the model of the walk, the
# gzip reader against zlib, the gzip member header parser against its model,
# and the parallel gzip writer's round trip.
fuzz/run.sh 60

# The input over 4 GiB (label `large`): it streams through FIFOs, so the
# disk holds only its notices (some MB); run where the temporary folder has
# 1 GiB free.
tmp=${TMPDIR:-/tmp}
if [ "$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')" -ge $((1024 * 1024)) ]; then
    ctest --test-dir build --output-on-failure -L large
else
    echo "test.sh: less than 1 GiB free in $tmp: the large input test is not run" >&2
fi

# Under the sanitizers, everything but the independent readers reading files
# and the slow cases (the nested build and packaging, which run the sanitized
# tool not at all, and the peak memory, which a sanitizer's shadow memory
# would hide).
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$jobs" -LE 'large|slow|readers'
ctest --test-dir build --output-on-failure -j "$jobs" -LE large
