#!/usr/bin/env bash
# The gate of a test run: runs the tests of a CTest build folder and decides
# whether the run passed. scripts/test.sh runs its trees through it, and
# scripts/gate-test/run.sh checks it on a project of probe programs.
#
#   scripts/gate.sh <build-dir>                  the folder's tests (ctest)
#   scripts/gate.sh <build-dir> -- <command...>  a command of the same run (the fuzzing
#                                                pass) under the same environment
#
# A failed test program runs once more, so that the run shows whether it
# fails every time or only now and then; but a test that passes only on its
# second try is a fault all the same and fails the run, in every tree: each
# one is listed, and in <build-dir>/tests-retried.txt.
# A try fails whatever ctest calls its end (a failure, a crash, a time-out).
# Every entry that did not run is listed with why (disabled, or skipped
# through its SKIP_RETURN_CODE), which is no failed try.
# Every GoogleTest case that skipped itself is listed at the end with the
# reason it gave; the reason's first words (testkit/skip.h) say whether the
# skip is allowed: a case skipped for a missing tool (scripts/setup.sh
# installs every tool the tests use) fails the run, as does a skip whose
# reason is of no known kind; one for what no package gives (an IPv6
# loopback), one a build makes on purpose, and an inner case that runs only
# inside another case's process are listed.
#
# A folder built with the sanitizers (KSTV_SANITIZE=ON in its CMakeCache.txt)
# is run under the sanitizer environment: every report, of a test program or
# of any process it starts, goes to a file of <build-dir>/sanitizer-reports/
# (report.<program>.<pid>), whether or not the test saw it, and any such file
# fails the run, as does a disabled entry. The leak checker runs at every normal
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
# The entries' properties are read before the tests run: ctest's listing
# rewrites Testing/Temporary/LastTest.log, which a developer may want to read.
ctest --test-dir "$build" "${select[@]}" --show-only=json-v1 > "$build/ctest-tests.json" 2>/dev/null || true
# Each entry's whole output is kept in a JUnit file of ctest's (the last try
# of each entry), from which the cases that skipped themselves are read: ctest
# shows no output of a program that passed, and keeps only its first kilobyte
# unless told otherwise (32 MiB here; a failed program's output keeps ctest's
# own bound, 300 KiB, as it is also printed). Should an output still be cut,
# its middle goes, so that GoogleTest's closing list of the skipped cases, and
# a failure's last words, are still there.
junit="$build/ctest-junit.xml"
rm -f "$junit"
TMPDIR="$suite_tmp" ctest --test-dir "$build" "${select[@]}" --output-on-failure -j "$jobs" --timeout 600 \
    --repeat until-pass:2 \
    --output-junit "$junit" --test-output-size-passed 33554432 --test-output-truncation middle \
    2>&1 | tee "$ctest_log" || status=$?
# Every try of a test is a line "Test #N: name ....<result>" of ctest's output.
# A try that did not pass is a failed try, whatever ctest calls it (***Failed,
# ***Exception for a crash, ***Timeout, ***Not Run for a program that could not
# start), except for an entry that did not run at all: "***Not Run (Disabled)"
# and "***Skipped" (its SKIP_RETURN_CODE or SKIP_REGULAR_EXPRESSION); each of
# those is listed with why, from the entry's properties.
# A test whose last try failed failed; one that failed a try and then passed
# needed its second try. An entry with no result at all is listed too.
# A GoogleTest case that skipped itself is a line "skip<TAB>kind<TAB>entry<TAB>
# case<TAB>reason"; the kind comes from the reason's first words, which the
# macros of submodules/testkit/include/testkit/skip.h write.
verdicts=$(python3 - "$ctest_log" "$build/ctest-tests.json" "$junit" <<'PY'
import json, re, sys
import xml.etree.ElementTree as ET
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

# The cases that skipped themselves, from each entry's output. GoogleTest
# writes "<file>:<line>: Skipped", the reason's lines, then
# "[  SKIPPED ] Suite.Case (N ms)"; at the program's end it lists the skipped
# cases once more, without a time.
kinds = [('missing tool: ', 'missing'), ('machine lacks: ', 'machine'),
         ('left out on purpose: ', 'purpose'), ('runs inside another case: ', 'inner')]
run_re = re.compile(r'^\[ RUN      \] (\S+)')
marker_re = re.compile(r'^.*:\d+: Skipped\s*$')
skipped_re = re.compile(r'^\[  SKIPPED \] ([^\s.]+\.\S+)( \(\d+ ms\))?\s*$')
end_re = re.compile(r'^\[ +(OK|FAILED) +\] ')
try:
    cases = list(ET.parse(sys.argv[3]).getroot().iter('testcase'))
except (OSError, ET.ParseError) as e:
    print(f'unread\t{e}')
    cases = []
for case in cases:
    entry = case.get('name', '?')
    out = case.find('system-out')
    text = out.text if out is not None and out.text else ''
    found = {}
    reason = None
    for line in text.splitlines():
        m = skipped_re.match(line)
        if m:
            if m.group(2):
                found[m.group(1)] = reason if reason is not None else found.get(m.group(1))
            else:
                found.setdefault(m.group(1), None)
            reason = None
        elif run_re.match(line) or end_re.match(line):
            reason = None
        elif marker_re.match(line):
            reason = []
        elif reason is not None:
            reason.append(line)
    for name, lines in found.items():
        if lines is None:
            kind, why = 'unknown', 'its reason is not in the kept output'
        else:
            why = ' / '.join(l.strip() for l in lines if l.strip())
            kind = next((k for prefix, k in kinds if why.startswith(prefix)), 'unknown')
        print(f'skip\t{kind}\t{entry}\t{name}\t{why}')
PY
) || { status=1; fail "the gate could not read ctest's results"; }
failed_twice=$(printf '%s\n' "$verdicts" | sed -n 's/^failed\t//p' | sort -u)
retried=$(printf '%s\n' "$verdicts" | sed -n 's/^retried\t//p' | sort -u)
disabled=$(printf '%s\n' "$verdicts" | sed -n 's/^disabled\t\([^\t]*\)\t.*/\1/p' | sort -u)
not_run=$(printf '%s\n' "$verdicts" | sed -nE 's/^(disabled|notrun)\t([^\t]*)\t(.*)/\2: \3/p')
# One line a test; empty when none was retried (a lone newline read as a list).
: > "$build/tests-retried.txt"
[ -z "$retried" ] || printf '%s\n' $retried > "$build/tests-retried.txt"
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
# A test program that failed once is a failure, even when its second try
# passed: a test that fails now and then hides its fault from most runs (and
# in a sanitizer tree the first try may have been a sanitizer's abort). The
# second try still runs, so that the output shows whether it fails each time.
[ -z "$retried" ] || fail "passed only on the second try: $(printf '%s ' $retried)"
if [ "$sanitize" = 1 ]; then
    list_reports "tests" || status=1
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
# The cases that skipped themselves, last, with the reasons they gave. A
# missing tool is a fault of the machine (scripts/setup.sh installs every
# tool the tests use), and a reason of no known kind cannot be judged: both
# fail the run.
skips=$(printf '%s\n' "$verdicts" | grep '^skip	' || true)
unread=$(printf '%s\n' "$verdicts" | sed -n 's/^unread\t//p')
[ -z "$unread" ] || fail "the tests' output could not be read for skipped cases ($junit): $unread"
if [ -n "$skips" ]; then
    echo "cases that skipped themselves ($(printf '%s\n' "$skips" | wc -l)):" >&2
    for kind in missing unknown machine purpose inner; do
        group=$(printf '%s\n' "$skips" | awk -F'\t' -v k="$kind" '$2 == k')
        [ -n "$group" ] || continue
        case $kind in
        missing) title="for a missing tool (fails the run: scripts/setup.sh installs it)" ;;
        unknown) title="for a reason of no known kind (fails the run: testkit/skip.h says how to give one)" ;;
        machine) title="for what no package gives and this machine lacks" ;;
        purpose) title="left out on purpose" ;;
        inner) title="run inside another case's process only" ;;
        esac
        echo "  $title ($(printf '%s\n' "$group" | wc -l)):" >&2
        printf '%s\n' "$group" | awk -F'\t' '{ r = $5; if (length(r) > 300) r = substr(r, 1, 300) "..."; print "    " $3 ": " $4 ": " r }' >&2
        case $kind in
        missing) fail "skipped for a missing tool: $(printf '%s\n' "$group" | awk -F'\t' '{ printf "%s ", $4 }')" ;;
        unknown) fail "skipped for a reason of no known kind: $(printf '%s\n' "$group" | awk -F'\t' '{ printf "%s ", $4 }')" ;;
        esac
    done
fi
decide
