#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# FUZZ_SECONDS: time per target (default 60); FUZZ_BUILD: build directory;
# FUZZ_JOBS: compile jobs (default: one per core).
# New inputs go to a scratch directory, so the committed seed corpora only
# change by hand; a crash leaves its input in $FUZZ_BUILD/artifacts/.
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}

targets="frontend_message board_line json_writer"

# A build directory made from fuzz/ alone, as it once was, cannot be reused.
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)" "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi

# The whole project configured with clang, every object instrumented for
# the fuzzer and the sanitizers; only the fuzz targets and what they link are
# built.
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVANE_SANITIZE=fuzzer -DQUORVANE_FUZZ=ON -DQUORVANE_TESTS=OFF \
    -DQUORVANE_WERROR=ON >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target $(printf 'fuzz_%s ' $targets)

mkdir -p "$build/artifacts"
# The targets share nothing but the machine, so they run side by side; their
# process ids are kept, in the targets' order, as the positional parameters.
set --
for target in $targets; do
    scratch="$build/corpus/$target"
    mkdir -p "$scratch"
    echo "fuzz_$target: $seconds s"
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$scratch" "fuzz/corpus/$target" \
        >"$build/$target.log" 2>&1 &
    set -- "$@" $!
done
status=0
for target in $targets; do
    if ! wait "$1"; then
        echo "fuzz_$target failed:" >&2
        tail -n 60 "$build/$target.log" >&2
        status=1
    fi
    shift
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" || true
done
exit $status
