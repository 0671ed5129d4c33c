# Cross-build for 32-bit Windows with mingw-w64, tests run under Wine.
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VSA_MINGW_TRIPLE i686-w64-mingw32)
# The posix thread model: the win32 one has no std::mutex or std::thread,
# which GoogleTest and the test device need.
set(CMAKE_C_COMPILER ${VSA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VSA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VSA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VSA_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VSA_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(VSA_MINGW_OBJDUMP ${VSA_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump for the cross target")

set(CMAKE_FIND_ROOT_PATH /usr/${VSA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must not hand out the build machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${VSA_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The C and C++ run-time support and winpthread go into each binary, so that
# the DLL and the test programs need nothing beyond the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under Wine, in a prefix of their own inside the build tree
# so that nothing of the user's Wine set-up is used or changed.
set(VSA_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix for the tests")
find_program(VSA_WINE wine)
if(VSA_WINE)
    # WINEDLLOVERRIDES keeps a first run from installing Mono and Gecko, which no
    # test needs.
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${VSA_WINEPREFIX} WINEARCH=win32 WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml= ${VSA_WINE})
endif()
