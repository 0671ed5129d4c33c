# Included by the package test after the CMake lines of WINDOWS.md: the build
# machine has neither the Windows SDK nor Microsoft's C run-time library, so
# the documented host gets crt0.c and msvcrt.dll in their place, and nothing
# else of it changes. VSA_CRT_LIBS: the import libraries of msvcrt and kernel32.
get_property(vsa_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
foreach(vsa_target IN LISTS vsa_targets)
    get_target_property(vsa_type ${vsa_target} TYPE)
    if(vsa_type STREQUAL "EXECUTABLE")
        target_sources(${vsa_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/crt0.c)
        target_include_directories(${vsa_target} SYSTEM PRIVATE ${CMAKE_CURRENT_LIST_DIR}/include)
        target_compile_options(${vsa_target} PRIVATE /Zl)
        target_link_options(${vsa_target} PRIVATE /NODEFAULTLIB)
        target_link_libraries(${vsa_target} PRIVATE ${VSA_CRT_LIBS})
    endif()
endforeach()
# What the package gave Microsoft's linker for the DLL.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/implib.txt CONTENT "$<TARGET_LINKER_FILE:VexanSendAudio::VexanSendAudio>\n")
