# Installs the shared library, the static archive, the public headers, a CMake
# package (VexanSendAudio::VexanSendAudio, VexanSendAudio::VexanSendAudioStatic)
# and a pkg-config file. Both descriptions find the files relative to where
# they are installed, so the prefix may be moved.
include(CMakePackageConfigHelpers)

install(TARGETS vexansendaudio vexansendaudio_static EXPORT VexanSendAudioTargets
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
    ${PROJECT_BINARY_DIR}/VexanSendAudioConfig.cmake INSTALL_DESTINATION ${VSA_CMAKE_DIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR)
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
# The prefix as seen from the .pc file's own folder, <libdir>/pkgconfig: as
# many steps up as that path has parts ("lib/x86_64-linux-gnu" takes three).
function(vsa_pc_dir var dir)
    if(IS_ABSOLUTE "${dir}")
        set(${var} "${dir}" PARENT_SCOPE)
    else()
        set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VSA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH VSA_PC_UP "/vsa/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/vsa")
    string(REGEX REPLACE "/$" "" VSA_PC_UP "${VSA_PC_UP}")
    set(VSA_PC_PREFIX "\${pcfiledir}/${VSA_PC_UP}")
endif()
vsa_pc_dir(VSA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
vsa_pc_dir(VSA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexansendaudio.pc.in ${PROJECT_BINARY_DIR}/vexansendaudio.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexansendaudio.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The install components this build makes: the library's (Unspecified, the
# default) and those the programs add with vsa_install_programs. A component
# asked for that is not among them stops `cmake --install` with a message
# (vsa_install_check_components), rather than installing nothing and exiting 0.
set_property(GLOBAL PROPERTY VSA_INSTALL_COMPONENTS Unspecified)

# Installs programs into <prefix>/bin as install component COMPONENT, with the
# shared library they run on in that component too, so that the component
# alone gives programs that run.
function(vsa_install_programs component)
    install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    install(TARGETS vexansendaudio
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component} NAMELINK_SKIP
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    set_property(GLOBAL APPEND PROPERTY VSA_INSTALL_COMPONENTS ${component})
endfunction()

# Called once every part of the build is added.
function(vsa_install_check_components)
    get_property(made GLOBAL PROPERTY VSA_INSTALL_COMPONENTS)
    string(REPLACE ";" ", " made_text "${made}")
    install(CODE "
        # list(FIND): the install script runs under no policy that knows IN_LIST.
        set(VSA_MADE_COMPONENTS \"${made}\")
        list(FIND VSA_MADE_COMPONENTS \"\${CMAKE_INSTALL_COMPONENT}\" made_at)
        if(CMAKE_INSTALL_COMPONENT AND made_at EQUAL -1)
            set(hint \"\")
            if(CMAKE_INSTALL_COMPONENT STREQUAL \"gateway\" OR CMAKE_INSTALL_COMPONENT STREQUAL \"tools\")
                set(hint \" (it is built on Linux with -DVSA_BUILD_TOOLS=ON: configure so and build again)\")
            endif()
            message(FATAL_ERROR \"install component '\${CMAKE_INSTALL_COMPONENT}' is not in this build\${hint}; \"
                                \"this build has: ${made_text}\")
        endif()
        " ALL_COMPONENTS)
endfunction()
