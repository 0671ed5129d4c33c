# The Windows leg's own tests, included by tests/CMakeLists.txt on WIN32 after
# every other test is defined. All tests run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR; a fixture creates the Wine prefix first.

# The DLL's export and import tables.
add_test(NAME exports_dll
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_dll.sh ${VSA_MINGW_OBJDUMP} $<TARGET_FILE:vexansendaudio>
            ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt)

# A host that loads the DLL at run time and resolves every export by name. It
# sits beside the DLL, where LoadLibraryA finds it first.
add_executable(host_dll ${CMAKE_CURRENT_SOURCE_DIR}/win32/host_dll.c)
vsa_setup_target(host_dll)
target_link_libraries(host_dll PRIVATE ws2_32 version)
# The version that GetVersion and the version resource must both tell.
target_compile_definitions(host_dll PRIVATE
    VSA_CONFIGURED_VERSION_MAJOR=${VSA_VERSION_MAJOR} VSA_CONFIGURED_VERSION_MINOR=${VSA_VERSION_MINOR}
    VSA_CONFIGURED_VERSION_PATCH=${VSA_VERSION_PATCH} VSA_CONFIGURED_VERSION_TWEAK=${VSA_VERSION_TWEAK}
    VSA_CONFIGURED_VERSION_TEXT="${VSA_VERSION}")
set_target_properties(host_dll PROPERTIES RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:vexansendaudio>)
add_dependencies(host_dll vexansendaudio)
add_test(NAME host_dll COMMAND host_dll)
set_tests_properties(host_dll PROPERTIES TIMEOUT 120)

# A host linked with the import library and built with __stdcall as its own
# default: it links only if the headers keep the exports __cdecl.
add_executable(host_implib ${CMAKE_CURRENT_SOURCE_DIR}/win32/host_implib.c)
target_compile_options(host_implib PRIVATE -mrtd)
vsa_setup_target(host_implib)
target_link_libraries(host_implib PRIVATE vexansendaudio)
set_target_properties(host_implib PROPERTIES RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:vexansendaudio>)
add_test(NAME host_implib COMMAND host_implib)
set_tests_properties(host_implib PROPERTIES TIMEOUT 120)

# Every program run under Wine waits for the prefix.
find_program(VSA_WINEBOOT wineboot)
if(CMAKE_CROSSCOMPILING_EMULATOR AND VSA_WINEBOOT)
    add_test(NAME wine_prefix COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/wineprefix.sh)
    set_tests_properties(wine_prefix PROPERTIES
        FIXTURES_SETUP wine_prefix
        TIMEOUT 120
        ENVIRONMENT "WINEPREFIX=${VSA_WINEPREFIX};WINEARCH=win32;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
    get_property(vsa_wine_tests DIRECTORY PROPERTY TESTS)
    list(REMOVE_ITEM vsa_wine_tests wine_prefix exports_dll)
    set_tests_properties(${vsa_wine_tests} PROPERTIES FIXTURES_REQUIRED wine_prefix)
endif()

# Visual C++, .NET and Python hosts, and the package; after the fixture above,
# whose properties would replace theirs.
include(${CMAKE_CURRENT_SOURCE_DIR}/win32/msvc.cmake)
