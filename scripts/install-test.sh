#!/usr/bin/env bash
# The packager's road: a Release build without tests (the `release` preset), installed with
# DESTDIR into a temporary prefix, then the installed qzdown --help and a download from the
# installed qzdown to the installed qzsim with the settings in a temporary XDG_CONFIG_HOME and
# the installed window's station view under Xvfb (scripts/station-x-check.sh); last the Debian
# package and its file list. QZ_BUILD_DIR names another build folder, QZ_JOBS
# the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

build=${QZ_BUILD_DIR:-build-install}
jobs=${QZ_JOBS:-$(nproc)}
echo "== Release build without tests in $build"
# The packager's preset (Release, no tests, prefix /usr); -B puts it where QZ_BUILD_DIR says.
cmake --preset release -B "$build" >/dev/null
# A packager's build keeps warnings as warnings; here none may show.
cmake --build "$build" -j "$jobs" 2>&1 | tee "$build/build.log"
if grep -q 'warning:' "$build/build.log"; then
    echo "install-test.sh: the Release build printed warnings" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qzinstall.XXXXXX")
sim_pid=
cleanup() {
    if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "== DESTDIR install"
DESTDIR="$work/root" cmake --install "$build" >/dev/null
bin=$work/root/usr/bin
for f in bin/qzdownsys bin/qzdown bin/qzsim bin/qzjob bin/qzreport "share/qzdownsys/QZDownSysCof(C).ini" \
         "share/qzdownsys/QZDownSysCof(E).ini" share/applications/org.qzdownsys.qzdownsys.desktop \
         share/icons/hicolor/scalable/apps/qzdownsys.svg share/icons/hicolor/48x48/apps/qzdownsys.png \
         share/man/man1/qzdown.1.gz share/man/man1/qzsim.1.gz share/man/man1/qzdownsys.1.gz \
         share/man/man1/qzjob.1.gz share/man/man1/qzreport.1.gz \
         share/metainfo/org.qzdownsys.qzdownsys.metainfo.xml \
         share/mime/packages/org.qzdownsys.qzdownsys.xml share/doc/qzdownsys/copyright \
         share/doc/qzdownsys/changelog.gz share/doc/qzdownsys/udev/70-qzdownsys-mm-ignore.rules \
         share/doc/qzdownsys/udev/71-qzdownsys-ftdi-latency.rules; do
    [[ -f "$work/root/usr/$f" ]] || { echo "install: $f is missing" >&2; exit 1; }
done

echo "== installed qzdown --help"
"$bin/qzdown" --help | grep -q "^Usage: qzdown "
# help2man finds the usage lines only when they start with "Usage:".
for page in qzdown qzsim qzdownsys qzjob qzreport; do
    gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | grep -q '^\.SH SYNOPSIS' ||
        { echo "install: $page.1 has no SYNOPSIS" >&2; exit 1; }
done

# Nothing next to the programs but the programs: the settings live in the user's folder.
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/qzdownsys"
settings=$XDG_CONFIG_HOME/qzdownsys/QZDownSys.ini
link=$work/ttyQZ
"$build/bin/qzsamples" --settings "$link" >"$settings"
id_code=$(sed -n 's/^ExpectedIdCode=\([0-9A-Fa-f]*\).*/\1/p' "$settings")
cp "$build/samples/QZ2-min.sys" "$work/"
"$bin/qzdown" --where | grep -qxF "settings: $settings (in the user's configuration folder, present)"

echo "== installed qzdown to installed qzsim (QZ2)"
"$bin/qzsim" --series QZ2 --link "$link" --id-code "$id_code" >/dev/null 2>"$work/qzsim.log" &
sim_pid=$!
for _ in $(seq 100); do
    [[ -e "$link" ]] && break
    sleep 0.05
done
[[ -e "$link" ]] || { echo "install: qzsim did not start" >&2; cat "$work/qzsim.log" >&2; exit 1; }
status=0
"$bin/qzdown" "$work/QZ2-min.sys" >"$work/qzdown.log" || status=$?
kill -TERM "$sim_pid" && wait "$sim_pid" || true
sim_pid=
if ((status != 0)); then
    echo "install: the installed qzdown ended with status $status" >&2
    cat "$work/qzdown.log" >&2
    exit 1
fi
grep -q "End Address:0x" "$work/qzdown.log"

echo "== installed qzdownsys: the station view under X, four simulated QZ2 started with F5"
# The Release build has no test programs: the fit of the tiles is checked with the one of the
# test build, when scripts/test.sh has made it.
fitcheck="$build/bin/station_fit_check"
[[ -x "$fitcheck" ]] || fitcheck=build/bin/station_fit_check
QZ_SAMPLES_TOOL="$build/bin/qzsamples" QZ_FIT_CHECK_TOOL="$fitcheck" \
    scripts/station-x-check.sh "$bin" "$build/samples"

echo "== Debian package"
rm -f "$build"/qzdownsys_*.deb
cmake --build "$build" --target package >/dev/null
deb=$(ls "$build"/qzdownsys_*.deb)
listing=$(dpkg -c "$deb")
for f in usr/bin/qzdownsys usr/bin/qzdown usr/bin/qzsim usr/bin/qzjob "usr/share/qzdownsys/QZDownSysCof(E).ini" \
         usr/share/applications/org.qzdownsys.qzdownsys.desktop usr/share/man/man1/qzdown.1.gz; do
    grep -qF "./$f" <<<"$listing" || { echo "install: $deb lacks $f" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libqt6serialport6
echo "== $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

# The desktop files and the package as the desktop's and Debian's own checkers read them. The
# metainfo's screenshot address is a placeholder until a packager names the real one, so the
# check does not go on the network. lintian may report only the maintainer placeholder
# (QZ_PACKAGE_CONTACT) as an error; its warnings are printed.
echo "== desktop entry, metainfo, file type, lintian"
share=$work/root/usr/share
desktop-file-validate "$share/applications/org.qzdownsys.qzdownsys.desktop"
appstreamcli validate --no-net --strict "$share/metainfo/org.qzdownsys.qzdownsys.metainfo.xml"
mime=$work/mime
mkdir -p "$mime/packages"
cp "$share/mime/packages/org.qzdownsys.qzdownsys.xml" "$mime/packages/"
update-mime-database "$mime" >/dev/null 2>&1
grep -q "application/x-qzdownsys-system:\*\.sys" "$mime/globs2"
lintian_report=$work/lintian.txt
lintian --tag-display-limit 0 "$deb" >"$lintian_report" 2>&1 || true
grep -v -e '^N:' -e 'running with root privileges' "$lintian_report" || true
if grep '^E:' "$lintian_report" | grep -v -e 'bogus-mail-host' -e 'maintainer-address'; then
    echo "install: lintian reports errors beyond the maintainer placeholder" >&2
    exit 1
fi
