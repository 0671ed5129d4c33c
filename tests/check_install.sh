#!/usr/bin/env bash
# Installs the build into a scratch prefix, then builds and runs a plain C host
# against it twice: through find_package and through pkg-config.
set -euo pipefail
build=$1
hostsrc=$2
cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$hostsrc" -B "$work/host" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/host" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libvexansendaudio.so.0' | head -n 1)")
LD_LIBRARY_PATH="$libdir" "$work/host/host"
pcdir=$(dirname "$(find "$work/prefix" -name vexansendaudio.pc | head -n 1)")
sed -i "s|^prefix=.*|prefix=$work/prefix|" "$pcdir/vexansendaudio.pc"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/host_pc" "$hostsrc/host.c" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs vexansendaudio)
LD_LIBRARY_PATH="$libdir" "$work/host_pc"
