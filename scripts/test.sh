#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test, in two trees:
#   build/       gcc: the suite's tests (with the fuzz corpora replayed) and the benchmarks
#   build-asan/  clang with AddressSanitizer, UndefinedBehaviorSanitizer and
#                libFuzzer's coverage: the suite's tests again, the corpora replayed by the
#                libFuzzer harnesses, then a short fuzzing pass
#   KSTV_SANITIZE=1      only the sanitizer tree (KSTV_SANITIZE=0: only the plain tree, no fuzzing)
#   KSTV_LEAKS=0         the sanitizer tree skips the leak checker (default 1: every program
#                        the tests start is checked for leaks at its exit, a leak report is a
#                        report like any other; scripts/lsan.supp suppresses only leaks inside
#                        the third-party libraries, each line with its reason)
#   KSTV_FUZZ_SECONDS=N  run each libFuzzer target N seconds (default 10; 0 skips)
#   KSTV_BENCH_RUN=0     skip the benchmark run (default: a short run that prints ratios)
#   KSTV_JOBS=N          parallel build and test jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ -z "${KSTV_SANITIZE:-}" ]; then
    # Both trees, the plain one first; a tree that fails ends the run.
    begin=$(date +%s)
    KSTV_SANITIZE=0 bash "$root/scripts/test.sh"
    plain=$(date +%s)
    KSTV_SANITIZE=1 bash "$root/scripts/test.sh"
    echo "test.sh: plain tree $((plain - begin)) s, sanitizer tree $(($(date +%s) - plain)) s"
    exit 0
fi

bash scripts/setup.sh

jobs=${KSTV_JOBS:-$(nproc)}
sanitize=${KSTV_SANITIZE}
build=build
flags=()
compilers=()
if [ "$sanitize" = 1 ]; then
    build=build-asan
    # clang, so that the same tree builds the libFuzzer harnesses; a tree that
    # an earlier configure gave another compiler is configured anew.
    compilers=(CC=clang-14 CXX=clang++-14)
    if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
        echo "test.sh: $build was configured for another compiler: configuring it anew" >&2
        rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
    fi
    # The benchmarks run in the plain tree only: the sanitizer tree skips them.
    flags+=(-DKSTV_SANITIZE=ON -DKSTV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug -DKSTV_BENCH=OFF)
fi

# A full run needs about 2.5 GB for its trees (and what ccache keeps): say what
# there is, so that a machine short of disk is plain from the log.
echo "test.sh: $(df -h --output=avail . | tail -1 | tr -d ' ') free on the disk of $root" >&2

start=$(date +%s)
env "${compilers[@]}" cmake -S . -B "$build" -G Ninja "${flags[@]}" > /dev/null
cmake --build "$build" -j "$jobs"
built=$(date +%s)

status=0
if [ "$sanitize" = 1 ]; then
    # Every sanitizer report, of a test program or of any process it starts
    # (the viewer, the client, the proxy ...), goes to a file of this folder
    # (report.<program>.<pid>), whether or not the test saw it: a file there
    # fails the run. The children inherit these variables.
    reports="$root/$build/sanitizer-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    to_folder="log_path=$reports/report:log_exe_name=1"
    # The leak checker takes each allocation's stack with the slow unwinder:
    # Qt, GLib, OpenSSL and the other libraries are built without frame
    # pointers, and the fast one stops at their first frame, so that neither
    # the suppressions of scripts/lsan.supp (which name frames deep in those
    # libraries) nor a reader of a report of our own would see where a block
    # came from. It costs about a tenth more time (a client Qt test: 39 s, 43 s),
    # but far more to a program that allocates in real time: the SPICE audio
    # recording test takes the fast unwinder instead (its CMakeLists.txt appends
    # that to ASAN_OPTIONS for it alone). KSTV_LEAKS=0 turns the checker off.
    leaks=${KSTV_LEAKS:-1}
    unwind=
    [ "$leaks" = 1 ] && unwind=:fast_unwind_on_malloc=0
    export ASAN_OPTIONS="detect_leaks=$leaks$unwind${ASAN_OPTIONS:+:$ASAN_OPTIONS}:$to_folder"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}:$to_folder"
    # Leaks inside the third-party libraries only; each line says why.
    export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
    [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
    listed=()
    # Prints the reports not listed yet; returns 1 when there were any.
    list_reports() {
        local f new=()
        while IFS= read -r f; do
            [[ " ${listed[*]} " == *" $f "* ]] && continue
            listed+=("$f")
            # A file that holds only the warning every program with coroutines
            # (swapcontext) gets is no report: anything else in it is one.
            grep -qv -e '^$' -e "WARNING: ASan doesn't fully support makecontext/swapcontext functions" "$f" &&
                new+=("$f")
        done < <(find "$reports" -type f | sort)
        [ "${#new[@]}" = 0 ] && return 0
        echo "sanitizer reports ($1): ${#new[@]} file(s) in $reports; each one fails the run" >&2
        local n=0
        for f in "${new[@]}"; do
            echo "==== ${f#"$reports"/}: $(grep -m1 '^SUMMARY:' "$f" || echo 'no summary line')" >&2
            # The first reports in full (up to 120 lines each), the others by name.
            n=$((n + 1))
            [ "$n" -le 20 ] && head -n 120 "$f" >&2
        done
        return 1
    }
fi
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
# every failed try, and "***Not Run (Disabled)" for a test the tree leaves
# out, which is no try at all; the tests it lists as failed at the end failed
# both tries.
tried_and_failed=$(grep -E 'Test +#[0-9]+: ' "$ctest_log" | grep -F '***' | grep -vF '***Not Run (Disabled)' |
    sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u || true)
failed_twice=$(sed -n '/The following tests FAILED:/,$p' "$ctest_log" |
    sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p' | sort -u)
retried=$(comm -23 <(printf '%s\n' $tried_and_failed) <(printf '%s\n' $failed_twice) | grep . || true)
printf '%s\n' $retried > "$build/tests-retried.txt"
if [ -n "$retried" ]; then
    echo "tests that passed only on their second try (each one is a fault to find; output above):" >&2
    printf '  %s\n' $retried >&2
fi
if [ "$sanitize" = 1 ]; then
    list_reports "tests" || status=1
    # In this tree a test program that failed once is a failure, even when its
    # second try passed: its first try may have been a sanitizer's abort.
    if [ -n "$retried" ]; then
        echo "sanitizer tree: a test that needed a second try fails the run" >&2
        status=1
    fi
fi
left=$(find "$suite_tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ -n "$left" ]; then
    echo "tests left $(printf '%s\n' "$left" | wc -l) entries in their temporary folder:" >&2
    printf '  %s\n' $left >&2
fi
rm -rf "$suite_tmp"
[ -n "${suite_runtime:-}" ] && rm -rf "$suite_runtime"
tested=$(date +%s)

# Fuzzing: the sanitizer tree's libFuzzer harnesses, each for a short while.
fuzz_seconds=${KSTV_FUZZ_SECONDS:-10}
if [ "$status" = 0 ] && [ "$sanitize" = 1 ] && [ "$fuzz_seconds" -gt 0 ]; then
    bash scripts/fuzz.sh "$build" "$fuzz_seconds" || status=$?
    list_reports "fuzzing" || status=1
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
