#!/bin/sh
# Prepares the tests' Wine prefix before any test program runs in it.
# - Programs started side by side on a prefix that does not exist yet would
#   each try to set it up: create it once, here.
# - The first Wine program of a session starts Wine's helper processes, which
#   keep that program's output open: CTest would wait for them and count their
#   lifetime into that test. Start them here, on /dev/null, under a Wine server
#   that stays up for a minute after the last program ends.
set -eu
: "${WINEPREFIX:?}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i
    # wineboot returns before the prefix is written out; the server ends when it is.
    wineserver -w
    test -f "$WINEPREFIX/system.reg"
    echo "Wine prefix $WINEPREFIX created"
fi
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
echo "Wine prefix $WINEPREFIX is ready"
