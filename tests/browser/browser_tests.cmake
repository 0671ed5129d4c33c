# The gateway's page in headless Chromium, driven by puppeteer-core from
# tests/browser/node_modules (npm ci there). Included by tests/CMakeLists.txt;
# registered once the whole tree is configured, when vexan-gateway is a target.
if(CMAKE_CROSSCOMPILING OR WIN32 OR NOT VSA_BUILD_TOOLS)
    return()
endif()
find_program(VSA_NODE NAMES node nodejs)
if(NOT VSA_NODE)
    message(STATUS "node not found: the browser tests are not run")
    return()
endif()

function(vsa_add_browser_tests node source_dir work_dir shots_dir)
    if(NOT TARGET vexan-gateway OR NOT TARGET vexan-device OR NOT TARGET vexan-encode)
        message(STATUS "vexan-gateway is not built: the browser tests are not run")
        return()
    endif()
    set(cases load wrong_token talk talk_group talk_keyboard play_file play_refused talk_tls tls_note
        token_card stop_and_group_job unreachable say volume pair phone_paging screenshots)
    foreach(case ${cases})
        add_test(NAME browser_${case}
            COMMAND ${node} ${source_dir}/browser_test.mjs --case ${case}
                    --gateway $<TARGET_FILE:vexan-gateway> --tools $<TARGET_FILE_DIR:vexan-device>
                    --work ${work_dir}/${case} --shots ${shots_dir})
        # One browser at a time: the talk cases measure seconds of audio.
        set_tests_properties(browser_${case} PROPERTIES TIMEOUT 150 SKIP_RETURN_CODE 77 RESOURCE_LOCK vsa_browser)
    endforeach()
endfunction()

# A deferred call's arguments are read when it runs, so they are spelled out now.
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL vsa_add_browser_tests
    [[${VSA_NODE}]] [[${CMAKE_CURRENT_LIST_DIR}]] [[${CMAKE_CURRENT_BINARY_DIR}/browser_work]]
    [[${CMAKE_BINARY_DIR}/browser-screenshots]])")
