#!/usr/bin/env bash
# Builds everything twice (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# every test in both builds. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

echo "== plain build"
run_build build
echo "== sanitizer build (ASan + UBSan)"
run_build build-asan -DQZ_SANITIZE=ON

# The fuzz harnesses, briefly and side by side, when clang is there.
if command -v clang++ >/dev/null || command -v clang++-14 >/dev/null; then
    echo "== fuzz harnesses (${QZ_FUZZ_SECONDS:-20} s each)"
    QZ_JOBS=$jobs scripts/fuzz.sh "${QZ_FUZZ_SECONDS:-20}"
fi
