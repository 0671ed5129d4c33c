#!/usr/bin/env bash
# The Windows package and the hosts of WINDOWS.md.
#
#   check_package.sh zip <build> <package name> <config> <source> <objdump>
#       Runs cpack -G ZIP in the build folder and checks the zip's file list
#       (one folder named like the package, nothing missing, nothing more),
#       that the .def in it is the source's, that its documents' links stay
#       inside it and that its DLL is stripped;
#       unpacks it into <build>/package-check for package_msvc_host.
#   check_package.sh msvc-host <unpacked package> <tests/win32> <clang> <lld-link> <import libs> <version> <emulator...>
#       Builds the Visual C++ host of the package's WINDOWS.md with its CMake
#       lines and clang-cl against the unpacked package, checks that the
#       package gave the linker VexanSendAudio.lib and put the DLL beside the
#       program, and runs it under the emulator.
#   check_package.sh python-wine <DLL folder> <WINDOWS.md> <python.exe> <version> <emulator...>
#       Runs the Python module of WINDOWS.md beside the DLL with a Windows Python.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

package_zip() {
    local build=$1 name=$2 config=${3:-noconfig} source=$4 objdump=$5
    local zip="$build/$name.zip" unpacked="$build/package-check"
    rm -f "$zip"
    (cd "$build" && cpack -G ZIP >cpack.log 2>&1) || { cat "$build/cpack.log"; fail "cpack -G ZIP"; }
    [ -f "$zip" ] || fail "cpack made no $name.zip"

    local expected actual
    expected=$(sort <<EOF
$name/README.md
$name/WINDOWS.md
$name/bin/VexanSendAudio.dll
$name/include/VexanSendAudio.h
$name/include/hi_voice.h
$name/include/vexan_api.h
$name/lib/VexanSendAudio.def
$name/lib/VexanSendAudio.lib
$name/lib/cmake/VexanSendAudio/VexanSendAudioConfig.cmake
$name/lib/cmake/VexanSendAudio/VexanSendAudioConfigVersion.cmake
$name/lib/cmake/VexanSendAudio/VexanSendAudioTargets-$config.cmake
$name/lib/cmake/VexanSendAudio/VexanSendAudioTargets.cmake
$name/lib/libVexanSendAudio.dll.a
$name/lib/libvexansendaudio.a
$name/lib/pkgconfig/vexansendaudio.pc
EOF
)
    actual=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
    if [ "$actual" != "$expected" ]; then
        diff <(echo "$expected") <(echo "$actual") | sed -n 's/^</missing:/p; s/^>/extra:  /p'
        fail "the file list of $name.zip"
    fi

    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    (cd "$unpacked" && cmake -E tar xf "$zip")
    cmp -s "$unpacked/$name/lib/VexanSendAudio.def" "$source/cmake/VexanSendAudio.def" ||
        fail "lib/VexanSendAudio.def is not cmake/VexanSendAudio.def"
    python3 "$here/../check_doc_links.py" dir "$unpacked/$name" || fail "a link of the package's documents"
    sections=$("$objdump" -h "$unpacked/$name/bin/VexanSendAudio.dll")
    if grep -q '\.debug_' <<<"$sections"; then
        fail "bin/VexanSendAudio.dll keeps its debug sections"
    fi
    echo "$zip: $(wc -l <<<"$actual") files as expected"
}

msvc_host() {
    local prefix=$1 src=$2 clang=$3 lldlink=$4 libs=$5 version=$6
    shift 6
    local work
    work=$(mktemp -d)
    trap 'rm -rf "$work"' RETURN
    mkdir -p "$work/bin" "$work/host"
    # clang behaves as clang-cl when called by that name; CMake then sees MSVC.
    ln -s "$clang" "$work/bin/clang-cl"
    python3 "$src/check_snippets.py" extract "$prefix/WINDOWS.md" c "$work/host/host.c"
    python3 "$src/check_snippets.py" extract "$prefix/WINDOWS.md" cmake "$work/host/snippet.cmake"
    cat >"$work/host/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(myhost C)
include(\${CMAKE_CURRENT_SOURCE_DIR}/snippet.cmake)
include($src/msvc/crt/nocrt.cmake)
EOF
    # No SDK and no C run-time library to try a program with, hence COMPILER_WORKS
    # and no standard libraries; nocrt.cmake brings the stand-ins.
    cmake -S "$work/host" -B "$work/build" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=X86 \
        -DCMAKE_C_COMPILER="$work/bin/clang-cl" -DCMAKE_C_COMPILER_TARGET=i686-pc-windows-msvc \
        -DCMAKE_LINKER="$lldlink" -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_C_STANDARD_LIBRARIES= -DCMAKE_EXE_LINKER_FLAGS=/MANIFEST:NO \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
        -DVSA_CRT_LIBS="$libs/msvcrt.lib;$libs/kernel32.lib" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; fail "configuring the Visual C++ host"; }
    cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the Visual C++ host"; }

    local implib
    implib=$(cat "$work/build/implib.txt")
    [ "$(basename "$implib")" = VexanSendAudio.lib ] || fail "the package gave Microsoft's linker $implib"
    [ -f "$work/build/myhost.exe" ] || fail "no myhost.exe"
    [ -f "$work/build/VexanSendAudio.dll" ] || fail "the DLL is not beside myhost.exe"

    local out
    out=$(cd "$work/build" && "$@" myhost.exe) || fail "myhost.exe exited with $?: $out"
    echo "$out"
    [[ $out == "VexanSendAudio $version, codec "* ]] || fail "myhost.exe printed '$out'"
}

python_wine() {
    local dlldir=$1 doc=$2 python=$3 version=$4
    shift 4
    local module="$dlldir/vexansendaudio_ctypes.py"
    python3 "$here/check_snippets.py" extract "$doc" python "$module"
    local out
    out=$(cd "$dlldir" && "$@" "$python" "$(basename "$module")") || fail "the Python module exited with $?: $out"
    echo "$out"
    [[ $out == "VexanSendAudio $version, codec "* ]] || fail "the Python module printed '$out'"
}

mode=$1
shift
case $mode in
zip) package_zip "$@" ;;
msvc-host) msvc_host "$@" ;;
python-wine) python_wine "$@" ;;
*) fail "unknown mode $mode" ;;
esac
