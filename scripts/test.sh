#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
#   KSTV_SANITIZE=1      build and test with ASan + UBSan (tree build-asan/)
#   KSTV_FUZZ_SECONDS=N  run each libFuzzer target N seconds (default 10; 0 skips)
#   KSTV_BENCH_RUN=0     skip the benchmark run (default: a short run that prints ratios)
#   KSTV_JOBS=N          parallel build and test jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=${KSTV_JOBS:-$(nproc)}
sanitize=${KSTV_SANITIZE:-0}
build=build
flags=()
if [ "$sanitize" = 1 ]; then
    build=build-asan
    # The benchmarks run in the plain tree only: the sanitizer tree skips them.
    flags+=(-DKSTV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DKSTV_BENCH=OFF)
fi

# A full run needs about 2.5 GB for its trees (and what ccache keeps): say what
# there is, so that a machine short of disk is plain from the log.
echo "test.sh: $(df -h --output=avail . | tail -1 | tr -d ' ') free on the disk of $root" >&2

start=$(date +%s)
cmake -S . -B "$build" -G Ninja "${flags[@]}" > /dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
status=0
# The suite gets a temporary folder of its own: whatever a test leaves in it
# (a fixture that does not clean up after itself) is listed, then removed.
suite_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kstv-suite.XXXXXX")
# Qt programs want a runtime folder; a root shell on a fresh machine has none,
# and Qt would then make one in the suite's temporary folder.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kstv-runtime.XXXXXX")
    export XDG_RUNTIME_DIR
    suite_runtime=$XDG_RUNTIME_DIR
fi
# A failed test program runs once more, so that one blow from the machine
# (a peer that could not start in time) does not fail the whole run; but a
# test that passes only on its second try is a fault all the same. Every
# such test is listed at the end and in $build/tests-retried.txt: a run
# with any listed is a finding to fix, not a pass to forget.
ctest_log="$build/ctest-output.log"
TMPDIR="$suite_tmp" ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 \
    2>&1 | tee "$ctest_log" || status=$?
# ctest prints "Test #N: name ...***Failed" (or ***Timeout, ***Exception) for
# every failed try; the tests it lists as failed at the end failed both.
tried_and_failed=$(grep -E 'Test +#[0-9]+: ' "$ctest_log" | grep -F '***' |
    sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u || true)
failed_twice=$(sed -n '/The following tests FAILED:/,$p' "$ctest_log" |
    sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p' | sort -u)
retried=$(comm -23 <(printf '%s\n' $tried_and_failed) <(printf '%s\n' $failed_twice) | grep . || true)
printf '%s\n' $retried > "$build/tests-retried.txt"
if [ -n "$retried" ]; then
    echo "tests that passed only on their second try (each one is a fault to find; output above):" >&2
    printf '  %s\n' $retried >&2
fi
left=$(find "$suite_tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ -n "$left" ]; then
    echo "tests left $(printf '%s\n' "$left" | wc -l) entries in their temporary folder:" >&2
    printf '  %s\n' $left >&2
fi
rm -rf "$suite_tmp"
[ -n "${suite_runtime:-}" ] && rm -rf "$suite_runtime"
tested=$(date +%s)

# Fuzzing: a clang tree with libFuzzer, each target for a short while.
fuzz_seconds=${KSTV_FUZZ_SECONDS:-10}
if [ "$status" = 0 ] && [ "$fuzz_seconds" -gt 0 ]; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DKSTV_FUZZ=ON \
        -DKSTV_TESTS=OFF -DKSTV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
    # Only the harnesses (and what they link) are built in this tree.
    targets=$(cut -d'|' -f1 build-fuzz/fuzzers.txt | grep . | tr '\n' ' ')
    [ -n "$targets" ] && cmake --build build-fuzz -j "$jobs" --target $targets
    bash scripts/fuzz.sh build-fuzz "$fuzz_seconds" || status=$?
fi
fuzzed=$(date +%s)

if [ "$status" = 0 ] && [ "${KSTV_BENCH_RUN:-1}" = 1 ] && [ "$sanitize" != 1 ]; then
    bash scripts/bench.sh "$build" || status=$?
fi

echo "times: build $((built - start)) s, tests $((tested - built)) s, fuzz $((fuzzed - tested)) s"
if [ -n "$retried" ]; then
    echo "FINDING: $(printf '%s\n' $retried | wc -l) test(s) passed only on retry: $(printf '%s ' $retried)(listed in $build/tests-retried.txt)" >&2
fi
exit "$status"
