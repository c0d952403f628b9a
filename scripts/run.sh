#!/usr/bin/env bash
# Sets up, builds and runs the system: the simulated machine with two virtual
# VQX units (16 channels behind a Thunderbolt tunnel, and 8 channels), the
# driver extension activated from the application bundle, and a look at the
# units as a client sees them. The machine then runs until Ctrl-C; in another
# shell, with VQX_MACHINE_SOCKET as printed, try `vqx-machine ctl list` or
# the example clients in build/tests/machine/clients/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vqx-machine VQXDriverModule unit_probe

run_dir="$PWD/build/run"
mkdir -p "$run_dir"
chmod 700 "$run_dir"
export VQX_MACHINE_SOCKET="$run_dir/vqx-machine.sock"

build/platform/vqx-machine \
    --card "16,guid=0x00A1B2C3D4E5F607" --card "8" \
    --extensions-dir "$run_dir/extensions" \
    --activate "$PWD/build/VQX Status.app" &
machine=$!
trap 'kill -INT $machine 2>/dev/null; wait $machine 2>/dev/null' EXIT

for _ in $(seq 100); do
    [ -S "$VQX_MACHINE_SOCKET" ] && break
    sleep 0.1
done

echo "== units, as a client sees them"
build/tests/machine/clients/unit_probe channels
echo "== machine running (VQX_MACHINE_SOCKET=$VQX_MACHINE_SOCKET); Ctrl-C ends it"
wait $machine
