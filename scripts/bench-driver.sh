#!/usr/bin/env bash
# Measures what a client's call and a card's transfer cost the simulated
# machine, each as a ratio against its floor measured in the same run:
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
    cmake --build "$build" -j4 --target vqx-machine VQXDriverModule vqx-bench-driver >/dev/null
fi
bench="$build/platform/tools/vqx-bench-driver"
[ -x "$bench" ] || { echo "not built: $bench" >&2; exit 1; }

exec "$bench" --machine "$build/platform/vqx-machine" --bundle "$build/VQX Status.app" "${bench_options[@]}"
