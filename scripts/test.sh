#!/usr/bin/env bash
# Sets up, builds and runs every test: once in a plain build and once with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)

build_and_test() {
    local dir=$1; shift
    # clang (blocks); a folder configured with another compiler is switched over.
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@" >/dev/null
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
