#!/usr/bin/env bash
# The gate's own test: builds the probe programs of this folder like the
# sanitizer tree, then runs the gate (scripts/gate.sh) on them, one probe at a
# time. The gate must fail each faulty probe for that probe's reasons and no
# other, and pass the clean one and the ones that skip themselves for an
# allowed reason, listing them. A few probes run again in a plain build of
# their own (no sanitizers), where a retry fails the run as well and skips are
# judged the same. The leak checker's suppressions (scripts/lsan.supp) are
# checked first: a line that names a whole library fails the test unless the
# file says why that library's frames never hold code of ours.
# scripts/test.sh runs it before the sanitizer tree's tests; it takes about a
# minute.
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
if ! problems=$(python3 "$here/check_suppressions.py" "$root/scripts/lsan.supp" "$root"); then
    echo "gate test: scripts/lsan.supp: lines that would hide leaks of our own code:" >&2
    printf '%s\n' "$problems" | sed 's/^/  /' >&2
    failures=$((failures + 1))
fi
# The check itself, on lines it must refuse (a whole library the suite's code
# runs under, our own sources) and lines it must pass (a function deep in a
# library, a whole library whose comment says why).
mutations="$build/suppressions-mutations.supp"
refused=(libQt5Widgets.so.5 libQt5Gui.so.5 libQt5Network.so.5 libgobject-2.0.so.0 libgio-2.0.so.0
         libfreerdp3.so.3 libgstreamer-1.0.so.0 '*Qt5Widgets*' client-qt/dialogs/ '*')
{
    for pattern in "${refused[@]}"; do printf '\nleak:%s\n' "$pattern"; done
    printf '\n# A function of the library only.\nleak:QScreen::QScreen\n'
    printf '\n# Explained.\n# module-wide: libsasl2.so.2: a reason in so many words.\nleak:libsasl2.so.2\n'
} > "$mutations"
said=$(python3 "$here/check_suppressions.py" "$mutations" "$root" || true)
for pattern in "${refused[@]}"; do
    if ! printf '%s\n' "$said" | grep -qF ": leak:$pattern "; then
        echo "gate test: the suppression check passed a line it must refuse: leak:$pattern" >&2
        failures=$((failures + 1))
    fi
done
if [ "$(printf '%s\n' "$said" | grep -c .)" != "${#refused[@]}" ]; then
    echo "gate test: the suppression check refused a line it must pass:" >&2
    expected=()
    for pattern in "${refused[@]}"; do expected+=(-e ": leak:$pattern "); done
    printf '%s\n' "$said" | grep -vF "${expected[@]}" | sed 's/^/  /' >&2
    failures=$((failures + 1))
fi

# check <probe> <expected status: pass|fail> [reason pattern...]: the gate on
# that probe alone; each reason it gives ("gate: FAIL <reason>") must match
# one of the patterns (extended regular expressions), and each pattern one reason.
# A pattern "+<pattern>" is no reason but a line the gate's output must have.
# The gate runs as CI calls it: with nothing of the sanitizers' or the leak
# checker's settings in its environment, so that it runs on its own defaults.
check() {
    check_in "$build" "$@"
}
check_in() {
    local dir=$1 probe=$2 expected=$3
    shift 3
    local log="$dir/gate-$probe.log" got=pass problems=() patterns=() said=()
    for pattern in "$@"; do
        if [ "${pattern:0:1}" = + ]; then said+=("${pattern:1}"); else patterns+=("$pattern"); fi
    done
    set -- "${patterns[@]}"
    rm -f "$dir/first-try-done"
    cmake -S "$here" -B "$dir" -DGATE_PROBES="$probe" > /dev/null
    env -u KSTV_LEAKS -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
        bash "$root/scripts/gate.sh" "$dir" > "$log" 2>&1 || got=fail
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
# The same through the frames of Qt Widgets and Qt Gui (a button's slot, the
# click delivered as the window system delivers it) and of GObject and GIO (a
# GCancellable's signal handler): the client's dialog slots and the viewer's
# SPICE signal handlers run under those.
check widget_slot_leak fail \
    '^tests failed: gate_probe_widget_slot_leak $' \
    "^${report}probe_widget_slot_leak\.[0-9]+: SUMMARY: AddressSanitizer: 4096 byte\(s\) leaked"
check gobject_signal_leak fail \
    '^tests failed: gate_probe_gobject_signal_leak $' \
    "^${report}probe_gobject_signal_leak\.[0-9]+: SUMMARY: AddressSanitizer: 4096 byte\(s\) leaked"
# An entry that did not run is listed with why; a skip is no failed try, a
# disabled entry fails the sanitizer run.
check skip pass \
    '+^  gate_probe_skip: skipped: it ended with its SKIP_RETURN_CODE, 77$'
check disabled fail \
    '^disabled entries \(the sanitizer tree runs every entry\): gate_probe_disabled $' \
    '+^  gate_probe_disabled: disabled \(its DISABLED property\)$'
# GoogleTest cases that skip themselves: each is listed with its reason; one
# for a missing tool (found after much output) and one of no known kind fail
# the run, the others do not.
skips_listed='+^cases that skipped themselves'
check allowed_skips pass "$skips_listed \\(3\\):" \
    '+^    gate_probe_allowed_skips: AllowedSkips\.MachineLacks: machine lacks: an IPv6 loopback$' \
    '+^    gate_probe_allowed_skips: AllowedSkips\.OnPurpose: left out on purpose: a memory bound / that takes two lines to explain$' \
    '+^    gate_probe_allowed_skips: AllowedSkips\.InnerCase: runs inside another case: run by AllowedSkips\.Outer$'
check faulty_skips fail \
    '^skipped for a missing tool: FaultySkips\.MissingToolAfterMuchOutput $' \
    '^skipped for a reason of no known kind: FaultySkips\.NoKnownKind $' \
    '+^    gate_probe_faulty_skips: FaultySkips\.MissingToolAfterMuchOutput: missing tool: pcscd is not installed$' \
    '+^    gate_probe_faulty_skips: FaultySkips\.NoKnownKind: xdotool missing$'
check clean pass
# The clean probe's coroutine warning did reach the report folder, and the
# gate passed it over as no report.
if ! grep -lq "makecontext/swapcontext" "$build"/sanitizer-reports/report.probe_clean.* 2>/dev/null; then
    echo "gate test: clean: the coroutine warning is not in $build/sanitizer-reports: the probe tests nothing" >&2
    failures=$((failures + 1))
fi

# The plain tree: the same gate without the sanitizers, where a test that
# passed only on its retry fails the run too, and skips are judged alike.
plain="$build/plain"
plain_options=()
for option in "${options[@]}"; do
    case $option in -DKSTV_SANITIZE=* | -DKSTV_FUZZ=*) ;; *) plain_options+=("$option") ;; esac
done
if ! cmake -S "$here" -B "$plain" -G Ninja --no-warn-unused-cli "${plain_options[@]}" -DKSTV_SANITIZE=OFF -DKSTV_FUZZ=OFF \
        -DGATE_PROBES=crash_first_try > "$plain.configure.log" 2>&1 ||
    ! cmake --build "$plain" --target probe_ends_first_try probe_skips > "$plain.build.log" 2>&1; then
    cat "$plain.configure.log" "$plain.build.log" >&2 2>/dev/null
    echo "gate test: the plain probes did not build" >&2
    exit 1
fi
check_in "$plain" crash_first_try fail '^passed only on the second try: gate_probe_crash_first_try $' \
    '+^tests that passed only on their second try'
check_in "$plain" faulty_skips fail \
    '^skipped for a missing tool: FaultySkips\.MissingToolAfterMuchOutput $' \
    '^skipped for a reason of no known kind: FaultySkips\.NoKnownKind $'
check_in "$plain" allowed_skips pass "$skips_listed \\(3\\):"

if [ "$failures" != 0 ]; then
    echo "gate test: FAILED: $failures probe(s) not decided as they must be" >&2
    exit 1
fi
echo "gate test: passed"
