#!/usr/bin/env bash
# Measures what the driver's timing interrupt costs in instructions, and what
# a client's call and a card's transfer cost the simulated machine.
#
# The interrupt: the driver's own code per timing interrupt (its functions,
# not the platform stand-in's register accesses nor the card model), counted
# by callgrind over a few thousand interrupts of a streaming 16-channel unit
# on simulated time (goal: at most 300 instructions). Needs valgrind
# (scripts/setup.sh installs it); skipped with a note without it.
#
# The call and the transfer, each as a ratio against its floor measured in
# the same run:
#   - one external-method call (the audio client's register read) against a
#     bare SOCK_SEQPACKET ping-pong of the same packet sizes between two
#     processes (goal: at most 2x);
#   - the machine's CPU per streaming card at 1500 transfers a second against
#     one bare thread waking 1500 times a second at absolute deadlines (goal:
#     at most 1.5x), with the longest time any card's completed index stood
#     still (goal: less than one ring);
# on a quiet machine and on one loaded with a busy thread per core, which the
# benchmark starts itself. Its own machine runs on a private socket in a
# temporary folder, ended and removed at the end. A benchmark for developers;
# no test runs it.
#
#   scripts/bench-driver.sh [--no-build] [BUILD_DIR] [-- BENCH_OPTIONS]
#
# BUILD_DIR defaults to build/ in the repository; it must be configured.
# BENCH_OPTIONS go to vqx-bench-driver: --cards N, --rate HZ, --seconds S,
# --rounds N, --quiet-only.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build"
build_first=1
bench_options=()

usage() { echo "usage: $0 [--no-build] [BUILD_DIR] [-- BENCH_OPTIONS]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
    --no-build) build_first=0; shift ;;
    --) shift; bench_options=("$@"); break ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) build=$(realpath "$1"); shift ;;
    esac
done

if [ "$build_first" = 1 ]; then
    cmake --build "$build" -j4 --target vqx-machine VQXDriverModule vqx-bench-driver vqx-bench-interrupt >/dev/null
fi
bench="$build/platform/tools/vqx-bench-driver"
interrupt_bench="$build/platform/tools/vqx-bench-interrupt"
for program in "$bench" "$interrupt_bench"; do
    [ -x "$program" ] || { echo "not built: $program" >&2; exit 1; }
done

readonly interrupt_goal=300
measure_interrupt() {
    if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
        echo "timing interrupt: valgrind is not installed (scripts/setup.sh installs it); not measured"
        return
    fi
    local work
    work=$(mktemp -d)
    # Valgrind 3.19 cannot read clang 14's DWARF 5: it runs a copy without the
    # debug information, whose function names are all it needs.
    objcopy --strip-debug "$interrupt_bench" "$work/vqx-bench-interrupt"
    local report
    report=$(valgrind --tool=callgrind --toggle-collect='VQX_Driver::InterruptOccurred_Impl*' \
        --callgrind-out-file="$work/callgrind.out" "$work/vqx-bench-interrupt" 2>"$work/valgrind.log") || {
        echo "timing interrupt: FAILED" >&2
        cat "$work/valgrind.log" >&2
        rm -rf "$work"
        return 1
    }
    local interrupts=${report#interrupts }
    # Collected only inside the handler: the total is the whole handler, the
    # driver's own part is what its classes' functions ran.
    callgrind_annotate --threshold=100 "$work/callgrind.out" 2>/dev/null |
        awk -v n="$interrupts" -v goal="$interrupt_goal" '
            /PROGRAM TOTALS/ { total = $1; gsub(",", "", total) }
            /:(VQX_|com_tarvo_audio_VQXDriver_)[A-Za-z0-9_]*::/ { v = $1; gsub(",", "", v); own += v }
            END {
                perInterrupt = own / n
                printf "timing interrupt (callgrind, 16 channels, %d interrupts)\n", n
                printf "  driver'"'"'s own code   %6.0f instructions per interrupt   (goal <= %d: %s)\n",
                       perInterrupt, goal, perInterrupt <= goal ? "meets" : "MISSES"
                printf "  whole handler       %6.0f instructions per interrupt, with the stand-in and the card model\n",
                       total / n
            }'
    rm -rf "$work"
}

measure_interrupt

exec "$bench" --machine "$build/platform/vqx-machine" --bundle "$build/VQX Status.app" "${bench_options[@]}"
