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
# Ctrl-C (once or more), SIGTERM or SIGHUP at any moment, the build
# included, or quitting the application, ends everything started here. The
# build runs as many jobs as there are cores; VQX_BUILD_JOBS=N runs N. While
# it runs, `build/platform/vqx-machine ctl --socket build/run/vqx-machine.sock
# COMMAND` changes the units (list, wordclock SLOT RATE, error SLOT WORD,
# unplug SLOT, plug SLOT, add SPEC, approve, decline, ...). When the machine
# ends while the application runs, one line says so, with the command that
# starts a machine again on the same socket.
#
# One run at a time per run folder: a start while another run goes there, or
# while a machine still serves its socket, changes nothing of it, says how to
# reach or end it, and ends (status 1).
#
# For tests: VQX_RUN_BUILD=DIR runs what is already built in DIR, with no
# setup, configure or build (with VQX_RUN_BUILD_STEP=1 as well, DIR's
# programs are built first); VQX_RUN_DIR=DIR keeps the run's files (lock,
# socket, display number, screenshot, installed extensions) in DIR, not
# build/run.
set -euo pipefail

# What the cleanup ends and removes, filled in as the run goes.
owned=          # the run folder is this run's: its lock is held
setup=          # scripts/setup.sh while it runs
pids=()         # the process groups started here, each by its leader
app=
machine=        # this run's machine while it runs
machine_socket= # the identity of the socket it served
cleaning=
lock_copy=

# True once none of the given processes runs, false after ten seconds.
ended_within_10s() {
    local pid alive
    for _ in $(seq 100); do
        alive=
        for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ -z "$alive" ] && return 0
        sleep 0.1
    done
    return 1
}

# Device, inode and time of the file at the socket's path: another machine
# started there later replaces it with a file of another identity.
socket_identity() { stat -c '%d:%i:%.9Y' "$VQX_MACHINE_SOCKET" 2>/dev/null || true; }

cleanup() {
    [ -z "$cleaning" ] || return 0
    cleaning=1
    # Nothing ends the cleanup half-way: a second Ctrl-C, or the copy that a
    # `timeout` around this script forwards, is ignored from here on.
    trap '' INT TERM HUP
    set +e
    [ -n "$owned" ] || return 0
    if [ -n "$setup" ]; then
        # It runs in this script's process group: it and what it runs now go
        # one by one.
        kill -TERM "$setup" $(cat "/proc/$setup/task/$setup/children" 2>/dev/null) 2>/dev/null
        wait "$setup" 2>/dev/null
    fi
    if [ -n "$app" ]; then
        # The application quits cleanly on SIGINT (settings and preferences
        # written); the display and the machine stay until it has.
        kill -INT "$app" 2>/dev/null
        ended_within_10s "$app" || kill -TERM "$app" 2>/dev/null
        wait "$app" 2>/dev/null
    fi
    # Each of the others leads a process group: the group goes with it.
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
    if ! ended_within_10s "${pids[@]}"; then
        for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; done
    fi
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    # The machine removes its socket as it ends; one it could not is removed
    # here, while it is still the one this run's machine served (not one a
    # machine started by hand since then serves).
    if [ -n "$machine_socket" ] && [ "$(socket_identity)" = "$machine_socket" ]; then
        rm -f "$VQX_MACHINE_SOCKET"
    fi
    rm -f "$run_dir/display"
    : >"$lock"
}
on_signal() {
    [ -z "$cleaning" ] || return 0
    cleanup
    exit "$1"
}
# Set before anything is started, so that nothing outlives a signal.
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM
trap 'on_signal 129' HUP

checkout=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${VQX_RUN_BUILD:-$checkout/build}")
run_dir=$(realpath -m "${VQX_RUN_DIR:-$build/run}")
cd "$checkout"

export VQX_MACHINE_SOCKET="$run_dir/vqx-machine.sock"
machine_program="$build/platform/vqx-machine"
machine_command=("$machine_program" --socket "$VQX_MACHINE_SOCKET" --card "16,guid=0x00A1B2C3D4E5F607" --card 8
    --extensions-dir "$run_dir/extensions" --require-approval)
ctl() { "$machine_program" ctl --socket "$VQX_MACHINE_SOCKET" "$@"; }

jobs=${VQX_BUILD_JOBS:-$(nproc)}
if [[ ! "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "== VQX_BUILD_JOBS is the number of build jobs to run at a time, not '$jobs'; this start ends." >&2
    exit 1
fi

# Words as a shell reads them back, quoted only where they need it.
shell_words() {
    local word out=()
    for word; do
        if [[ "$word" =~ ^[[:alnum:]_./,:=+@%-]+$ ]]; then out+=("$word"); else out+=("${word@Q}"); fi
    done
    echo "${out[*]}"
}

# The steps of the build phase run in the background and are waited for: a
# signal runs its trap at once (bash runs a trap only between commands).
finish_step() { # WHAT PID
    local status=0
    wait "$2" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "== $1 failed (see above); this run ends." >&2
        exit "$status"
    fi
}
# A step as a job of its own process group, which the cleanup ends whole.
build_step() { # WHAT COMMAND...
    local what=$1
    shift
    set -m
    "$@" &
    pids+=($!)
    set +m
    finish_step "$what" "${pids[-1]}"
    unset 'pids[-1]'
}

# The run's lock is the open file on descriptor 9, held by this script
# alone: all that follows runs in `main` with descriptor 9 closed, while bash
# keeps the lock open on a close-on-exec copy, so no program started here
# gets it; a subshell, forked with that copy, closes it first (drop_lock).
# Its first line is the script's pid, its second the machine's.
mkdir -p "$run_dir"
chmod 700 "$run_dir"
lock="$run_dir/run.lock"
exec 9>>"$lock"
if ! flock -n 9; then
    { read -r running_pid || true; } <"$lock"
    running_pid=${running_pid:-?}
    where=
    [ -s "$run_dir/display" ] && where=", display :$(head -n 1 "$run_dir/display"), screen at $run_dir/screen.png"
    echo "== scripts/run.sh is already running here (pid $running_pid$where, socket $VQX_MACHINE_SOCKET):" \
        "reach it with '$machine_program ctl --socket $VQX_MACHINE_SOCKET list'," \
        "end it with Ctrl-C in its terminal or 'kill -INT $running_pid'; this start ends." >&2
    exit 1
fi
owned=1
left_machine=$(sed -n 2p "$lock") # from a run that ended without its cleanup
[[ "$left_machine" =~ ^[0-9]+$ ]] || left_machine=
printf '%s\n' "$$" $left_machine >"$lock"

drop_lock() { [ -z "$lock_copy" ] || exec {lock_copy}>&-; }

main() {
    local fd
    for fd in /proc/$$/fd/*; do
        if [ "$fd" -ef "$lock" ]; then lock_copy=${fd##*/}; fi
    done
    if [ -z "${VQX_RUN_BUILD:-}" ]; then
        echo "== checking the Debian packages the project needs (scripts/setup.sh installs what is missing)"
        # In this script's process group: sudo may ask for a password on the terminal.
        scripts/setup.sh &
        setup=$!
        finish_step "the setup" "$setup"
        setup=
        echo "== configuring $build with cmake (up to a minute the first time)"
        build_step "configuring" scripts/configure.sh "$build"
    fi
    if [ -z "${VQX_RUN_BUILD:-}" ] || [ -n "${VQX_RUN_BUILD_STEP:-}" ]; then
        echo "== building the machine, the driver and the application with $jobs jobs at a time" \
            "(VQX_BUILD_JOBS=N for fewer); a first build takes many minutes"
        build_step "the build" cmake --build "$build" -j"$jobs" \
            --target vqx-machine VQXDriverModule VQXStatus streaming_client
    fi

    # A machine that answers while no run holds the lock outlived a run that
    # was killed outright (its pid is the one that run recorded), or was
    # started by hand on this socket.
    if [ -S "$VQX_MACHINE_SOCKET" ] && ctl list >/dev/null 2>&1; then
        echo "== a machine still serves $VQX_MACHINE_SOCKET${left_machine:+ (pid $left_machine)} with no run" \
            "around it: end it with 'kill ${left_machine:-PID}', then start again; this start ends." >&2
        # Nothing of this run to end; the lock keeps that machine's pid.
        trap - EXIT
        exit 1
    fi
    rm -rf "$run_dir/extensions" # a fresh machine: nothing installed yet
    rm -f "$run_dir/display"

    # Ctrl-C reaches the whole foreground process group: the machine and the
    # display get their own sessions, so that they go only after the
    # application has quit cleanly. The machine says on its output when it
    # serves.
    setsid "${machine_command[@]}" >"$run_dir/machine.out" &
    machine=$!
    pids+=("$machine")
    printf '%s\n' "$$" "$machine" >"$lock"
    for _ in $(seq 300); do
        grep -q '^vqx-machine: listening on' "$run_dir/machine.out" && machine_socket=$(socket_identity) && break
        kill -0 "$machine" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$machine_socket" ]; then
        echo "== the machine did not start; this run ends" >&2
        exit 1
    fi

    if [ -z "${DISPLAY:-}" ]; then
        # Xvfb picks a free display and writes its number to descriptor 3.
        : >"$run_dir/display"
        setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$run_dir/display" 2>/dev/null &
        pids+=($!)
        # It writes the number once it serves, which takes long on a busy
        # machine; without one no client must start (Xlib would take ":"
        # for :0).
        until [ -s "$run_dir/display" ]; do
            if ! kill -0 "${pids[-1]}" 2>/dev/null; then
                echo "== the virtual display did not start; this run ends" >&2
                exit 1
            fi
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
        set -m # a process group of its own, with the screenshot it may be taking
        (
            drop_lock
            while sleep 2; do
                import -window root "$screen.new.png" 2>/dev/null && mv "$screen.new.png" "$screen"
            done
        ) &
        pids+=($!)
        set +m
        echo "== no display: the application runs on a virtual display ($DISPLAY); its screen is kept at $screen"
    fi

    # The user's approval: once the machine asks for it, the registration
    # window shows the approval text; it stays up for two screenshots (a few
    # seconds with a display of your own), then the approval is given.
    set -m
    (
        drop_lock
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
    set +m

    echo "== machine running (VQX_MACHINE_SOCKET=$VQX_MACHINE_SOCKET); Ctrl-C or quitting the application ends everything"
    "$build/VQX Status.app/Contents/MacOS/VQX Status" &
    app=$!
    # Until the application quits; the machine may end before it does.
    # (bash forgets a job that a signal ended while another command ran, so
    # `wait -n` is not told of an ended machine: it is looked for first.)
    local ended status
    while kill -0 "$app" 2>/dev/null; do
        if [ -n "$machine" ] && ! kill -0 "$machine" 2>/dev/null; then
            status=0
            wait "$machine" 2>/dev/null || status=$?
            machine_ended "$status"
        fi
        ended= status=0
        wait -n -p ended "$app" ${machine:+"$machine"} 2>/dev/null || status=$?
        [ -n "$ended" ] || break
        [ "$ended" != "$machine" ] || machine_ended "$status"
    done
    kill -0 "$app" 2>/dev/null || app=
}

# Says on one line that the machine has ended and how to start one again:
# the application connects to a machine on the same socket by itself.
machine_ended() {
    local how="with status $1" pid kept=()
    [ "$1" -le 128 ] || how="killed by SIG$(kill -l "$1")"
    echo "== the machine has ended ($how) while the application runs; to start one again on the same socket," \
        "which the application finds within seconds, run: $(shell_words "${machine_command[@]}")" >&2
    for pid in "${pids[@]}"; do [ "$pid" = "$machine" ] || kept+=("$pid"); done
    pids=("${kept[@]}")
    machine=
    printf '%s\n' "$$" >"$lock"
}

# The lock goes with this script alone, however it ends.
main 9>&-
