#!/usr/bin/env bash
# Runs every libFuzzer target of a KSTV_FUZZ build (build-asan/ of scripts/test.sh,
# or a build-fuzz/ of its own) for a number of seconds, starting from its seed
# corpus. Crashes are kept in <build>/fuzz-artifacts/.
set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-10}
list="$build/fuzzers.txt"
[ -s "$list" ] || { echo "fuzz: no fuzz targets"; exit 0; }
mkdir -p "$build/fuzz-artifacts"
# A leak is a finding like any other report; leaks inside the third-party
# libraries are suppressed (scripts/lsan.supp says why, line by line), which
# needs the slow unwinder's whole stacks (see scripts/test.sh).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp:print_suppressions=0}
failed=0
ran=0
while IFS='|' read -r name corpus; do
    [ -n "$name" ] || continue
    exe=$(find "$build" -type f -name "$name" -perm -u+x | head -1)
    [ -n "$exe" ] || { echo "fuzz: $name not built"; failed=1; continue; }
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null
    if "$exe" "$work" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$build/fuzz-artifacts/$name-" -print_final_stats=0 > "$build/fuzz-$name.log" 2>&1; then
        echo "fuzz: $name ok ($(grep -c . "$build/fuzz-$name.log") log lines)"
    else
        echo "fuzz: $name FAILED"; tail -40 "$build/fuzz-$name.log"; failed=1
    fi
    ran=$((ran + 1))
    rm -rf "$work"
done < "$list"
echo "fuzz: $ran targets run"
exit $failed
