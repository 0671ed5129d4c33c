#!/usr/bin/env bash
# Reads VexanSendAudio.dll's export and import tables and fails on any
# deviation: a 32-bit PE DLL named VexanSendAudio.dll that exports exactly the
# listed C functions by their plain names (no ordinals only, no forwarders) and
# imports nothing but system DLLs: no libgcc, libstdc++ or winpthread DLL.
# Usage: check_dll.sh <objdump> <dll> <exports.txt>
set -euo pipefail
objdump=$1
dll=$2
expected=$3

dump=$("$objdump" -p "$dll")
fail=0
problem() { echo "$*"; fail=1; }

grep -q 'file format pei-i386' <<<"$dump" || problem "not a 32-bit PE image"
characteristics=$(sed -n '/^Characteristics/,/^$/p' <<<"$dump")
grep -qx $'\tDLL' <<<"$characteristics" || problem "not marked as a DLL"
for flag in DYNAMIC_BASE NX_COMPAT; do
    grep -qw "$flag" <<<"$dump" || problem "DllCharacteristics lack $flag"
done

name=$(sed -n 's/^Name[[:space:]]\+[0-9a-fA-F]\+[[:space:]]\+//p; T; q' <<<"$dump")
[ "$name" = "VexanSendAudio.dll" ] || problem "export directory names the DLL '$name'"

# The name pointer table: "[ n] Name" lines.
actual=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]\+\][[:space:]]\+//p' | sort)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
if [ "$actual" != "$want" ]; then
    problem "exports differ from $expected:"
    diff <(echo "$want") <(echo "$actual") || true
fi
# Every export has a name, none is forwarded to another DLL.
table=$(sed -n '/^Export Address Table/,/^$/p' <<<"$dump")
addresses=$(grep -cE '^[[:space:]]*\[[[:space:]]*[0-9]+\]' <<<"$table" || true)
[ "$addresses" -eq "$(wc -l <<<"$want")" ] || problem "export address table has $addresses entries"
if grep -qi 'forwarder' <<<"$table"; then
    problem "an export is forwarded"
fi

# Imports: system DLLs only, and the two the library cannot do without.
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$dump" | tr '[:upper:]' '[:lower:]' | sort -u)
while read -r lib; do
    [ -n "$lib" ] || continue
    case "$lib" in
        kernel32.dll | ws2_32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
        *) problem "imports $lib, which is not a system DLL the library may use" ;;
    esac
done <<<"$imports"
for lib in kernel32.dll ws2_32.dll; do
    grep -qx "$lib" <<<"$imports" || problem "does not import $lib"
done

if [ "$fail" -ne 0 ]; then
    exit 1
fi
echo "$name: $(wc -l <<<"$actual") exports as listed; imports $(tr '\n' ' ' <<<"$imports")"
