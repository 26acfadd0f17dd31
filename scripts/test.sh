#!/usr/bin/env bash
# Builds everything three times: with GCC plain and with AddressSanitizer +
# UndefinedBehaviorSanitizer, then with clang (Release); every test runs in each build and
# warnings are errors in all of them. Installs missing Debian packages first. QZ_JOBS sets the
# number of parallel jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

jobs=${QZ_JOBS:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# run_build DIR BUILD_TYPE [CMAKE_ARGS...]
run_build() {
    local dir=$1 type=$2
    shift 2
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
          "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

echo "== plain build"
run_build build RelWithDebInfo
echo "== sanitizer build (ASan + UBSan)"
run_build build-asan RelWithDebInfo -DQZ_SANITIZE=ON
echo "== clang build (Release)"
run_build build-clang Release -DCMAKE_CXX_COMPILER=clang++ -DQZ_FUZZ=OFF

# The fuzz harnesses, briefly and side by side, when clang is there.
if command -v clang++ >/dev/null || command -v clang++-14 >/dev/null; then
    echo "== fuzz harnesses (${QZ_FUZZ_SECONDS:-20} s each)"
    QZ_JOBS=$jobs QZ_FUZZ_SEED=${QZ_FUZZ_SEED:-1} scripts/fuzz.sh "${QZ_FUZZ_SECONDS:-20}"
fi
