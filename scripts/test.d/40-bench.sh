#!/usr/bin/env bash
# Builds the benchmarks and runs each of them once, briefly: this leg fails
# only if a benchmark does not build or crashes; no figure is checked.
set -euo pipefail
: "${ROOT:?}" "${JOBS:=2}"
build="$ROOT/build-bench"
echo "== benchmarks, one brief run each"
cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVSA_WERROR=ON -DVSA_BUILD_BENCH=ON \
    -DVSA_BUILD_TESTS=ON -DVSA_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$JOBS" --target vsa_bench vexan-gateway vexan-device vexan-synth vsa_talk_delay
(cd "$build" && ctest --output-on-failure --no-tests=error -R "^bench_(gateway_)?smoke$")
