#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests: initdb and pg_ctl as an unprivileged user, on a
# Unix socket in a temporary folder, no TCP port.
#
#   eval "$(scripts/pg-cluster.sh start)"   # sets QZ_TEST_PG (a libpq connection string),
#                                           # QZ_TEST_PG_DIR and QZ_TEST_PG_CTL
#   scripts/pg-cluster.sh stop "$QZ_TEST_PG_DIR"
#
# As root the cluster runs as the user qztest (made when missing); otherwise as the caller.
# Installs the Debian package postgresql when no initdb is found. The cluster runs without fsync
# (a throwaway one); QZ_PG_FSYNC=on keeps it, for the benchmark.
set -euo pipefail

bindir() {
    local d
    d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
    if [ -z "$d" ] || [ ! -x "$d/initdb" ]; then
        local SUDO=""
        [ "$(id -u)" -ne 0 ] && SUDO="sudo"
        $SUDO apt-get update -qq >&2
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
            postgresql >&2
        d=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
    fi
    echo "$d"
}

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u qztest -- "$@"
    else
        "$@"
    fi
}

case "${1:-}" in
start)
    bin=$(bindir)
    owner=$(id -un)
    if [ "$(id -u)" -eq 0 ]; then
        id qztest >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin qztest
        owner=qztest
    fi
    dir=$(mktemp -d /tmp/qz-pg.XXXXXX)
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown qztest "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U "$owner" --auth=trust -E UTF8 --no-sync >"$dir/initdb.log" 2>&1
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
        -o "-k $dir -c listen_addresses= -c max_connections=600 -c fsync=${QZ_PG_FSYNC:-off}" start >&2
    echo "export QZ_TEST_PG='host=$dir user=$owner dbname=postgres'"
    echo "export QZ_TEST_PG_DIR='$dir'"
    # Stops and starts the cluster for the fault tests: QZ_TEST_PG_CTL stop|start.
    echo "export QZ_TEST_PG_CTL='$(cd "$(dirname "$0")" && pwd)/pg-cluster.sh ctl $dir'"
    ;;
ctl)
    bin=$(bindir)
    dir=$2
    case "$3" in
    stop) as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >&2 ;;
    start) as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
        -o "-k $dir -c listen_addresses= -c max_connections=600 -c fsync=${QZ_PG_FSYNC:-off}" start >&2 ;;
    esac
    ;;
stop)
    bin=$(bindir)
    dir=$2
    case "$dir" in /tmp/qz-pg.*) ;; *) echo "not a test cluster: $dir" >&2; exit 2 ;; esac
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >&2 || true
    rm -rf "$dir"
    ;;
*)
    echo "usage: $0 start | stop DIR | ctl DIR stop|start" >&2
    exit 2
    ;;
esac
