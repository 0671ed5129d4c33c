#!/usr/bin/env bash
# Under ThreadSanitizer: the load test, the fault tests and the tests that use
# the device link (instances on different threads share the link's time-out
# and nothing else), and the gateway's suite (a worker thread per device
# beside the server's threads). Any report fails the run.
set -euo pipefail
: "${ROOT:?}" "${JOBS:=2}"
build="$ROOT/build-tsan"
echo "== thread sanitizer build: load, link and gateway tests"
cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSA_WERROR=ON \
    -DVSA_SANITIZE=thread -DVSA_BUILD_TESTS=ON -DVSA_BUILD_TOOLS=ON >/dev/null
mapfile -t tests < <(cd "$ROOT/tests" && ls test_load.cpp test_net_*.cpp test_faults.cpp test_sendaudio_send.cpp 2>/dev/null |
    grep -v win32 | sed 's/\.cpp$//')
[ ${#tests[@]} -gt 0 ] || { echo "no tests to run under the thread sanitizer"; exit 1; }
targets=("${tests[@]}")
# Each GoogleTest case is a test named <program>.<suite>.<case>.
regex="^($(IFS='|'; echo "${tests[*]}"))\\."
if [ -f "$build/gateway/Makefile" ]; then
    # The gateway tests run the gateway against stand-in devices made by the tools.
    targets+=(vexan-gateway test_gateway_units vexan-device vexan-encode vexan-synth vexan-snr)
    regex="$regex|^gateway_"
else
    echo "vexan-gateway is not configured: its suite is not run under the thread sanitizer"
fi
cmake --build "$build" -j "$JOBS" --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:report_signal_unsafe=1"
# The hostile clients' memory case measures resident memory, which the
# sanitizer's shadow memory makes meaningless, and takes minutes here; the
# stopping case times the exit against a decode of a 153 MB upload, which
# this sanitizer slows past the case's bound under a full suite's load. The
# other legs run both.
(cd "$build" && ctest -j "$JOBS" --timeout 600 --no-tests=error -R "$regex" \
    -E '^gateway_hostile_(memory|stopping)$')
