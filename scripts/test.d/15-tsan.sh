#!/usr/bin/env bash
# The load test, the fault tests and the tests that use the device link, under
# ThreadSanitizer: instances on different threads share the link's time-out
# and nothing else; any report fails the run.
set -euo pipefail
: "${ROOT:?}" "${JOBS:=2}"
build="$ROOT/build-tsan"
echo "== thread sanitizer build, load and link tests"
cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSA_WERROR=ON \
    -DVSA_SANITIZE=thread -DVSA_BUILD_TOOLS=OFF >/dev/null
# Tests for Windows alone (test_*win32*) are not built here.
mapfile -t tests < <(cd "$ROOT/tests" && ls test_load.cpp test_net_*.cpp test_faults.cpp test_sendaudio_send.cpp 2>/dev/null |
    grep -v win32 | sed 's/\.cpp$//')
[ ${#tests[@]} -gt 0 ] || { echo "no tests to run under the thread sanitizer"; exit 1; }
cmake --build "$build" -j "$JOBS" --target "${tests[@]}"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:report_signal_unsafe=1"
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
(cd "$build" && ctest -j "$JOBS" --timeout 600 -R "$regex")
