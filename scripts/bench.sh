#!/usr/bin/env bash
# A short run of every benchmark; each prints its ratios against its reference.
set -uo pipefail
build=${1:-build}
list="$build/benchmarks.txt"
[ -s "$list" ] || { echo "bench: no benchmarks"; exit 0; }
status=0
while read -r name; do
    [ -n "$name" ] || continue
    exe=$(find "$build" -type f -name "$name" -perm -u+x | head -1)
    [ -n "$exe" ] || continue
    echo "== $name"
    "$exe" --benchmark_min_time=${KSTV_BENCH_MIN_TIME:-0.05} 2>&1 | grep -E '^(ratio|BM_|-|Benchmark)' || status=1
done < "$list"
exit $status
