#!/bin/sh
# run_target.sh BINARY WORK_CORPUS SEED_CORPUS CRASH_DIR
# Runs one fuzz target for TAVREN_FUZZ_SECONDS (default 3) over its seeds and what earlier runs
# found; fails when the target crashed, leaked or tripped a sanitizer.
set -eu
binary=$1
work=$2
seeds=$3
crashes=$4
seconds=${TAVREN_FUZZ_SECONDS:-3}
mkdir -p "$work" "$crashes"
name=$(basename "$binary")
export ASAN_OPTIONS="${FUZZ_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
exec "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=3072 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$crashes/$name-" "$work" "$seeds"
