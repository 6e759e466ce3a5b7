#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# FUZZ_SECONDS: time per target (default 60); FUZZ_BUILD: build directory.
# New inputs go to a scratch directory, so the committed seed corpora only
# change by hand; a crash leaves its input in $FUZZ_BUILD/artifacts/.
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}

CXX=clang++ cmake -S fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

mkdir -p "$build/artifacts"
status=0
for target in frontend_message board_line json_writer; do
    scratch="$build/corpus/$target"
    mkdir -p "$scratch"
    echo "fuzz_$target: $seconds s"
    if ! "$build/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$scratch" "fuzz/corpus/$target" \
        >"$build/$target.log" 2>&1; then
        echo "fuzz_$target failed:" >&2
        tail -n 60 "$build/$target.log" >&2
        status=1
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" || true
done
exit $status
