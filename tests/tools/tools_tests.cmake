# The tools against each other over the loopback interface. Included by
# tests/CMakeLists.txt when the tools are built.
if(CMAKE_CROSSCOMPILING OR WIN32 OR NOT TARGET vexansendaudio)
    return()
endif()
# The shared audio input on its own (vsa_hostsupport, in hostsupport/).
# The recordings libsndfile does not read are made at test time by the ffmpeg
# program; without it those tests say they are skipped.
find_program(VSA_FFMPEG ffmpeg)
if(NOT VSA_FFMPEG)
    set(VSA_FFMPEG "")
endif()
add_executable(test_audioinput ${CMAKE_CURRENT_LIST_DIR}/test_audioinput.cpp)
target_link_libraries(test_audioinput PRIVATE vsa_hostsupport GTest::gtest_main vsa_warnings)
target_compile_definitions(test_audioinput PRIVATE VSA_FFMPEG="${VSA_FFMPEG}")
add_test(NAME test_audioinput COMMAND test_audioinput)
set_tests_properties(test_audioinput PROPERTIES TIMEOUT 60)
add_executable(test_loudness ${CMAKE_CURRENT_LIST_DIR}/test_loudness.cpp)
target_link_libraries(test_loudness PRIVATE vsa_hostsupport GTest::gtest_main vsa_warnings)
add_test(NAME test_loudness COMMAND test_loudness)
set_tests_properties(test_loudness PROPERTIES TIMEOUT 60)
# The result codes in words and the connect diagnosis, over loopback.
add_executable(test_results ${CMAKE_CURRENT_LIST_DIR}/test_results.cpp)
target_include_directories(test_results PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(test_results PRIVATE vsa_hostsupport GTest::gtest_main vsa_warnings)
add_test(NAME test_results COMMAND test_results)
set_tests_properties(test_results PROPERTIES TIMEOUT 60)

find_program(VSA_BASH bash)
find_program(VSA_SOX sox)
find_program(VSA_SOXI soxi)
find_program(VSA_PYTHON3 python3)
find_program(VSA_ESPEAK espeak-ng)
if(NOT VSA_BASH OR NOT VSA_SOX OR NOT VSA_SOXI OR NOT VSA_PYTHON3 OR NOT VSA_ESPEAK)
    message(STATUS "bash, sox, python3 or espeak-ng not found: the tool tests are not run")
    return()
endif()

set(VSA_TOOL_CASES plain_exact convert unreadable truncated stdin_odd_chunks stdin_container multi_inputs gain
    refused_login connect_failures device_closes device_stalls device_killed interrupt realtime progress malformed
    command_line installed setup_list)
if(VSA_FFMPEG)
    list(APPEND VSA_TOOL_CASES recordings)
else()
    message(STATUS "ffmpeg not found: the tool test of recordings libsndfile does not read is not run")
endif()
foreach(case ${VSA_TOOL_CASES})
    add_test(NAME tools_${case}
        COMMAND ${VSA_BASH} ${CMAKE_CURRENT_LIST_DIR}/tools_test.sh
                $<TARGET_FILE_DIR:vexan-send> ${CMAKE_CURRENT_BINARY_DIR}/tools_work/${case} ${case})
    set_tests_properties(tools_${case} PROPERTIES TIMEOUT 120 ENVIRONMENT "VSA_VERSION=${PROJECT_VERSION}")
endforeach()
