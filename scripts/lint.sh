#!/bin/sh
# The style and lint checks CI runs: every C and C++ file formatted as
# .clang-format says, and clang-tidy's checks of .clang-tidy clean on the
# project's own sources. Needs a configured build directory for the compile
# commands (LINT_BUILD, default build). `make lint` runs it.
set -eu
cd "$(dirname "$0")/.."
build=${LINT_BUILD:-build}

files=$(git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
if ! clang-format --dry-run -Werror $files; then
    echo "Not formatted: run clang-format -i on the files above." >&2
    exit 1
fi

if [ ! -f "$build/compile_commands.json" ]; then
    echo "No $build/compile_commands.json: configure the build first (make build)." >&2
    exit 1
fi
# The sources the build compiles for this system (the Windows files are
# checked by the cross-build's warnings), tests and tools included.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet \
    "^$(pwd)/(agent|common|launcher|tools|tests|bench|fuzz)/.*\.cpp\$"
