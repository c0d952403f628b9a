#!/usr/bin/env bash
# Measures what the status application VQX Status costs: the time from its
# launch to the first painted panel, its CPU use over a window with two units
# on screen, and its resident memory. Everything runs privately: its own
# virtual display, its own simulated machine, its own home folder, all in a
# temporary folder that is removed at the end with every process started here.
# A benchmark for developers; no test runs it.
#
#   scripts/bench-status-app.sh [--seconds N] [--no-build] [BUILD_DIR]
#
# BUILD_DIR defaults to build/ in the repository; it must be configured.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
build_first=1
build="$repo/build"

usage() { echo "usage: $0 [--seconds N] [--no-build] [BUILD_DIR]" >&2; exit 2; }
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --no-build) build_first=0; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) build=$(realpath "$1"); shift ;;
    esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "--seconds takes a whole number above 0" >&2; exit 2; }

# Real ImageMagick, not a stand-in that may come first on the PATH.
convert=/usr/bin/convert
for tool in Xvfb xdotool import "$convert"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [ "$build_first" = 1 ]; then
    cmake --build "$build" -j"$(nproc)" --target VQXStatus vqx-machine VQXDriverModule vqx_test_passwd_home >/dev/null
fi

bundle="$build/VQX Status.app"
app="$bundle/Contents/MacOS/VQX Status"
machine_program="$build/platform/vqx-machine"
shim=$(find "$build/tests" -name '*vqx_test_passwd_home*.so' -print -quit 2>/dev/null || true)
for file in "$app" "$machine_program" "$shim"; do
    if [ -z "$file" ] || [ ! -e "$file" ]; then
        echo "not built: ${file:-vqx_test_passwd_home}" >&2
        exit 1
    fi
done

# Microseconds of the wall clock, without a process.
now_us() { echo "${EPOCHREALTIME//[!0-9]/}"; }

# ---- private folder and the processes started here; the trap ends them all

work=$(mktemp -d)
app_pid='' machine_pid='' xvfb_pid=''

# Sends SIG to PID, waits up to 5 s for it to end, then kills it.
stop() {
    local sig=$1 pid=$2
    [ -n "$pid" ] || return 0
    kill -s "$sig" "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -s KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    stop INT "$app_pid"
    stop TERM "$machine_pid"
    stop TERM "$xvfb_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo "bench-status-app: $*" >&2
    for log in xvfb machine app; do
        [ -s "$work/$log.log" ] && { echo "-- $log.log" >&2; tail -n 20 "$work/$log.log" >&2; }
    done
    exit 1
}

# ---- virtual display: Xvfb picks a free number and writes it to descriptor 3

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
display=
for _ in $(seq 100); do
    display=$(head -n 1 "$work/display" 2>/dev/null || true)
    [[ "$display" =~ ^[0-9]+$ ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb did not start"
    sleep 0.1
done
[[ "$display" =~ ^[0-9]+$ ]] || fail "Xvfb gave no display number"
display=":$display"

# ---- simulated machine with two units and the driver extension activated

mkdir -p "$work/home"
"$machine_program" --socket "$work/m.sock" --card "16,guid=0x00A1B2C3D4E5F607" --card 8 \
    --extensions-dir "$work/ext" --activate "$bundle" >"$work/machine.log" 2>&1 &
machine_pid=$!
for _ in $(seq 200); do
    grep -q "listening" "$work/machine.log" 2>/dev/null && break
    kill -0 "$machine_pid" 2>/dev/null || fail "the machine ended"
    sleep 0.05
done
grep -q "listening" "$work/machine.log" || fail "the machine is not listening"
units=$("$machine_program" ctl --socket "$work/m.sock" list 2>/dev/null | grep -c '^slot .* driven' || true)

# ---- the application, timed from launch to the first lit lamp

start_us=$(now_us)
DISPLAY="$display" HOME="$work/home" VQX_MACHINE_SOCKET="$work/m.sock" \
    VQX_TEST_PASSWD_HOME="$work/home" LD_PRELOAD="$shim" \
    "$app" >"$work/app.log" 2>&1 &
app_pid=$!

# The window, centred on the screen: its origin and height. The panel (85
# pixels high) sits below the menu bar, which takes the rest of the height.
geometry() {
    local id
    id=$(DISPLAY="$display" xdotool search --name '^VQX Status$' 2>/dev/null | head -n 1) || return 1
    [ -n "$id" ] || return 1
    DISPLAY="$display" xdotool getwindowgeometry --shell "$id" 2>/dev/null
}

# The lamp's colour at panel (64, 40), below its highlight: "R G B".
lamp_rgb() {
    import -display "$display" -window root png:- 2>/dev/null |
        "$convert" png:- -format \
            "%[fx:int(255*p{$lamp_x,$lamp_y}.r+0.5)] %[fx:int(255*p{$lamp_x,$lamp_y}.g+0.5)] %[fx:int(255*p{$lamp_x,$lamp_y}.b+0.5)]" \
            info: 2>/dev/null
}

# Red or green lamp, as the application tests judge them; black is not lit.
is_lit() {
    local r=$1 g=$2 b=$3
    { [ "$r" -gt 150 ] && [ "$r" -gt $((2 * g)) ] && [ "$r" -gt $((2 * b)) ]; } ||
        { [ "$g" -gt 150 ] && [ "$g" -gt $((2 * r)) ] && [ "$g" -gt "$b" ]; }
}

# A poll is slow (ImageMagick), so the lamp lit somewhere between the start of
# the last poll that saw it dark and the end of the first that saw it lit.
# The window's place is read again for every poll: the framework shows it
# first at 0,0 and 128x128, and sizes and centres it afterwards.
deadline_us=$((start_us + 30000000))
lamp_x='' lamp_y='' lit_us='' window_us='' dark_us=$start_us poll_us=0 polls=0 rgb=''
while [ "$(now_us)" -lt "$deadline_us" ]; do
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended"
    if ! shell=$(geometry) || [ -z "$shell" ]; then
        sleep 0.01
        continue
    fi
    eval "$shell" # X, Y, WIDTH, HEIGHT
    menu_bar=$((HEIGHT > 85 ? HEIGHT - 85 : 0))
    lamp_x=$((X + 64)) lamp_y=$((Y + menu_bar + 40))
    [ -n "$window_us" ] || window_us=$(now_us)
    before=$(now_us)
    rgb=$(lamp_rgb || true)
    after=$(now_us)
    poll_us=$((after - before)) polls=$((polls + 1))
    # shellcheck disable=SC2086 # "R G B", split on purpose
    if [ -n "$rgb" ] && is_lit $rgb; then
        lit_us=$after
        break
    fi
    dark_us=$before
done
[ -n "$lit_us" ] || fail "no lit lamp within 30 s (last colour: ${rgb:-none} at ${lamp_x:-?},${lamp_y:-?})"
startup_ms=$(((lit_us - start_us) / 1000))
dark_ms=$(((dark_us - start_us) / 1000))
window_ms=$(((window_us - start_us) / 1000))

# ---- CPU over the measurement window, after a short settling time

tick=$(getconf CLK_TCK)

# utime + stime of PID in clock ticks: fields 14 and 15 of its stat, counted
# after the name in parentheses (which may hold spaces).
cpu_ticks() {
    local stat fields
    stat=$(<"/proc/$1/stat")
    read -ra fields <<<"${stat##*) }"
    echo $((fields[11] + fields[12]))
}

# Context switches of all its threads: how often it wakes up.
switches() {
    cat "/proc/$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

sleep 2
app_0=$(cpu_ticks "$app_pid") xvfb_0=$(cpu_ticks "$xvfb_pid") machine_0=$(cpu_ticks "$machine_pid")
switches_0=$(switches "$app_pid")
t0=$(now_us)
sleep "$seconds"
kill -0 "$app_pid" 2>/dev/null || fail "the application ended during the measurement"
app_1=$(cpu_ticks "$app_pid") xvfb_1=$(cpu_ticks "$xvfb_pid") machine_1=$(cpu_ticks "$machine_pid")
switches_1=$(switches "$app_pid")
t1=$(now_us)

# Percent of one core for a tick count over the window.
percent() { awk -v n="$1" -v hz="$tick" -v us="$((t1 - t0))" 'BEGIN { printf "%.2f", 100 * n / hz / (us / 1e6) }'; }

# ---- resident memory at the end

memory() { awk -v key="$1:" '$1 == key { print $2 " " $3 }' "/proc/$app_pid/status"; }
rss=$(memory VmRSS)
hwm=$(memory VmHWM)

window=$(awk -v us="$((t1 - t0))" 'BEGIN { printf "%.1f", us / 1e6 }')
per_second=$(awk -v n="$((switches_1 - switches_0))" -v us="$((t1 - t0))" 'BEGIN { printf "%.0f", n / (us / 1e6) }')
# Other work on this computer slows every figure: show how busy it was.
read -r load _ </proc/loadavg
printf '\nVQX Status, %s; %s units driven; display %s; %s cores, load %s\n' \
    "$build" "$units" "$display" "$(nproc)" "$load"
printf '%-34s %s\n' "measure" "value"
printf '%-34s %s\n' "launch to first lit lamp" \
    "$startup_ms ms (window after $window_ms ms; lit after $dark_ms ms; $polls polls of ~$((poll_us / 1000)) ms)"
printf '%-34s %s\n' "CPU, VQX Status" "$(percent $((app_1 - app_0))) % of one core ($((app_1 - app_0)) ticks in $window s)"
printf '%-34s %s\n' "context switches, VQX Status" "$per_second per second (all threads)"
printf '%-34s %s\n' "CPU, Xvfb (draws what it paints)" "$(percent $((xvfb_1 - xvfb_0))) % of one core"
printf '%-34s %s\n' "CPU, vqx-machine" "$(percent $((machine_1 - machine_0))) % of one core"
printf '%-34s %s\n' "VmRSS at the end" "$rss"
printf '%-34s %s\n' "VmHWM (peak resident)" "$hwm"
