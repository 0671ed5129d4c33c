#!/bin/sh
# Creates the tests' Wine prefix once, before any test program runs in it:
# programs started side by side on a prefix that does not exist yet would each
# try to set it up.
set -eu
: "${WINEPREFIX:?}"
if [ -f "$WINEPREFIX/system.reg" ]; then
    echo "Wine prefix $WINEPREFIX is ready"
    exit 0
fi
wineboot -i
# wineboot returns before the prefix is written out; the server ends when it is.
wineserver -w
test -f "$WINEPREFIX/system.reg"
echo "Wine prefix $WINEPREFIX created"
