# What a Visual C++, .NET or Python host of the DLL gets, tested from the
# Windows leg (included at the end of tests.cmake):
#   host_msvc           the session checks of host_dll, by a host compiled for the
#                       Microsoft ABI and linked by lld-link with VexanSendAudio.lib
#   doc_declarations    the C# and Python declarations of README.md and
#                       cmake/WINDOWS.md against the headers
#   package_zip         cpack -G ZIP: the package's file list
#   package_msvc_host   the Visual C++ host and CMake lines of WINDOWS.md, built
#                       with clang-cl against the unpacked package, run beside its DLL
#   python_wine         the Python module of WINDOWS.md under Wine's Python, if any
# A test whose tools are missing says which and counts as skipped.
find_program(VSA_CLANG clang)
find_program(VSA_LLD_LINK lld-link)
find_program(VSA_PYTHON3 python3)
set(VSA_WINE_PYTHON "" CACHE FILEPATH "A 32-bit Windows python.exe to run the documented Python module under Wine")
set(vsa_win32_src ${CMAKE_CURRENT_SOURCE_DIR}/win32)
set(vsa_msvc_dir ${CMAKE_CURRENT_BINARY_DIR}/msvc)
file(MAKE_DIRECTORY ${vsa_msvc_dir})
# Where the DLL is, and the hosts that must find it beside them.
set(vsa_dll_dir ${PROJECT_BINARY_DIR})

function(vsa_skipped_test name reason)
    add_test(NAME ${name} COMMAND sh -c "echo 'skipped: ${name}: ${reason}'; exit 77")
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

set(vsa_msvc_missing "")
foreach(tool VSA_CLANG VSA_LLD_LINK VSA_LLVM_DLLTOOL)
    if(NOT ${tool})
        string(TOLOWER "${tool}" name)
        string(REPLACE "vsa_" "" name "${name}")
        string(REPLACE "_" "-" name "${name}")
        list(APPEND vsa_msvc_missing ${name})
    endif()
endforeach()
string(REPLACE ";" ", " vsa_msvc_missing "${vsa_msvc_missing}")

if(vsa_msvc_missing STREQUAL "")
    # Import libraries of the system DLLs for the programs built without the Windows SDK.
    set(vsa_system_libs "")
    foreach(def msvc/kernel32 msvc/ws2_32 msvc/crt/msvcrt)
        get_filename_component(lib ${def} NAME)
        add_custom_command(OUTPUT ${vsa_msvc_dir}/${lib}.lib
            COMMAND ${VSA_LLVM_DLLTOOL} -m i386 -k -d ${vsa_win32_src}/${def}.def -l ${vsa_msvc_dir}/${lib}.lib
            DEPENDS ${vsa_win32_src}/${def}.def
            VERBATIM)
        list(APPEND vsa_system_libs ${vsa_msvc_dir}/${lib}.lib)
    endforeach()

    set(vsa_werror "")
    if(VSA_WERROR)
        set(vsa_werror -Werror)
    endif()
    add_custom_command(OUTPUT ${vsa_msvc_dir}/host_msvc.obj
        COMMAND ${VSA_CLANG} --target=i686-pc-windows-msvc -std=c99 -ffreestanding -mrtd -O2 -Wall -Wextra
                ${vsa_werror} -I${PROJECT_SOURCE_DIR}/include -I${vsa_win32_src}/msvc
                -DVSA_CONFIGURED_VERSION_MAJOR=${VSA_VERSION_MAJOR} -DVSA_CONFIGURED_VERSION_MINOR=${VSA_VERSION_MINOR}
                -DVSA_CONFIGURED_VERSION_PATCH=${VSA_VERSION_PATCH} -DVSA_CONFIGURED_VERSION_TWEAK=${VSA_VERSION_TWEAK}
                -c ${vsa_win32_src}/host_msvc.c -o ${vsa_msvc_dir}/host_msvc.obj
        DEPENDS ${vsa_win32_src}/host_msvc.c ${vsa_win32_src}/hostcheck.h ${vsa_win32_src}/hostsession.h
                ${vsa_win32_src}/hostrefusals.h ${vsa_win32_src}/msvc/winapi.h
                ${PROJECT_SOURCE_DIR}/include/VexanSendAudio.h ${PROJECT_SOURCE_DIR}/include/hi_voice.h
                ${PROJECT_SOURCE_DIR}/include/vexan_api.h
        COMMENT "Compiling host_msvc.c for the Microsoft ABI"
        VERBATIM)
    add_custom_command(OUTPUT ${vsa_dll_dir}/host_msvc.exe
        COMMAND ${VSA_LLD_LINK} /nologo /nodefaultlib /entry:HostEntry /subsystem:console
                /out:${vsa_dll_dir}/host_msvc.exe ${vsa_msvc_dir}/host_msvc.obj ${VSA_MSVC_IMPLIB}
                ${vsa_msvc_dir}/kernel32.lib ${vsa_msvc_dir}/ws2_32.lib
        DEPENDS ${vsa_msvc_dir}/host_msvc.obj ${VSA_MSVC_IMPLIB} ${vsa_system_libs}
        COMMENT "Linking host_msvc.exe with lld-link and VexanSendAudio.lib"
        VERBATIM)
    add_custom_target(host_msvc ALL DEPENDS ${vsa_dll_dir}/host_msvc.exe)
    # host_dll.exe is its device.
    add_dependencies(host_msvc vexansendaudio_msvc_implib host_dll)
    add_test(NAME host_msvc COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${vsa_dll_dir}/host_msvc.exe)
    set_tests_properties(host_msvc PROPERTIES TIMEOUT 120)
else()
    vsa_skipped_test(host_msvc "${vsa_msvc_missing} not found (Debian packages clang, lld, llvm)")
endif()

if(VSA_CLANG AND VSA_PYTHON3)
    add_test(NAME doc_declarations
        COMMAND ${VSA_PYTHON3} ${vsa_win32_src}/check_snippets.py check --clang ${VSA_CLANG}
                --include ${PROJECT_SOURCE_DIR}/include --exports ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt
                ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/WINDOWS.md)
else()
    vsa_skipped_test(doc_declarations "clang or python3 not found")
endif()

# The package is made in the build folder, where the leg leaves it, and unpacked beside it.
set(vsa_package VexanSendAudio-${VSA_VERSION}-win32)
add_test(NAME package_zip
    COMMAND ${vsa_win32_src}/check_package.sh zip ${PROJECT_BINARY_DIR} ${vsa_package} "$<LOWER_CASE:$<CONFIG>>"
            ${PROJECT_SOURCE_DIR} ${VSA_MINGW_OBJDUMP})
set_tests_properties(package_zip PROPERTIES FIXTURES_SETUP vsa_package TIMEOUT 120)
if(vsa_msvc_missing STREQUAL "" AND VSA_PYTHON3)
    add_test(NAME package_msvc_host
        COMMAND ${vsa_win32_src}/check_package.sh msvc-host ${PROJECT_BINARY_DIR}/package-check/${vsa_package}
                ${vsa_win32_src} ${VSA_CLANG} ${VSA_LLD_LINK} ${vsa_msvc_dir}
                ${VSA_VERSION} ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_tests_properties(package_msvc_host PROPERTIES FIXTURES_REQUIRED vsa_package TIMEOUT 120)
else()
    vsa_skipped_test(package_msvc_host "clang, lld-link, llvm-dlltool or python3 not found")
endif()

if(VSA_WINE_PYTHON AND VSA_PYTHON3)
    add_test(NAME python_wine
        COMMAND ${vsa_win32_src}/check_package.sh python-wine ${vsa_dll_dir} ${PROJECT_SOURCE_DIR}/cmake/WINDOWS.md
                ${VSA_WINE_PYTHON} ${VSA_VERSION} ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_tests_properties(python_wine PROPERTIES TIMEOUT 120)
else()
    vsa_skipped_test(python_wine
        "no Windows Python under Wine here (VSA_WINE_PYTHON names a 32-bit python.exe); doc_declarations checks the Python declarations against the headers")
endif()

# The programs run under Wine wait for the prefix (tests.cmake's fixture).
if(TEST wine_prefix)
    set_property(TEST host_msvc package_msvc_host python_wine APPEND PROPERTY FIXTURES_REQUIRED wine_prefix)
endif()
