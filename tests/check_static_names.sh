#!/usr/bin/env bash
# Fails when the static archive defines a global name other than the listed C
# exports and the library's own vsa:: names: a host linking it statically must
# not meet a CSendAudio or a G711_* of ours beside its own. The compiler's own
# (the C++ runtime's personality reference, the standard library's weak
# instances, a sanitizer's indicators of our names) are shared with the host by
# design. Names are classed by their mangled form, which puts the namespace
# first whatever the return type.
set -euo pipefail
archive=$1
expected=$2
names=$(nm -g --defined-only "$archive" | awk 'NF >= 3 { print $3 }' | sort -u)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
nested='(TV|TI|TS|GV|TT|Z)?N[rVKRO]*'
ours="^(__odr_asan\\.)?_Z${nested}3vsa"
compilers="^(DW\\.ref\\.__gxx_personality_v0$|_Z(TV|TI|TS|GV|TT|Z)?(N[rVKRO]*)?(St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx))"
stray=$(comm -23 <(echo "$names") <(echo "$want") | grep -Ev "$ours" | grep -Ev "$compilers" || true)
missing=$(comm -13 <(echo "$names") <(echo "$want"))
if [ -n "$stray" ] || [ -n "$missing" ]; then
    [ -z "$stray" ] || printf 'global names outside vsa:: and the exports:\n%s\n' "$(echo "$stray" | c++filt)"
    [ -z "$missing" ] || printf 'exports missing:\n%s\n' "$missing"
    exit 1
fi
echo "static archive: $(echo "$want" | wc -l) exports and $(echo "$names" | grep -Ec "$ours") vsa:: names, nothing else"
