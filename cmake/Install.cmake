# Installs the shared library, the public headers, a CMake package and a
# pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS vexansendaudio EXPORT VexanSendAudioTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/include/VexanSendAudio.h
    ${PROJECT_SOURCE_DIR}/include/hi_voice.h
    ${PROJECT_SOURCE_DIR}/include/vexan_api.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VSA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VexanSendAudio)
install(EXPORT VexanSendAudioTargets NAMESPACE VexanSendAudio:: DESTINATION ${VSA_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VexanSendAudioConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VexanSendAudioConfig.cmake INSTALL_DESTINATION ${VSA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VexanSendAudioConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VexanSendAudioConfig.cmake
    ${PROJECT_BINARY_DIR}/VexanSendAudioConfigVersion.cmake DESTINATION ${VSA_CMAKE_DIR})

# The name the linker looks for: libvexansendaudio.so, or the DLL's import
# library libVexanSendAudio.dll.a.
get_target_property(VSA_PC_LIB_NAME vexansendaudio OUTPUT_NAME)
if(NOT VSA_PC_LIB_NAME)
    set(VSA_PC_LIB_NAME vexansendaudio)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexansendaudio.pc.in ${PROJECT_BINARY_DIR}/vexansendaudio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexansendaudio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
