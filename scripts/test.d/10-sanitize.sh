#!/usr/bin/env bash
# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, leak
# checking on; any report fails the run.
set -euo pipefail
: "${ROOT:?}" "${JOBS:=2}"
build="$ROOT/build-asan"
echo "== sanitizer build and tests (address, undefined)"
cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DVSA_WERROR=ON \
    -DVSA_SANITIZE=address,undefined -DVSA_BUILD_TESTS=ON -DVSA_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "${VSA_BUILD_JOBS:-$JOBS}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The install test builds its own host outside the sanitizer flags.
(cd "$build" && ${VSA_TEST_PIN:-} ctest -j "$JOBS" --timeout 600 --no-tests=error -E '^install_package$')
