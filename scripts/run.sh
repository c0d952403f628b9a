#!/usr/bin/env bash
# Sets up, builds and runs the system: a virtual VQX unit brought up by the
# driver extension, printing the unit's registry properties and ControlBlock.
# Extra arguments go to the tool (e.g. --channels 8 --firmware 0x1000007).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vqx-bringup
exec build/platform/tools/vqx-bringup "$@"
