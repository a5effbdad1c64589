#!/usr/bin/env bash
# The gate of a test run: runs the tests of a CTest build folder and decides
# whether the run passed. scripts/test.sh runs its trees through it, and
# scripts/gate-test/run.sh checks it on a project of probe programs.
#
#   scripts/gate.sh <build-dir>                  the folder's tests (ctest)
#   scripts/gate.sh <build-dir> -- <command...>  a command of the same run (the fuzzing
#                                                pass) under the same environment
#
# A failed test program runs once more, so that one blow from the machine (a
# peer that could not start in time) does not fail the whole run; but a test
# that passes only on its second try is a fault all the same: each one is
# listed, and in <build-dir>/tests-retried.txt.
# A try fails whatever ctest calls its end (a failure, a crash, a time-out).
# Every entry that did not run is listed with why (disabled, or skipped
# through its SKIP_RETURN_CODE), which is no failed try.
#
# A folder built with the sanitizers (KSTV_SANITIZE=ON in its CMakeCache.txt)
# is run under the sanitizer environment: every report, of a test program or
# of any process it starts, goes to a file of <build-dir>/sanitizer-reports/
# (report.<program>.<pid>), whether or not the test saw it, and any such file
# fails the run, as does a test there that needed its second try (its first
# may have been a sanitizer's abort), or a disabled entry. The leak checker runs at every normal
# exit (KSTV_LEAKS=0 turns it off); scripts/lsan.supp suppresses only leaks
# inside the third-party libraries.
#
#   KSTV_JOBS=N         parallel tests (default: all cores)
#   KSTV_GATE_LABEL=L   only the entries labelled L (the rest of the folder is
#                       neither run nor counted; scripts/test.sh says why)
#
# Each reason the run fails for is one line "gate: FAIL <reason>: ...", and
# the last line says "gate: passed" or "gate: failed"; the exit status is 0
# only when the run passed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ $# -lt 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
    echo "usage: $0 <cmake-build-dir> [-- command...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
command=()
if [ $# -gt 0 ]; then
    if [ "$1" != "--" ] || [ $# -lt 2 ]; then
        echo "usage: $0 <cmake-build-dir> [-- command...]" >&2
        exit 2
    fi
    shift
    command=("$@")
fi
jobs=${KSTV_JOBS:-$(nproc)}
select=()
[ -z "${KSTV_GATE_LABEL:-}" ] || select=(-L "^${KSTV_GATE_LABEL}\$")
sanitize=0
grep -qiE '^KSTV_SANITIZE:[A-Z]*=(ON|1|TRUE|YES)$' "$build/CMakeCache.txt" && sanitize=1

status=0
reasons=()
fail() {
    reasons+=("$1")
    echo "gate: FAIL $1" >&2
}

reports="$build/sanitizer-reports"
listed=()
if [ "$sanitize" = 1 ]; then
    # The tests start with an empty folder; the command of the same run
    # (fuzzing) adds to it, and only the files it added are its reports.
    if [ "${#command[@]}" = 0 ]; then
        rm -rf "$reports"
    else
        while IFS= read -r f; do listed+=("$f"); done < <(find "$reports" -type f 2>/dev/null | sort)
    fi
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
fi

# Prints the reports not listed yet, each a reason of its own; returns 1 when
# there were any.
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
    for f in "${new[@]}"; do
        fail "sanitizer report ${f#"$reports"/}: $(grep -m1 '^SUMMARY:' "$f" || echo 'no summary line')"
    done
    return 1
}

decide() {
    if [ "$status" = 0 ] && [ "${#reasons[@]}" = 0 ]; then
        echo "gate: passed" >&2
        exit 0
    fi
    echo "gate: failed" >&2
    [ "$status" = 0 ] && status=1
    exit "$status"
}

if [ "${#command[@]}" != 0 ]; then
    "${command[@]}" || { status=$?; fail "command failed (status $status): ${command[*]}"; }
    [ "$sanitize" = 1 ] && { list_reports "${command[*]}" || status=1; }
    decide
fi

# The tests get a temporary folder of their own: whatever a test leaves in it
# (a fixture that does not clean up after itself) is listed, then removed.
suite_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kstv-suite.XXXXXX")
# Qt programs want a runtime folder; a root shell on a fresh machine has none,
# and Qt would then make one in the suite's temporary folder.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kstv-runtime.XXXXXX")
    export XDG_RUNTIME_DIR
    suite_runtime=$XDG_RUNTIME_DIR
fi
ctest_log="$build/ctest-output.log"
TMPDIR="$suite_tmp" ctest --test-dir "$build" "${select[@]}" --output-on-failure -j "$jobs" --timeout 600 \
    --repeat until-pass:2 2>&1 | tee "$ctest_log" || status=$?
# Every try of a test is a line "Test #N: name ....<result>" of ctest's output.
# A try that did not pass is a failed try, whatever ctest calls it (***Failed,
# ***Exception for a crash, ***Timeout, ***Not Run for a program that could not
# start), except for an entry that did not run at all: "***Not Run (Disabled)"
# and "***Skipped" (its SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION); each of
# those is listed with why, from the entry's properties (ctest --show-only=json-v1).
# A test whose last try failed failed; one that failed a try and then passed
# needed its second try. An entry with no result at all is listed too.
ctest --test-dir "$build" "${select[@]}" --show-only=json-v1 > "$build/ctest-tests.json" 2>/dev/null || true
verdicts=$(python3 - "$ctest_log" "$build/ctest-tests.json" <<'PY'
import json, re, sys
line_re = re.compile(r'^\s*(?:\d+/\d+ )?Test +#\d+: (\S+) \.*(.*?)\s+[0-9.]+ sec\s*$')
tries = {}
with open(sys.argv[1], errors='replace') as log:
    for line in log:
        m = line_re.match(line)
        if m:
            tries.setdefault(m.group(1), []).append(m.group(2).strip())
try:
    with open(sys.argv[2]) as f:
        entries = json.load(f).get('tests', [])
except (OSError, ValueError):
    entries = []
properties = {e['name']: {p['name']: p.get('value') for p in e.get('properties', [])} for e in entries}
names = list(dict.fromkeys([e['name'] for e in entries] + list(tries)))
for name in names:
    results = tries.get(name, [])
    props = properties.get(name, {})
    did_not_run = [r for r in results if r.endswith('***Not Run (Disabled)') or r.endswith('***Skipped')]
    ran = [r for r in results if r not in did_not_run]
    if not results:
        print(f'notrun\t{name}\tno result in ctest\'s output')
    elif did_not_run and not ran:
        if did_not_run[-1].endswith('(Disabled)'):
            print(f'disabled\t{name}\tdisabled (its DISABLED property)')
        elif 'SKIP_RETURN_CODE' in props:
            print(f'notrun\t{name}\tskipped: it ended with its SKIP_RETURN_CODE, {props["SKIP_RETURN_CODE"]}')
        elif 'SKIP_REGULAR_EXPRESSION' in props:
            print(f'notrun\t{name}\tskipped: its output matched its SKIP_REGULAR_EXPRESSION')
        else:
            print(f'notrun\t{name}\tskipped ({did_not_run[-1].lstrip("*")})')
    elif ran[-1] != 'Passed':
        print(f'failed\t{name}')
    elif any(r != 'Passed' for r in ran):
        print(f'retried\t{name}')
PY
) || { status=1; fail "the gate could not read ctest's results"; }
failed_twice=$(printf '%s\n' "$verdicts" | sed -n 's/^failed\t//p' | sort -u)
retried=$(printf '%s\n' "$verdicts" | sed -n 's/^retried\t//p' | sort -u)
disabled=$(printf '%s\n' "$verdicts" | sed -n 's/^disabled\t\([^\t]*\)\t.*/\1/p' | sort -u)
not_run=$(printf '%s\n' "$verdicts" | sed -nE 's/^(disabled|notrun)\t([^\t]*)\t(.*)/\2: \3/p')
printf '%s\n' $retried > "$build/tests-retried.txt"
if [ -n "$retried" ]; then
    echo "tests that passed only on their second try (each one is a fault to find; output above):" >&2
    printf '  %s\n' $retried >&2
fi
if [ -n "$not_run" ]; then
    echo "entries that did not run ($(printf '%s\n' "$not_run" | wc -l)):" >&2
    printf '%s\n' "$not_run" | sed 's/^/  /' >&2
fi
# An entry ctest gave no result for was neither run nor left out: the run's
# verdict would not cover it.
unseen=$(printf '%s\n' "$verdicts" | sed -n "s/^notrun\t\([^\t]*\)\tno result.*/\1/p")
[ -z "$unseen" ] || fail "entries with no result: $(printf '%s ' $unseen)"
if [ "$status" != 0 ]; then
    if [ -n "$failed_twice" ]; then
        fail "tests failed: $(printf '%s ' $failed_twice)"
    else
        fail "ctest failed (status $status)"
    fi
fi
if [ "$sanitize" = 1 ]; then
    list_reports "tests" || status=1
    # In this tree a test program that failed once is a failure, even when its
    # second try passed: its first try may have been a sanitizer's abort.
    if [ -n "$retried" ]; then
        echo "sanitizer tree: a test that needed a second try fails the run" >&2
        fail "passed only on the second try: $(printf '%s ' $retried)"
    fi
    # Nothing is known of a disabled entry's program here: it may be the one
    # with the fault.
    [ -z "$disabled" ] || fail "disabled entries (the sanitizer tree runs every entry): $(printf '%s ' $disabled)"
fi
left=$(find "$suite_tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort)
if [ -n "$left" ]; then
    echo "tests left $(printf '%s\n' "$left" | wc -l) entries in their temporary folder:" >&2
    printf '  %s\n' $left >&2
fi
rm -rf "$suite_tmp"
[ -n "${suite_runtime:-}" ] && rm -rf "$suite_runtime"
decide
