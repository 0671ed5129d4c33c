# The library's version has one source, the project version: CMake writes it
# into a header that VexanSendAudio_GetVersion and the DLL's version resource
# read, and gives it to the shared library's file name and SONAME.
set(VSA_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
foreach(part MAJOR MINOR PATCH TWEAK)
    set(VSA_VERSION_${part} ${PROJECT_VERSION_${part}})
    if(VSA_VERSION_${part} STREQUAL "")
        set(VSA_VERSION_${part} 0)
    endif()
endforeach()
set(VSA_VERSION "${VSA_VERSION_MAJOR}.${VSA_VERSION_MINOR}.${VSA_VERSION_PATCH}.${VSA_VERSION_TWEAK}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexansendaudio_version.h.in ${VSA_GENERATED_DIR}/vexansendaudio_version.h
    @ONLY)
