#!/usr/bin/env bash
# Fails when the static archive defines a global name other than the listed C
# exports and the library's own vsa:: names: a host linking it statically must
# not meet a CSendAudio or a G711_* of ours beside its own. The C++ runtime's
# personality reference and the standard library's weak instances are the
# compiler's, shared with the host by design.
set -euo pipefail
archive=$1
expected=$2
names=$(nm -g --defined-only -C "$archive" | awk 'NF >= 3 { sub(/^[^ ]+ [^ ]+ /, ""); print }' | sort -u)
want=$(grep -v '^#' "$expected" | sed '/^$/d' | sort)
ours='^((vtable|typeinfo|typeinfo name|guard variable|VTT|construction vtable) for )?vsa::'
compilers='^(DW\.ref\.__gxx_personality_v0$|((vtable|typeinfo|typeinfo name|guard variable) for )?(std|__gnu_cxx)::)'
stray=$(comm -23 <(echo "$names") <(echo "$want") | grep -Ev "$ours" | grep -Ev "$compilers" || true)
missing=$(comm -13 <(echo "$names") <(echo "$want"))
if [ -n "$stray" ] || [ -n "$missing" ]; then
    [ -z "$stray" ] || printf 'global names outside vsa:: and the exports:\n%s\n' "$stray"
    [ -z "$missing" ] || printf 'exports missing:\n%s\n' "$missing"
    exit 1
fi
echo "static archive: $(echo "$want" | wc -l) exports and $(echo "$names" | grep -Ec "$ours") vsa:: names, nothing else"
