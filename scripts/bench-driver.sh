#!/usr/bin/env bash
# Measures what the driver's timing interrupt costs in instructions, and what
# a client's call and a card's transfer cost the simulated machine.
#
# Counted by callgrind on simulated time (the same on a busy computer as on a
# quiet one), over a few thousand transfers of a streaming 16-channel unit at
# 192 kHz (128 frames a transfer):
#   - the interrupt: the driver's own code per timing interrupt (its
#     functions, not the platform stand-in's register accesses nor the card
#     model; goal: at most 300 instructions);
#   - the transfer: everything the machine's clock thread does for one, from
#     taking the due event to putting it back (the card's transfer and
#     loopback, the interrupt's raise and delivery, the driver's handler;
#     goal: at most 6,000 instructions).
# Needs valgrind (scripts/setup.sh installs it); skipped with a note without it.
#
# The call's instructions: one external-method call (the audio client's
# register read, selector 14), counted by callgrind on each side over 18,000
# calls: in the calling process (IOConnectCallScalarMethod) and on the
# machine's session thread that serves it (everything it runs, its start
# and end included) (goal: at most 8,000 together). Needs valgrind as well.
#
# The call and the transfer, each as a ratio against its floor measured in
# the same run:
#   - one external-method call (the audio client's register read) against a
#     bare SOCK_SEQPACKET ping-pong of the same packet sizes between two
#     processes: the CPU time both processes use per round trip with all
#     their threads pinned to one CPU (goal: at most 1.5x), and in each
#     condition the wall-clock round trips in interleaved rounds of calls and
#     ping-pongs, with the lowest, middle and highest ratio of the rounds
#     (goal: a middle ratio of at most 2x, better 1.5x);
#   - the machine's CPU per transfer of a streaming card at 1500 transfers a
#     second against one bare thread waking 1500 times a second at absolute
#     deadlines on the same scheduling class (goal: at most 1.3x): rounds of
#     streaming and of the floor alternate, and the min/median/max of each
#     round's ratio is shown (the goal is for the median); once as the
#     scheduler places them, once with the machine and the floor pinned to one
#     CPU, and once with N cards; with the longest time any card's completed
#     index stood still (goal: less than one ring);
# on a quiet machine and on one loaded with a busy process per core, which the
# benchmark starts itself. On a busy host both sides of a time ratio mostly
# wait, so where the host's load average (less those busy processes) exceeds
# its cores, each time verdict says the host was too busy for it to judge.
# Its own machine runs on a private socket in a temporary folder, ended and
# removed at the end. A benchmark for developers; no test runs it.
#
# Exit status: not 0 when a measurement failed, or when an instruction goal
# is missed (the counts do not depend on the host's load, so a miss is a
# regression; said at the end, once the times are measured too). The time
# goals are for reading.
#
#   scripts/bench-driver.sh [--no-build] [BUILD_DIR] [-- BENCH_OPTIONS]
#
# BUILD_DIR defaults to build/ in the repository; it must be configured.
# BENCH_OPTIONS go to vqx-bench-driver: --cards N, --rate HZ, --seconds S
# (each streaming round), --stream-rounds N (9), --rounds N (calls), --quiet-only.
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
    cmake --build "$build" -j4 --target vqx-machine VQXDriverModule vqx-bench-driver vqx-bench-interrupt \
        vqx-bench-call vqx-codesign >/dev/null
fi
bench="$build/platform/tools/vqx-bench-driver"
interrupt_bench="$build/platform/tools/vqx-bench-interrupt"
call_bench="$build/platform/tools/vqx-bench-call"
for program in "$bench" "$interrupt_bench" "$call_bench"; do
    [ -x "$program" ] || { echo "not built: $program" >&2; exit 1; }
done

readonly interrupt_goal=300 transfer_goal=6000
readonly stream_rate=192000

# Runs the streaming unit (the copy in $work, see below) under callgrind,
# collecting only inside functions matching $1, into $work/callgrind.out;
# prints its "interrupts N transfers N".
callgrind_stream() {
    local toggle=$1
    valgrind --tool=callgrind --toggle-collect="$toggle" --callgrind-out-file="$work/callgrind.out" \
        "$work/vqx-bench-interrupt" --rate "$stream_rate" 2>"$work/valgrind.log" || {
        cat "$work/valgrind.log" >&2
        return 1
    }
}

# In a subshell of its own, whose exit removes its folder.
measure_instructions() (
    if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
        echo "timing interrupt and transfer: valgrind is not installed (scripts/setup.sh installs it); not measured"
        exit 0
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # Valgrind 3.19 cannot read clang 14's DWARF 5: it runs a copy without
    # the debug information, whose function names are all it needs.
    objcopy --strip-debug "$interrupt_bench" "$work/vqx-bench-interrupt"

    # Collected only inside the handler: the total is the whole handler, the
    # driver's own part is what its classes' functions ran.
    report=$(callgrind_stream 'VQX_Driver::InterruptOccurred_Impl*') || { echo "timing interrupt: FAILED" >&2; exit 1; }
    read -r _ interrupts _ <<<"$report"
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

    # Collected where the clock fires a due event: the whole of each transfer
    # (and the once-a-second status check, a few instructions per transfer).
    report=$(callgrind_stream 'sim::Time::fireDue*') || { echo "transfer: FAILED" >&2; exit 1; }
    read -r _ _ _ transfers <<<"$report"
    callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.out" 2>/dev/null |
        awk -v n="$transfers" -v goal="$transfer_goal" '
            function count() { v = $1; gsub(",", "", v); return v }
            /PROGRAM TOTALS/ { total = count() }
            /:vcard::VirtualCard::onTransferDue\(/ { card = count() }
            /:driverkit::detail::InterruptRouter::raise\(/ { delivery = count() }
            /:VQX_Driver::InterruptOccurred_Impl\(/ { handler = count() }
            END {
                printf "transfer (callgrind, 16 channels, %d transfers of 128 frames)\n", n
                printf "  the whole transfer  %6.0f instructions per transfer, as the machine'"'"'s clock thread runs it   (goal <= %d: %s)\n",
                       total / n, goal, total / n <= goal ? "meets" : "MISSES"
                printf "    the card          %6.0f (its transfer and the loopback of the samples)\n", card / n
                printf "    the interrupt     %6.0f (raise and delivery, without the handler)\n", (delivery - handler) / n
                printf "    the handler       %6.0f (the driver'"'"'s, with its register accesses)\n", handler / n
                printf "    the clock         %6.0f (the event taken out and put back)\n", (total - card - delivery) / n
            }'
)

readonly call_goal=8000 calls=18000
# The instructions callgrind counted in the profiles given (one per thread).
counted() { cat "$@" | awk '/^totals:/ { sum += $2 } END { print sum + 0 }'; }
# Ends process $1 with SIGTERM (callgrind then writes its profiles), with
# SIGKILL after a minute; its exit status.
end_process() {
    kill -TERM "$1" 2>/dev/null || true
    local waited=0
    while kill -0 "$1" 2>/dev/null && [ "$waited" -lt 600 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1"
}
# In a subshell of its own, whose exit ends its machine and removes its folder.
measure_call_instructions() (
    if ! command -v valgrind >/dev/null; then
        echo "call instructions: valgrind is not installed (scripts/setup.sh installs it); not measured"
        exit 0
    fi
    work=$(mktemp -d)
    machine_pid=
    trap '[ -z "$machine_pid" ] || kill -KILL "$machine_pid" 2>/dev/null; rm -rf "$work"' EXIT
    # Copies without debug information (see above) of the programs, the
    # platform library and the driver module, which is signed again with
    # the entitlements it had; the copied library is found first.
    mkdir -p "$work/lib"
    objcopy --strip-debug "$build/platform/vqx-machine" "$work/vqx-machine"
    objcopy --strip-debug "$call_bench" "$work/vqx-bench-call"
    objcopy --strip-debug "$build/platform/libvqx_platform_runtime.so" "$work/lib/libvqx_platform_runtime.so"
    cp -r "$build/VQX Status.app" "$work/app"
    local module
    for module in "$work"/app/Contents/Library/SystemExtensions/*.dext/*; do
        [ "${module##*/}" = Info.plist ] && continue
        "$build/platform/vqx-codesign" --display "$module" >"$work/entitlements.plist"
        objcopy --strip-debug "$module"
        "$build/platform/vqx-codesign" --entitlements "$work/entitlements.plist" "$module"
    done
    # Each session thread's instructions from its start to its end, in a
    # profile of its own.
    LD_LIBRARY_PATH="$work/lib" valgrind --tool=callgrind --separate-threads=yes \
        --toggle-collect='machine::Session::run*' --callgrind-out-file="$work/machine.out" \
        "$work/vqx-machine" --socket "$work/machine.sock" --cards 1 --extensions-dir "$work/extensions" \
        --activate "$work/app" >"$work/machine.log" 2>&1 &
    machine_pid=$!
    local waited=0
    until grep -q listening "$work/machine.log"; do
        if ! kill -0 "$machine_pid" 2>/dev/null || [ "$waited" -ge 1200 ]; then
            echo "call instructions: FAILED (the machine did not start under callgrind)" >&2
            cat "$work/machine.log" >&2
            exit 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    local status=0
    VQX_MACHINE_SOCKET="$work/machine.sock" LD_LIBRARY_PATH="$work/lib" valgrind --tool=callgrind \
        --toggle-collect='IOConnectCallScalarMethod' --callgrind-out-file="$work/client.out" \
        "$work/vqx-bench-call" --calls "$calls" >/dev/null 2>"$work/client.log" || status=$?
    end_process "$machine_pid" || status=$?
    machine_pid=
    if [ "$status" != 0 ]; then
        echo "call instructions: FAILED" >&2
        cat "$work/client.log" "$work/machine.log" >&2
        exit 1
    fi
    local client machine
    client=$(counted "$work/client.out")
    machine=$(counted "$work"/machine.out-*)
    awk -v n="$calls" -v c="$client" -v m="$machine" -v goal="$call_goal" 'BEGIN {
        together = (c + m) / n
        printf "external-method call (callgrind, %d register reads, selector 14)\n", n
        printf "  calling process     %6.0f instructions per call\n", c / n
        printf "  machine'"'"'s session   %6.0f instructions per call\n", m / n
        printf "  together            %6.0f instructions per call   (goal <= %d: %s)\n",
               together, goal, together <= goal ? "meets" : "MISSES"
    }'
)

# The instruction verdicts, kept to be looked at once the times are measured too.
verdicts=$(mktemp)
trap 'rm -f "$verdicts"' EXIT
measure_instructions | tee "$verdicts"
measure_call_instructions | tee -a "$verdicts"

status=0
"$bench" --machine "$build/platform/vqx-machine" --bundle "$build/VQX Status.app" "${bench_options[@]}" || status=$?
if grep -q MISSES "$verdicts"; then
    echo "bench-driver: an instruction goal is missed:" >&2
    grep MISSES "$verdicts" >&2
    exit 1
fi
exit "$status"
