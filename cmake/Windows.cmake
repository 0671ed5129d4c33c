# The 32-bit Windows DLL: VexanSendAudio.dll with its import library
# libVexanSendAudio.dll.a. The module definition file pins the exports to the
# seventeen undecorated C names; nothing else leaves the DLL.
enable_language(RC)

set(VSA_DEF_FILE ${PROJECT_SOURCE_DIR}/cmake/VexanSendAudio.def)
string(REPLACE "." "," VSA_RC_VERSION_COMMAS "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${PROJECT_BINARY_DIR}/version.rc @ONLY)

target_sources(vexansendaudio PRIVATE ${VSA_DEF_FILE} ${PROJECT_BINARY_DIR}/version.rc)
set_target_properties(vexansendaudio PROPERTIES
    OUTPUT_NAME VexanSendAudio
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a")
target_link_options(vexansendaudio PRIVATE
    "LINKER:--nxcompat"
    "LINKER:--dynamicbase")

# mingw's <cmath> keeps M_PI and friends behind this switch in strict C++ mode;
# the tests use them.
add_compile_definitions(_USE_MATH_DEFINES)
