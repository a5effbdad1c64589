#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test, in two trees:
#   build/       gcc: the suite's tests (with the fuzz corpora replayed) and the benchmarks
#   build-asan/  clang with AddressSanitizer, UndefinedBehaviorSanitizer and
#                libFuzzer's coverage: the gate's own test (scripts/gate-test/), the
#                suite's tests again, the corpora replayed by the libFuzzer harnesses,
#                then a short fuzzing pass
# Each tree's tests and the fuzzing pass run through the gate (scripts/gate.sh),
# which decides whether they passed. Each tree's time is printed as it ends.
#   KSTV_SANITIZE=1      only the sanitizer tree (KSTV_SANITIZE=0: only the plain tree, no fuzzing)
#   KSTV_LEAKS=0         the sanitizer tree skips the leak checker (default 1: every program
#                        the tests start is checked for leaks at its exit, a leak report is a
#                        report like any other; scripts/lsan.supp suppresses only leaks inside
#                        the third-party libraries, each line with its reason)
#   KSTV_FUZZ_SECONDS=N  run each libFuzzer target N seconds (default 10; 0 skips)
#   KSTV_BENCH_RUN=0     skip the benchmark run (default: a short run that prints ratios)
#   KSTV_JOBS=N          parallel build and test jobs (default: all cores)
#   KSTV_DEPTH=full|small  how much of the sanitizer tree runs. Default: full on a
#                        machine of 8 cores or more, small below. full: all of the
#                        above. small: the plain tree whole, and of the sanitizer
#                        tree the gate's own test, the libraries that the parser and
#                        decoder tests and the fuzz harnesses link, those tests and
#                        the fuzz replays (the entries labelled "parser", one list in
#                        cmake/KstvCommon.cmake); no fuzzing pass. Chosen by the
#                        cores alone, never by the time a run has taken; each part
#                        left out is one line "test.sh: <n> cores: ..." of the log.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

cores=$(nproc)
depth=${KSTV_DEPTH:-}
if [ -z "$depth" ]; then
    depth=full
    [ "$cores" -ge 8 ] || depth=small
fi
case "$depth" in
    full|small) ;;
    *) echo "test.sh: KSTV_DEPTH is full or small, not \"$depth\"" >&2; exit 2 ;;
esac
# What chose the depth, for the lines that say what was left out.
if [ -n "${KSTV_DEPTH_REASON:-}" ]; then
    why=$KSTV_DEPTH_REASON
elif [ -n "${KSTV_DEPTH:-}" ]; then
    why="KSTV_DEPTH=$depth"
else
    why="$cores cores"
fi
export KSTV_DEPTH=$depth KSTV_DEPTH_REASON=$why

if [ -z "${KSTV_SANITIZE:-}" ]; then
    # Both trees, the plain one first; a tree that fails ends the run. Each
    # tree's time is told as it ends, passed or failed.
    echo "test.sh: depth $depth ($why): the plain tree whole, the sanitizer tree $([ "$depth" = full ] && echo whole || echo "in part (below)")"
    for tree in plain sanitizer; do
        begin=$(date +%s)
        tree_status=0
        KSTV_SANITIZE=$([ "$tree" = sanitizer ] && echo 1 || echo 0) bash "$root/scripts/test.sh" || tree_status=$?
        outcome=passed
        [ "$tree_status" = 0 ] || outcome="failed (status $tree_status)"
        echo "test.sh: $tree tree $(($(date +%s) - begin)) s, $outcome"
        [ "$tree_status" = 0 ] || exit "$tree_status"
    done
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

# On a small machine the sanitizer tree builds and runs its "parser" entries
# only (the parser and decoder tests, the fuzz replays, and the libraries they
# link); each part left out is said, with why.
targets=()
gate_env=()
part=whole
if [ "$sanitize" = 1 ] && [ "$depth" = small ]; then
    part=parser
    targets=(--target kstv-parser-tests)
    gate_env=(KSTV_GATE_LABEL=parser)
fi

start=$(date +%s)
env "${compilers[@]}" cmake -S . -B "$build" -G Ninja "${flags[@]}" > /dev/null
if [ "$part" = parser ]; then
    entries=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
    selected=$(ctest --test-dir "$build" -N -L '^parser$' | sed -n 's/^Total Tests: //p')
    echo "test.sh: $why: the sanitizer tree runs its parser and decoder tests and fuzz replays only" \
        "($selected of $entries entries, label \"parser\"); its other $((entries - selected)) entries are" \
        "neither built nor run (KSTV_DEPTH=full runs them)"
    echo "test.sh: $why: the sanitizer tree's fuzzing pass is left out (KSTV_DEPTH=full runs it)"
fi
cmake --build "$build" -j "$jobs" "${targets[@]}"
built=$(date +%s)

status=0
if [ "$sanitize" = 1 ]; then
    # The gate itself first: a project of probe programs built like this tree,
    # each of which the gate must fail for its own reason (seconds).
    env "${compilers[@]}" bash scripts/gate-test/run.sh "$build/gate-test" "${flags[@]}" || {
        echo "test.sh: the gate's own test failed: the sanitizer run below could not be trusted" >&2
        status=1
    }
fi
# The tests, through the gate (scripts/gate.sh): a failed test program runs
# once more, and a test that passes only on its second try is listed (in this
# tree it fails the run); here every sanitizer report, of a test program or of
# any program it starts, goes to a file in $build/sanitizer-reports/, and any
# file there fails the run.
env "${gate_env[@]}" bash scripts/gate.sh "$build" || status=1
retried=$(cat "$build/tests-retried.txt" 2>/dev/null || true)
tested=$(date +%s)

# Fuzzing: the sanitizer tree's libFuzzer harnesses, each for a short while.
fuzz_seconds=${KSTV_FUZZ_SECONDS:-10}
if [ "$status" = 0 ] && [ "$sanitize" = 1 ] && [ "$fuzz_seconds" -gt 0 ] && [ "$part" = whole ]; then
    bash scripts/gate.sh "$build" -- bash scripts/fuzz.sh "$build" "$fuzz_seconds" || status=1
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
