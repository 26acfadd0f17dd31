#!/usr/bin/env bash
# Four stations of four simulated QZ2 each, every station a qzdown process with a store of its
# own, all sending to one PostgreSQL database that is stopped in the middle of a round and
# started again two rounds later. At the end every run is in the database once, and each
# station's count there equals the lines of its own record file.
#
#   scripts/fleet-check.sh [ROUNDS]     (QZ_BUILD_DIR: the build folder, default build)
#
# Uses the cluster of QZ_TEST_PG and QZ_TEST_PG_CTL (scripts/pg-cluster.sh), or starts its own.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-6}
bin=$PWD/${QZ_BUILD_DIR:-build}/bin
sample=$PWD/${QZ_BUILD_DIR:-build}/samples/QZ2-min.sys
own_cluster=0
if [ -z "${QZ_TEST_PG:-}" ] || [ -z "${QZ_TEST_PG_CTL:-}" ]; then
    eval "$(scripts/pg-cluster.sh start)"
    own_cluster=1
fi
work=$(mktemp -d /tmp/qz-fleet.XXXXXX)
chmod 755 "$work"
sims=()
cleanup() {
    for p in "${sims[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    $QZ_TEST_PG_CTL start >/dev/null 2>&1 || true
    if ((own_cluster)); then scripts/pg-cluster.sh stop "$QZ_TEST_PG_DIR"; fi
    rm -rf "$work"
}
trap cleanup EXIT

psql "$QZ_TEST_PG" -qc "DROP DATABASE IF EXISTS qzfleet" >/dev/null
psql "$QZ_TEST_PG" -qc "CREATE DATABASE qzfleet" >/dev/null
database="$QZ_TEST_PG dbname=qzfleet"

for s in 1 2 3 4; do
    d=$work/s$s
    mkdir -p "$d/state"
    cp "$sample" "$d/"
    "$bin/qzsamples" --settings "$d/tty1" >"$d/QZDownSys.ini"
    id_code=$(sed -n 's/^ExpectedIdCode=\([0-9A-Fa-f]*\).*/\1/p' "$d/QZDownSys.ini")
    for k in 2 3 4; do sed -i "s|^Device1=.*|&\nDevice$k=$d/tty$k|" "$d/QZDownSys.ini"; done
    printf '[Fleet]\nDatabase=%s\nStation=station-%s\nOperator=fleet-check\n' "$database" "$s" \
        >>"$d/QZDownSys.ini"
    for k in 1 2 3 4; do
        # A controller of its own at each position: its own identity.
        "$bin/qzsim" --series QZ2 --id-code "$id_code" --identity "515A20270000$s$k""A1" \
            --link "$d/tty$k" >/dev/null 2>&1 &
        sims+=($!)
    done
done
for s in 1 2 3 4; do
    for k in 1 2 3 4; do
        for _ in $(seq 100); do [ -e "$work/s$s/tty$k" ] && break; sleep 0.05; done
    done
done

run_round() {
    for s in 1 2 3 4; do
        d=$work/s$s
        XDG_STATE_HOME=$d/state "$bin/qzdown" --settings "$d/QZDownSys.ini" "$d/QZ2-min.sys" \
            --port 1,2,3,4 --record "$d/runs.jsonl" >"$d/round.log" 2>&1 &
    done
}
stopped=0
for round in $(seq "$rounds"); do
    run_round
    if ((round == 2)); then sleep 0.3; $QZ_TEST_PG_CTL stop; stopped=1; echo "== database stopped"; fi
    if ((round == 4)); then sleep 0.3; $QZ_TEST_PG_CTL start; stopped=0; echo "== database started"; fi
    wait $(jobs -p | grep -v -F -x -f <(printf '%s\n' "${sims[@]}")) 2>/dev/null || true
    waiting=""
    for s in 1 2 3 4; do
        waiting+=" $("$bin/qzreport" --store "$work/s$s/state/qzdownsys/runs.sqlite" --waiting)"
    done
    echo "== round $round: runs waiting per station:$waiting"
done

if ((stopped)); then $QZ_TEST_PG_CTL start; echo "== database started"; fi

status=0
total=0
for s in 1 2 3 4; do
    d=$work/s$s
    # Whatever still waits goes now (a station's next program would send it too).
    "$bin/qzreport" --store "$d/state/qzdownsys/runs.sqlite" --settings "$d/QZDownSys.ini" \
        --upload >/dev/null
    records=$(wc -l <"$d/runs.jsonl")
    rows=$(psql "$database" -tAc "SELECT COUNT(*) FROM qz_runs WHERE station_name = 'station-$s'")
    distinct=$(psql "$database" -tAc \
        "SELECT COUNT(DISTINCT run_id) FROM qz_runs WHERE station_name = 'station-$s'")
    echo "station-$s: $records records, $rows rows, $distinct distinct run ids"
    if [ "$records" != "$rows" ] || [ "$rows" != "$distinct" ]; then status=1; fi
    total=$((total + records))
done
echo "all: $total records, $(psql "$database" -tAc "SELECT COUNT(*) FROM qz_runs") rows"
if ((status)); then echo "fleet-check: FAILED" >&2; else echo "fleet-check: every run once"; fi
exit $status
