#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a plain build and once with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)

build_and_test() {
    local dir=$1; shift
    scripts/configure.sh "$dir" "$@"
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

echo "== plain build"
build_and_test build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
(
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    build_and_test build-sanitize -DVQX_SANITIZE=ON
)
