#!/usr/bin/env bash
# Installs the build into a scratch prefix and moves the prefix elsewhere, as a
# packager would; then builds and runs a plain C host against it through
# find_package (the shared library and the static archive) and through
# pkg-config, and checks the version each one tells.
set -euo pipefail
build=$1
hostsrc=$2
cc=$3
cxx=$4
version=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/staged" >/dev/null
mkdir -p "$work/moved"
mv "$work/staged" "$work/moved/prefix"
prefix="$work/moved/prefix"

so=$(find "$prefix" -name "libvexansendaudio.so.$version")
[ -n "$so" ] || { echo "libvexansendaudio.so.$version not installed"; exit 1; }
libdir=$(dirname "$so")
[ -f "$libdir/libvexansendaudio.a" ] || { echo "static archive not installed in $libdir"; exit 1; }

cmake -S "$hostsrc" -B "$work/host" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/host" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/host/host"
# The static host must run without the shared library anywhere on its path.
"$work/host/host_static"

pcdir=$(dirname "$(find "$prefix" -name vexansendaudio.pc)")
export PKG_CONFIG_PATH="$pcdir"
pcversion=$(pkg-config --modversion vexansendaudio)
[ "$pcversion" = "$version" ] || { echo "pkg-config reports version $pcversion, not $version"; exit 1; }
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/host_pc" "$hostsrc/host.c" \
    $(pkg-config --cflags --libs vexansendaudio)
LD_LIBRARY_PATH="$libdir" "$work/host_pc"
