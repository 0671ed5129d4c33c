# The 32-bit Windows DLL: VexanSendAudio.dll with its import library
# libVexanSendAudio.dll.a. The module definition file pins the exports to the
# seventeen undecorated C names; nothing else leaves the DLL.
enable_language(RC)

set(VSA_DEF_FILE ${PROJECT_SOURCE_DIR}/cmake/VexanSendAudio.def)

# The version resource reads the generated version header.
target_sources(vexansendaudio PRIVATE ${VSA_DEF_FILE} ${PROJECT_SOURCE_DIR}/cmake/version.rc)
set_target_properties(vexansendaudio PROPERTIES
    OUTPUT_NAME VexanSendAudio
    PREFIX ""
    IMPORT_PREFIX "lib"
    IMPORT_SUFFIX ".dll.a")
target_link_options(vexansendaudio PRIVATE
    "LINKER:--nxcompat"
    "LINKER:--dynamicbase")
