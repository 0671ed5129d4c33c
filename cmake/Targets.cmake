# The include folders and options of the tree's targets, set in one place.
#
#   vsa_setup_target(<target> [LIBRARY] [INTERNALS])
#
# Every target gets the public headers and the warning options. LIBRARY: the
# target is, or compiles, the library itself (exports marked, the generated
# version header, the platform's socket library). INTERNALS: the target, and
# what links it, reach the library's internal headers by their folder
# ("network/nettransport.h"), as the tests and the fuzz targets do.
function(vsa_setup_target target)
    cmake_parse_arguments(PARSE_ARGV 1 VSA "LIBRARY;INTERNALS" "" "")
    get_target_property(type ${target} TYPE)
    # What a library's users need travels with it; a program keeps it.
    set(scope PUBLIC)
    if(type STREQUAL "EXECUTABLE")
        set(scope PRIVATE)
    endif()
    target_include_directories(${target} ${scope}
        $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    if(VSA_INTERNALS)
        target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
    endif()
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:vsa_warnings>)
    if(VSA_LIBRARY)
        target_include_directories(${target} PRIVATE ${VSA_GENERATED_DIR})
        target_compile_definitions(${target} PRIVATE VEXAN_BUILDING_LIBRARY)
        # The shared library links the socket library itself; users of an
        # archive or of object files must link it too.
        if(type STREQUAL "SHARED_LIBRARY")
            target_link_libraries(${target} PRIVATE ${VSA_PLATFORM_LIBS})
        else()
            target_link_libraries(${target} PUBLIC ${VSA_PLATFORM_LIBS})
        endif()
    endif()
endfunction()
