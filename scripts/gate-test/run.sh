#!/usr/bin/env bash
# The gate's own test: builds the probe programs of this folder like the
# sanitizer tree, then runs the gate (scripts/gate.sh) on them, one probe at a
# time. The gate must fail each faulty probe for that probe's reasons and no
# other, and pass the clean one and the one that skips itself, listing that
# one as an entry that did not run. scripts/test.sh runs it before the
# sanitizer tree's tests; it takes about a minute.
#
#   scripts/gate-test/run.sh <build-dir> [cmake options of the sanitizer tree...]
#
# CC and CXX choose the compilers (default clang-14, as the sanitizer tree).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ $# -lt 1 ]; then
    echo "usage: $0 <build-dir> [cmake options...]" >&2
    exit 2
fi
build=$1
shift
options=("$@")
[ "${#options[@]}" != 0 ] || options=(-DKSTV_SANITIZE=ON -DKSTV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug)
export CC=${CC:-clang-14} CXX=${CXX:-clang++-14}

mkdir -p "$build"
build=$(cd "$build" && pwd)
cmake -S "$here" -B "$build" -G Ninja --no-warn-unused-cli "${options[@]}" > "$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; echo "gate test: the probes did not configure" >&2; exit 1; }
if ! grep -qiE '^KSTV_SANITIZE:[A-Z]*=(ON|1|TRUE|YES)$' "$build/CMakeCache.txt"; then
    echo "gate test: the probes must be built with the sanitizers (-DKSTV_SANITIZE=ON)" >&2
    exit 1
fi
cmake --build "$build" > "$build/build.log" 2>&1 ||
    { cat "$build/build.log" >&2; echo "gate test: the probes did not build" >&2; exit 1; }

failures=0
# check <probe> <expected status: pass|fail> [reason pattern...]: the gate on
# that probe alone; each reason it gives ("gate: FAIL <reason>") must match
# one of the patterns (extended regular expressions), and each pattern one reason.
# A pattern "+<pattern>" is no reason but a line the gate's output must have.
# The gate runs as CI calls it: with nothing of the sanitizers' or the leak
# checker's settings in its environment, so that it runs on its own defaults.
check() {
    local probe=$1 expected=$2
    shift 2
    local log="$build/gate-$probe.log" got=pass problems=() patterns=() said=()
    for pattern in "$@"; do
        if [ "${pattern:0:1}" = + ]; then said+=("${pattern:1}"); else patterns+=("$pattern"); fi
    done
    set -- "${patterns[@]}"
    rm -f "$build/first-try-done"
    cmake -S "$here" -B "$build" -DGATE_PROBES="$probe" > /dev/null
    env -u KSTV_LEAKS -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
        bash "$root/scripts/gate.sh" "$build" > "$log" 2>&1 || got=fail
    [ "$got" = "$expected" ] || problems+=("the gate gave '$got', not '$expected'")
    local reasons=() line pattern matched
    while IFS= read -r line; do reasons+=("$line"); done < <(sed -n 's/^gate: FAIL //p' "$log")
    for line in "${reasons[@]}"; do
        matched=0
        for pattern in "$@"; do
            [[ "$line" =~ $pattern ]] && matched=1
        done
        [ "$matched" = 1 ] || problems+=("a reason not this probe's: $line")
    done
    for pattern in "$@"; do
        matched=0
        for line in "${reasons[@]}"; do
            [[ "$line" =~ $pattern ]] && matched=1
        done
        [ "$matched" = 1 ] || problems+=("no reason matching: $pattern")
    done
    for pattern in "${said[@]}"; do
        grep -qE -- "$pattern" "$log" || problems+=("no line matching: $pattern")
    done
    if [ "${#problems[@]}" = 0 ]; then
        echo "gate test: $probe: $expected, for its reasons"
        return 0
    fi
    echo "gate test: $probe: WRONG (the gate's output is in $log)" >&2
    printf '  %s\n' "${problems[@]}" >&2
    sed 's/^/  | /' "$log" | tail -n 40 >&2
    failures=$((failures + 1))
}

report='sanitizer report report\.'
check first_try fail \
    '^passed only on the second try: gate_probe_first_try $' \
    "^${report}probe_first_try\.[0-9]+: SUMMARY: AddressSanitizer: heap-use-after-free"
# A crash (no sanitizer's word) and a time-out on the first try are failed
# tries as much as a report is.
check crash_first_try fail '^passed only on the second try: gate_probe_crash_first_try $'
check hang_first_try fail '^passed only on the second try: gate_probe_hang_first_try $'
check child_report fail \
    "^${report}probe_ub_child\.[0-9]+: SUMMARY: UndefinedBehaviorSanitizer"
check leak fail \
    '^tests failed: gate_probe_leak $' \
    "^${report}probe_leak\.[0-9]+: SUMMARY: AddressSanitizer: 4096 byte\(s\) leaked"
check sigterm_leak fail \
    "^${report}probe_leak_child\.[0-9]+: SUMMARY: AddressSanitizer: 4096 byte\(s\) leaked"
# Leaks of ours in callbacks of the event loops the suite runs inside: a
# suppression naming Qt's or GLib's module would hide them.
check qt_callback_leak fail \
    '^tests failed: gate_probe_qt_callback_leak $' \
    "^${report}probe_qt_callback_leak\.[0-9]+: SUMMARY: AddressSanitizer: 4096 byte\(s\) leaked"
check glib_callback_leak fail \
    '^tests failed: gate_probe_glib_callback_leak $' \
    "^${report}probe_glib_callback_leak\.[0-9]+: SUMMARY: AddressSanitizer: 4096 byte\(s\) leaked"
# An entry that did not run is listed with why; a skip is no failed try, a
# disabled entry fails the sanitizer run.
check skip pass \
    '+^  gate_probe_skip: skipped: it ended with its SKIP_RETURN_CODE, 77$'
check disabled fail \
    '^disabled entries \(the sanitizer tree runs every entry\): gate_probe_disabled $' \
    '+^  gate_probe_disabled: disabled \(its DISABLED property\)$'
check clean pass
# The clean probe's coroutine warning did reach the report folder, and the
# gate passed it over as no report.
if ! grep -lq "makecontext/swapcontext" "$build"/sanitizer-reports/report.probe_clean.* 2>/dev/null; then
    echo "gate test: clean: the coroutine warning is not in $build/sanitizer-reports: the probe tests nothing" >&2
    failures=$((failures + 1))
fi

if [ "$failures" != 0 ]; then
    echo "gate test: FAILED: $failures probe(s) not decided as they must be" >&2
    exit 1
fi
echo "gate test: passed"
