#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from a copy of its seed corpus;
# any crash, sanitizer report, time-out or memory blow-up fails the leg.
# Skips, saying so, when clang's fuzzer runtime is not installed.
set -euo pipefail
: "${ROOT:?}" "${JOBS:=2}"
build="$ROOT/build-fuzz"
seconds="${VSA_FUZZ_SECONDS:-30}"
echo "== fuzz targets (libFuzzer, ${seconds} s each)"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <stddef.h>\n#include <stdint.h>\nint LLVMFuzzerTestOneInput(const uint8_t *d, size_t n) { (void)d; (void)n; return 0; }\n' \
    >"$probe/probe.c"
if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1 ||
    ! clang -fsanitize=fuzzer "$probe/probe.c" -o "$probe/probe" >/dev/null 2>&1; then
    echo "SKIPPED: clang with the libFuzzer runtime is not installed; no fuzzing was done"
    exit 0
fi

cmake -S "$ROOT" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSA_WERROR=ON -DVSA_BUILD_FUZZ=ON \
    -DVSA_BUILD_TESTS=OFF -DVSA_BUILD_TOOLS=ON -DVSA_BUILD_BENCH=OFF >/dev/null
available=$(cmake --build "$build" --target help)
targets=()
for src in "$ROOT"/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    # A target that CMake left out (its code is not in the tree) is not run.
    if grep -qE "vsa_fuzz(_host)?_target\($name[ )]" "$ROOT/fuzz/CMakeLists.txt" &&
        grep -qx "\.\.\. $name" <<<"$available"; then
        targets+=("$name")
    else
        echo "fuzz target $name is not built in this tree; not run"
    fi
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }
cmake --build "$build" -j "$JOBS" --target "${targets[@]}"

runs="$build/fuzz-runs"
rm -rf "$runs"
mkdir -p "$runs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for name in "${targets[@]}"; do
    mkdir -p "$runs/$name/corpus" "$runs/$name/artifacts"
    if [ -d "$ROOT/fuzz/corpus/$name" ]; then
        cp "$ROOT/fuzz/corpus/$name"/* "$runs/$name/corpus/"
    fi
    (cd "$runs/$name" && TMPDIR="$runs/$name" "$build/fuzz/$name" -max_total_time="$seconds" \
        -rss_limit_mb=512 -timeout=10 -print_final_stats=1 -artifact_prefix="$runs/$name/artifacts/" \
        corpus >"$runs/$name/log" 2>&1) &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    name=${targets[$i]}
    if wait "${pids[$i]}"; then
        stats=$(grep -E '^stat::number_of_executed_units' "$runs/$name/log" | awk '{print $2}')
        echo "fuzz $name: passed, ${seconds} s, ${stats:-?} inputs run"
    else
        failed=1
        echo "fuzz $name: FAILED (log: $runs/$name/log)"
        grep -m 20 -E 'ERROR|check failed|runtime error|Test unit written|SUMMARY' "$runs/$name/log" || true
    fi
done
[ "$failed" -eq 0 ] || { echo "fuzzing found faults; reproducers in $runs/*/artifacts"; exit 1; }
