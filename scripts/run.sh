#!/usr/bin/env bash
# Sets up, builds and runs the system: the simulated machine with two virtual
# VQX units (16 channels behind a Thunderbolt tunnel, and 8 channels) and no
# driver extension installed, and the status application, which registers
# the extension from its own bundle and shows the units. The machine asks
# the user to approve the new extension, as the platform does; the approval
# is given here once the application has shown that for a moment.
#
# With a display (DISPLAY set) the window opens there. Without one, a private
# virtual display with a window manager (openbox: title bars with close
# buttons, click to focus) is started and a screenshot of it is kept
# current, every two seconds, at the path printed below.
#
# Ctrl-C, or quitting the application, ends everything started here. While it
# runs, `build/platform/vqx-machine ctl --socket build/run/vqx-machine.sock
# COMMAND` changes the units (list, wordclock SLOT RATE, error SLOT WORD,
# unplug SLOT, approve, decline, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/configure.sh build
cmake --build build -j"$(nproc)" --target vqx-machine VQXDriverModule VQXStatus streaming_client

run_dir="$PWD/build/run"
mkdir -p "$run_dir"
chmod 700 "$run_dir"
rm -rf "$run_dir/extensions" # a fresh machine: nothing installed yet
export VQX_MACHINE_SOCKET="$run_dir/vqx-machine.sock"

pids=()
cleanup() {
    trap - EXIT INT TERM
    if [ -n "${app:-}" ]; then
        # The application quits cleanly on SIGINT (settings and preferences
        # written); the display and the machine stay until it has.
        kill -INT "$app" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$app" 2>/dev/null || break
            sleep 0.1
        done
    fi
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -f "$VQX_MACHINE_SOCKET"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Ctrl-C reaches the whole foreground process group: the machine and the
# display get their own sessions, so that they go only after the application
# has quit cleanly.
setsid build/platform/vqx-machine --card "16,guid=0x00A1B2C3D4E5F607" --card "8" \
    --extensions-dir "$run_dir/extensions" --require-approval &
pids+=($!)
for _ in $(seq 100); do
    [ -S "$VQX_MACHINE_SOCKET" ] && break
    sleep 0.1
done

if [ -z "${DISPLAY:-}" ]; then
    # Xvfb picks a free display and writes its number to descriptor 3.
    : >"$run_dir/display"
    setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run_dir/display" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$run_dir/display" ] && break
        sleep 0.1
    done
    export DISPLAY=":$(head -n 1 "$run_dir/display")"
    setsid openbox --sm-disable --config-file scripts/desktop/openbox-rc.xml >/dev/null 2>&1 &
    pids+=($!)
    # The window manager is there once it names its check window on the root.
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
    screen="$run_dir/screen.png"
    (
        trap - INT TERM
        while sleep 2; do
            import -window root "$screen.new.png" 2>/dev/null && mv "$screen.new.png" "$screen"
        done
    ) &
    pids+=($!)
    echo "== no display: the application runs on a virtual display ($DISPLAY); its screen is kept at $screen"
fi

# The user's approval: once the machine asks for it, the registration
# window shows the approval text; it stays up for two screenshots (a few
# seconds with a display of your own), then the approval is given.
(
    trap - INT TERM
    ctl() { build/platform/vqx-machine ctl --socket "$VQX_MACHINE_SOCKET" "$@"; }
    until ctl list 2>/dev/null | grep -q '^awaiting approval:'; do sleep 0.1; done
    if [ -n "${screen:-}" ]; then
        for _ in 1 2; do
            touch "$run_dir/approval-asked"
            until [ "$screen" -nt "$run_dir/approval-asked" ]; do sleep 0.1; done
        done
        rm -f "$run_dir/approval-asked"
    else
        sleep 3
    fi
    echo "== approving the driver extension, as the user would in the system settings"
    ctl approve >/dev/null
) &
pids+=($!)

echo "== machine running (VQX_MACHINE_SOCKET=$VQX_MACHINE_SOCKET); Ctrl-C or quitting the application ends everything"
"build/VQX Status.app/Contents/MacOS/VQX Status" &
app=$!
wait "$app" || true
app=
