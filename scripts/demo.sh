#!/usr/bin/env bash
# The demonstration: builds everything, then downloads a sample system file into a simulated QZ2
# over a pseudo-terminal with the command-line tool, from a program folder of its own.
#
#   scripts/demo.sh [--series QZ1|QZ2|QZ4|QZ6] [--quick]
#
# --series picks another sample (default QZ2); --quick takes the smallest range a normal download
# takes instead of the 64 KiB sample. On a desktop (DISPLAY set, a terminal to ask on) it
# offers the same download in the window afterwards. QZ_BUILD_DIR names another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

series=QZ2
quick=0
while (($#)); do
    case "$1" in
        --series) series=${2:?--series needs QZ1, QZ2, QZ4 or QZ6}; shift 2 ;;
        --quick) quick=1; shift ;;
        -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "demo: unknown argument $1" >&2; exit 2 ;;
    esac
done
case "$series" in
    QZ1|QZ2|QZ4|QZ6) ;;
    *) echo "demo: no sample for series $series (QZ1, QZ2, QZ4 or QZ6)" >&2; exit 2 ;;
esac

scripts/deps.sh

build=${QZ_BUILD_DIR:-build}
echo "== building in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${QZ_BUILD_TYPE-RelWithDebInfo}" >/dev/null
cmake --build "$build" -j "$(nproc)"

bin=$PWD/$build/bin
sample=$PWD/$build/samples/$series.sys
if ((quick)); then sample=$PWD/$build/samples/$series-min.sys; fi

# The program folder: the tool, its language files and a settings file whose COM1 is the
# simulator's pseudo-terminal.
folder=$(mktemp -d "${TMPDIR:-/tmp}/qzdemo.XXXXXX")
sim_pid=
cleanup() {
    if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$folder"
}
trap cleanup EXIT

link=$folder/ttyQZ
cp "$bin/qzdown" "$bin/QZDownSysCof(C).ini" "$bin/QZDownSysCof(E).ini" "$folder/"
"$bin/qzsamples" --settings "$link" >"$folder/QZDownSys.ini"
id_code=$(sed -n 's/^ExpectedIdCode=\([0-9A-Fa-f]*\).*/\1/p' "$folder/QZDownSys.ini")
# The download writes the controller's identity into the file; the built sample stays as it is.
cp "$sample" "$folder/"
file=$folder/$(basename "$sample")

start_sim() {
    local args=(--series "$series" --link "$link" --dump-flash "$folder/flash.bin")
    # The second download finds the controller as the first left it.
    if [[ -e "$folder/flash.bin" ]]; then args+=(--load-flash "$folder/flash.bin"); fi
    # A controller that holds the installation's ID code from an earlier download: the normal
    # download then goes its whole way (version check, identity write-back).
    if [[ "$series" != QZ6 ]]; then args+=(--id-code "$id_code"); fi
    "$bin/qzsim" "${args[@]}" >/dev/null 2>"$folder/qzsim.log" &
    sim_pid=$!
    for _ in $(seq 100); do
        [[ -e "$link" ]] && return 0
        sleep 0.05
    done
    echo "demo: the simulator did not start:" >&2
    cat "$folder/qzsim.log" >&2
    exit 1
}

stop_sim() {
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

echo "== simulated $series on a pseudo-terminal; qzdown $(basename "$file")"
if ((!quick)); then
    echo "   (64 KiB at one page per status reply, about a minute; --quick takes seconds)"
fi
start_sim
status=0
"$folder/qzdown" "$file" || status=$?
stop_sim
echo "== simulator: $(sed -n 's/^qzsim: //p' "$folder/qzsim.log")"

if ((status != 0)); then
    echo "demo: qzdown ended with status $status" >&2
    exit "$status"
fi
echo "== the download ended with the SendFinish text (exit status 0)"

# The same controller takes the next normal download: the sample's range programs the version
# page back that every download erases (the quick QZ2 and QZ4 ranges do not; the log says so).
if ((!quick)) || [[ "$series" == QZ1 || "$series" == QZ6 ]]; then
    echo "== the same controller again (its flash kept), qzdown --fast"
    start_sim
    status=0
    "$folder/qzdown" --fast "$file" || status=$?
    stop_sim
    if ((status != 0)); then
        echo "demo: the second download ended with status $status" >&2
        exit "$status"
    fi
    echo "== the second download ended with the SendFinish text, the identity kept"
fi

if [[ -n "${DISPLAY:-}" && -t 0 && -x "$bin/qzdownsys" ]]; then
    read -r -p "Try the same download in the window? [y/N] " answer
    if [[ "$answer" == [yY]* ]]; then
        cp "$bin/qzdownsys" "$folder/"
        cp "$sample" "$folder/"
        start_sim
        echo "In the window: open $file, confirm the settings (port COM1) and start the download."
        "$folder/qzdownsys" || true
        stop_sim
    fi
fi
