#!/usr/bin/env bash
# Configures a build folder with clang (the driver's dispatches are blocks).
# A folder once configured with another compiler starts over: CMake would
# otherwise fail the first time it is switched.
# Usage: scripts/configure.sh BUILD_DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

dir=$1; shift
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@" >/dev/null
