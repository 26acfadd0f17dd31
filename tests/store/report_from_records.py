#!/usr/bin/env python3
"""The report figures computed straight from the JSON-lines run records, independently of the
store: a unit is a controller (its identity, or a run of its own without one); a stopped run is
no unit; passed units' last run finished; first-pass units' first run finished."""
import json
import sys
from datetime import datetime, timezone


def parse(t):
    return datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)


def key(rec, by, n):
    if by == "all":
        return "all"
    if by == "station":
        return rec["host"]
    if by == "job":
        return rec["job_name"] + " " + rec["job_version"] if rec.get("job_name") else "(no job)"
    if by == "hour":
        return parse(rec["start_utc"]).strftime("%Y-%m-%d %H")
    raise SystemExit("unknown grouping " + by)


def main():
    day, by, path = sys.argv[1], sys.argv[2], sys.argv[3]
    groups = {}
    with open(path, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    records = [r for r in records if r["start_utc"].startswith(day)]
    records.sort(key=lambda r: r["start_utc"])
    for n, rec in enumerate(records):
        g = groups.setdefault(key(rec, by, n), {"runs": 0, "stopped": 0, "not_finished": 0,
                                                 "units": {}, "start": None, "end": None})
        g["runs"] += 1
        finished = rec["result"] == "finished"
        if not finished:
            g["not_finished"] += 1
        if rec["result"] == "stopped":
            g["stopped"] += 1
            continue
        s, e = parse(rec["start_utc"]), parse(rec["end_utc"])
        g["start"] = s if g["start"] is None else min(g["start"], s)
        g["end"] = e if g["end"] is None else max(g["end"], e)
        unit = rec["identity"] or "run%d" % n
        first, _ = g["units"].get(unit, (finished, finished))
        g["units"][unit] = (first, finished)
    out = []
    for k in sorted(groups):
        g = groups[k]
        units = len(g["units"])
        passed = sum(1 for f, l in g["units"].values() if l)
        first = sum(1 for f, l in g["units"].values() if f)
        span = (g["end"] - g["start"]).total_seconds() if g["start"] else 0
        out.append({"group": k, "runs": g["runs"], "units": units, "passed": passed,
                    "failed": units - passed, "stopped": g["stopped"], "first_passed": first,
                    "first_pass_yield": first / units if units else 0,
                    "last_pass_yield": passed / units if units else 0,
                    "units_per_hour": units * 3600 / span if span > 0 else 0,
                    "not_finished": g["not_finished"]})
    json.dump(out, sys.stdout, indent=1)


main()
