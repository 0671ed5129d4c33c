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

# VexanSendAudio.lib: the import library for Microsoft's linker (Visual C++,
# clang-cl, lld-link), made from the same module definition file, so that it
# names exactly the DLL's exports. A host that makes its own with
# "lib /def:VexanSendAudio.def /machine:x86" finds the .def installed beside it.
find_program(VSA_LLVM_DLLTOOL llvm-dlltool DOC "llvm-dlltool, which makes VexanSendAudio.lib")
set(VSA_MSVC_IMPLIB ${PROJECT_BINARY_DIR}/VexanSendAudio.lib)
if(VSA_LLVM_DLLTOOL)
    add_custom_command(OUTPUT ${VSA_MSVC_IMPLIB}
        COMMAND ${VSA_LLVM_DLLTOOL} -m i386 -d ${VSA_DEF_FILE} -l ${VSA_MSVC_IMPLIB}
        DEPENDS ${VSA_DEF_FILE}
        COMMENT "Generating VexanSendAudio.lib for Microsoft's linker"
        VERBATIM)
    add_custom_target(vexansendaudio_msvc_implib ALL DEPENDS ${VSA_MSVC_IMPLIB})
    install(FILES ${VSA_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
    message(WARNING "llvm-dlltool not found (Debian package llvm): VexanSendAudio.lib, the import library for "
                    "Microsoft's linker, is not built")
endif()
install(FILES ${VSA_DEF_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The zip's README.md is the tree's with its links made to work in the zip.
set(VSA_README_IN ${PROJECT_SOURCE_DIR}/README.md)
set(VSA_README_OUT ${PROJECT_BINARY_DIR}/package/README.md)
include(${CMAKE_CURRENT_LIST_DIR}/PackageReadme.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VSA_README_IN})
install(FILES ${VSA_README_OUT} ${PROJECT_SOURCE_DIR}/cmake/WINDOWS.md DESTINATION .)

# "cpack -G ZIP" in the build folder: VexanSendAudio-<version>-win32.zip, the
# installed tree under one folder of the same name, binaries stripped.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME VexanSendAudio)
set(CPACK_PACKAGE_VERSION ${VSA_VERSION})
set(CPACK_PACKAGE_FILE_NAME VexanSendAudio-${VSA_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
include(CPack)
