#!/usr/bin/env bash
# Fails when the shared library's dynamic symbol table holds any export other
# than the listed C functions, misses one of them, or has the wrong SONAME.
set -euo pipefail
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
if [ "$actual" != "$want" ]; then
    echo "exports differ from $expected:"
    diff <(echo "$want") <(echo "$actual") || true
    exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
if [ "$soname" != "libvexansendaudio.so.0" ]; then
    echo "SONAME is '$soname', expected libvexansendaudio.so.0"
    exit 1
fi
echo "exports: $(echo "$actual" | wc -l) functions, as listed; SONAME $soname"
