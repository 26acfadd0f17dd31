#!/usr/bin/env bash
# Builds everything twice with GCC (plain, and with AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test in both builds, then builds once more with clang (Release). Warnings are
# errors in all three. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=${QZ_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_build() {
    local dir=$1
    shift
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

echo "== plain build"
run_build build
echo "== sanitizer build (ASan + UBSan)"
run_build build-asan -DQZ_SANITIZE=ON
echo "== clang build (Release)"
configure_and_build build-clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++
