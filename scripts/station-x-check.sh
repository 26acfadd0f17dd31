#!/usr/bin/env bash
# The station view under a real X server (Xvfb), driven by keys as an operator drives it:
# `qzdownsys --station --simulate QZ2:4 --record FILE SYSFILE`, Ctrl+E and Enter to confirm the
# settings, F5 to start every position; then FILE must hold four finished runs of four
# controllers with identities of their own. Then, on the 1366x768 screen at scale 1 and 2: the
# window of 16 positions lies within the screen; station_fit_check shows 4, 8 and 16 positions in
# the states of a line and checks that the window, the counters and every tile fit, each tile
# with its verdict and reason line uncut (QZ_FIT_CHECK_TOOL, else BINDIR/station_fit_check; left
# out with a note when there is none). With QZ_XCHECK_SHOTS=FOLDER its screens are saved there.
#
#   scripts/station-x-check.sh BINDIR SAMPLES
#
# BINDIR holds qzdownsys (and its language files where it looks for them) and qzsamples;
# SAMPLES is a folder of sample system files (QZ2-min.sys). Needs Xvfb (xvfb-run) and xdotool.
set -euo pipefail

bin=${1:?usage: station-x-check.sh BINDIR SAMPLES}
samples=${2:?usage: station-x-check.sh BINDIR SAMPLES}
qzsamples=${QZ_SAMPLES_TOOL:-$bin/qzsamples}
fitcheck=${QZ_FIT_CHECK_TOOL:-$bin/station_fit_check}
screen_size=1366x768

# Under a display of its own, whatever the caller has.
if [[ -z "${QZ_XCHECK_INNER:-}" ]]; then
    export QZ_XCHECK_INNER=1
    exec xvfb-run -a -s "-screen 0 ${screen_size}x24 -nolisten tcp" "$0" "$@"
fi

# The X server's windows, also for a caller whose tests run offscreen.
export QT_QPA_PLATFORM=xcb
work=$(mktemp -d "${TMPDIR:-/tmp}/qzxcheck.XXXXXX")
app_pid=
cleanup() {
    if [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null; then
        kill -TERM "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "station-x-check: $*" >&2
    [[ -f "$work/qzdownsys.log" ]] && cat "$work/qzdownsys.log" >&2
    exit 1
}

export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
unset QZDOWNSYS_SIMULATE
mkdir -p "$XDG_CONFIG_HOME/qzdownsys"
# The demonstration settings (English texts): the sample's job, the installation's ID code.
"$qzsamples" --settings /dev/null >"$XDG_CONFIG_HOME/qzdownsys/QZDownSys.ini"
cp "$samples/QZ2-min.sys" "$work/"
record=$work/runs.jsonl

# The window `title` once it is shown (within `seconds`), or nothing.
window() {
    local title=$1 seconds=$2 id
    for _ in $(seq $((seconds * 10))); do
        id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -1 || true)
        [[ -n "$id" ]] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}
keys() {
    local id=$1
    shift
    xdotool windowfocus --sync "$id"
    xdotool key --clearmodifiers "$@"
}

"$bin/qzdownsys" --station --simulate QZ2:4 --record "$record" "$work/QZ2-min.sys" \
    >"$work/qzdownsys.log" 2>&1 &
app_pid=$!

station=$(window "Production station" 30) || fail "the station window did not show"
keys "$station" ctrl+e
dialog=$(window "Download Settings" 10) || fail "Ctrl+E showed no settings dialog"
keys "$dialog" Return
for _ in $(seq 50); do
    xdotool search --onlyvisible --name "^Download Settings\$" >/dev/null 2>&1 || break
    sleep 0.1
done
xdotool search --onlyvisible --name "^Download Settings\$" >/dev/null 2>&1 &&
    fail "Enter did not close the settings dialog"
keys "$station" F5

# Four classic QZ2 runs of the smallest range take about 12 s side by side.
for _ in $(seq 1200); do
    [[ -f "$record" ]] && (($(wc -l <"$record") >= 4)) && break
    kill -0 "$app_pid" 2>/dev/null || fail "qzdownsys ended during the runs"
    sleep 0.1
done
[[ -f "$record" ]] || fail "no record was written"
lines=$(wc -l <"$record")
((lines == 4)) || fail "the record holds $lines runs, not 4"
finished=$(grep -c '"result":"finished"' "$record" || true)
((finished == 4)) || fail "$finished of 4 runs finished: $(cat "$record")"
devices=$(grep -o '"device":"simulated QZ2 #[1-4]"' "$record" | sort -u | wc -l)
((devices == 4)) || fail "the runs are not those of the four positions"
identities=$(grep -o '"identity":"[0-9A-F]*"' "$record" | sort -u | wc -l)
((identities == 4)) || fail "the four controllers do not have four identities"
echo "station-x-check: F5 ran four simulated QZ2 to the end under X; four records"
kill -TERM "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=

# Sixteen positions at scale 1 and 2: the window the station opens lies within the screen.
for scale in 1 2; do
    QT_SCALE_FACTOR=$scale "$bin/qzdownsys" --station --simulate QZ2:16 \
        --record "$work/fit.jsonl" "$work/QZ2-min.sys" >"$work/qzdownsys.log" 2>&1 &
    app_pid=$!
    station=$(window "Production station" 30) || fail "the station of 16 did not show"
    sleep 1
    eval "$(xdotool getwindowgeometry --shell "$station")"
    ((X >= 0 && Y >= 0 && X + WIDTH <= ${screen_size%x*} && Y + HEIGHT <= ${screen_size#*x})) ||
        fail "16 positions at scale $scale: the window ${WIDTH}x${HEIGHT}+$X+$Y leaves the screen"
    echo "station-x-check: 16 positions at scale $scale open ${WIDTH}x${HEIGHT}+$X+$Y"
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    app_pid=
done

if [[ ! -x "$fitcheck" ]]; then
    echo "station-x-check: no $fitcheck: the fit of the tiles is not checked"
    exit 0
fi
shots=${QZ_XCHECK_SHOTS:-$work/shots}
mkdir -p "$shots"
for case in "4 1 english" "8 1 english" "16 1 english" "16 2 english" "8 1 chinese" "16 2 chinese"; do
    read -r count scale language <<<"$case"
    name=station-$count-$language$([[ $scale == 1 ]] || echo "-scale$scale").png
    QT_SCALE_FACTOR=$scale "$fitcheck" "$count" "$shots/$name" "$language" \
        2>"$work/fit.err" || { cat "$work/fit.err" >&2; fail "$count positions at scale $scale ($language) do not fit"; }
done
echo "station-x-check: 4, 8 and 16 positions fit at scale 1 and 2, counters and every tile whole"
