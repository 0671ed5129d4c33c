#!/usr/bin/env bash
# The Windows leg: cross-builds VexanSendAudio.dll and the tests for 32-bit
# Windows with mingw-w64 and runs them under Wine. Skipped where the
# cross-compiler or Wine is missing.
set -euo pipefail
root=${ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
build="$root/build-win32"

echo "== windows (i686, mingw-w64) build and tests under Wine"
for tool in i686-w64-mingw32-g++-posix i686-w64-mingw32-gcc-posix i686-w64-mingw32-objdump wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "skipped: $tool not found"
        exit 0
    fi
done

start=$(date +%s)
# The documented configure line (README, cmake/WINDOWS.md), with warnings as errors and the tests.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVSA_WERROR=ON -DVSA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

# One prefix per run: a fresh one, created before the tests start (the
# wine_prefix test finds it ready).
prefix="$build/wineprefix"
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$prefix"
"$root/tests/win32/wineprefix.sh"

status=0
(cd "$build" && ctest -j "$jobs" --timeout 300 --no-tests=error) || status=$?
# End this prefix's Wine server once the last program has gone.
wineserver -k 2>/dev/null || true

# CTest shows that a test was skipped, the test says why.
sed -n 's/^skipped: /== windows skipped: /p' "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true
# The package for download, made by the package_zip test.
for zip in "$build"/VexanSendAudio-*-win32.zip; do
    if [ -f "$zip" ]; then echo "== windows package: $zip"; fi
done
echo "== windows leg: $(( $(date +%s) - start )) s"
exit "$status"
