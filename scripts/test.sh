#!/usr/bin/env bash
# Builds everything three times, by the presets of CMakePresets.json: with GCC plain (build) and
# with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan), running every test, then with
# clang (build-clang, Release), running all but the real-time integration tests; warnings are
# errors in all of them. Installs missing Debian packages first. QZ_JOBS sets the
# number of parallel jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=${QZ_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A throwaway PostgreSQL cluster for the results store's tests, stopped however the script ends.
eval "$(scripts/pg-cluster.sh start)"
trap 'scripts/pg-cluster.sh stop "$QZ_TEST_PG_DIR"' EXIT

# run_build PRESET: configure, build and test with the preset of CMakePresets.json (build
# folder, compiler, options; warnings are errors in each, and the clang preset leaves out the
# tests labelled `integration`, which the two GCC builds run).
run_build() {
    local preset=$1
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
}

echo "== plain build"
run_build plain
echo "== four stations into one PostgreSQL database, stopped and started while they run"
scripts/fleet-check.sh
echo "== sanitizer build (ASan + UBSan)"
run_build asan
echo "== clang build (Release; the integration tests run in the two builds above)"
run_build clang

# The fuzz harnesses, briefly and side by side, when clang is there.
if command -v clang++ >/dev/null || command -v clang++-14 >/dev/null; then
    echo "== fuzz harnesses (${QZ_FUZZ_SECONDS:-20} s each)"
    QZ_JOBS=$jobs QZ_FUZZ_SEED=${QZ_FUZZ_SEED:-1} scripts/fuzz.sh "${QZ_FUZZ_SECONDS:-20}"
fi
