#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (build-fuzz) and runs them all at once,
# each for SECONDS (default 20), starting from the committed seed corpus. New inputs go to a
# working corpus under build-fuzz/corpus; an input that breaks a property or crashes is kept as
# build-fuzz/findings/<harness>-crash-* and makes the script fail.
# QZ_FUZZ_SEED fixes libFuzzer's seed (the test command uses 1, so that its short runs take the
# same road every time); without it every run takes a new one.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
all=(KeyFileFuzz LanguageFuzz SystemFileFuzz DialogChecksFuzz HandshakeEngineFuzz BootModeEngineFuzz ReleaseFuzz)
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=("${all[@]}")

clang=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$clang" ]; then
    echo "fuzz.sh: clang++ is not installed" >&2
    exit 1
fi

dir=build-fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# The fuzz preset, with the clang that is there (clang++ or clang++-14).
cmake --preset fuzz -DCMAKE_CXX_COMPILER="$clang" "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${QZ_JOBS:-6}" --target "${harnesses[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$dir/findings"
pids=()
for h in "${harnesses[@]}"; do
    mkdir -p "$dir/corpus/$h"
    "$dir/fuzz/$h" -max_total_time="$seconds" -print_final_stats=1 -seed="${QZ_FUZZ_SEED:-0}" \
        -artifact_prefix="$dir/findings/$h-" "$dir/corpus/$h" "tests/fuzz/corpus/$h" \
        >"$dir/$h.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!harnesses[@]}"; do
    h=${harnesses[$i]}
    if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$h.log" | tail -1)
    persec=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/$h.log" | tail -1)
    printf '%-18s %-6s %10s runs %8s runs/s\n' "$h" "$status" "${runs:-?}" "${persec:-?}"
    [ "$status" = ok ] || tail -30 "$dir/$h.log" >&2
done
exit $failed
