# The gateway end to end against stand-in devices on the loopback interface.
# Included by tests/CMakeLists.txt when the tools (and with them the gateway)
# are built natively.
if(CMAKE_CROSSCOMPILING OR WIN32 OR NOT EXISTS ${PROJECT_SOURCE_DIR}/gateway/CMakeLists.txt)
    return()
endif()
# Debian's python3 carries python3-websockets; a python3 earlier on PATH may not.
find_program(VSA_GW_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VSA_GW_PYTHON)
    find_program(VSA_GW_PYTHON python3)
endif()
find_program(VSA_SOX sox)
if(VSA_GW_PYTHON)
    execute_process(COMMAND ${VSA_GW_PYTHON} -c "import websockets" RESULT_VARIABLE VSA_GW_PY_RC
                    OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT VSA_GW_PYTHON OR NOT VSA_GW_PY_RC EQUAL 0 OR NOT VSA_SOX)
    message(STATUS "python3 with websockets (python3-websockets) or sox not found: the gateway tests are not run")
    return()
endif()

# case | time limit in seconds
set(VSA_GATEWAY_CASES
    play_exact 60 play_flac 60 tts 60 group_play 60 queue 90 talk_exact 60 talk_group 60 talk_during_play 60 auth 90 errors 60
    slow_header 90 device_down 60 device_closes 60 seventeen 120 group_over_sixteen 120 polling 120 sigterm 60 startup 60)
while(VSA_GATEWAY_CASES)
    list(POP_FRONT VSA_GATEWAY_CASES case limit)
    add_test(NAME gateway_${case}
        COMMAND ${VSA_GW_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/gateway_test.py $<TARGET_FILE_DIR:vexan-device>
                $<TARGET_FILE:vexan-gateway> ${CMAKE_CURRENT_BINARY_DIR}/gateway_work/${case} ${case})
    set_tests_properties(gateway_${case} PROPERTIES TIMEOUT ${limit} SKIP_RETURN_CODE 77)
endwhile()

# The worker processes (workers_test.py): case | time limit in seconds
set(VSA_GATEWAY_WORKER_CASES group_of_40 120 silent_device 60 worker_killed 120 sigterm_workers 90)
while(VSA_GATEWAY_WORKER_CASES)
    list(POP_FRONT VSA_GATEWAY_WORKER_CASES case limit)
    add_test(NAME gateway_workers_${case}
        COMMAND ${VSA_GW_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/workers_test.py $<TARGET_FILE_DIR:vexan-device>
                $<TARGET_FILE:vexan-gateway> ${CMAKE_CURRENT_BINARY_DIR}/gateway_work/workers_${case} ${case})
    set_tests_properties(gateway_workers_${case} PROPERTIES TIMEOUT ${limit})
endwhile()

# groups_test.py: a group's start with a member that answers late or never, and talk resampled with little delay.
set(VSA_GATEWAY_GROUP_CASES silent_member 60 late_member 60 talk_48k 60)
while(VSA_GATEWAY_GROUP_CASES)
    list(POP_FRONT VSA_GATEWAY_GROUP_CASES case limit)
    add_test(NAME gateway_groups_${case}
        COMMAND ${VSA_GW_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/groups_test.py $<TARGET_FILE_DIR:vexan-device>
                $<TARGET_FILE:vexan-gateway> ${CMAKE_CURRENT_BINARY_DIR}/gateway_work/groups_${case} ${case})
    set_tests_properties(gateway_groups_${case} PROPERTIES TIMEOUT ${limit})
endwhile()

# service_test.py: the gateway installed and under systemd. It installs from this build folder.
set(VSA_GATEWAY_SERVICE_CASES installed 120 systemd 120 reasons 120 probe 60 talk_ends 60)
while(VSA_GATEWAY_SERVICE_CASES)
    list(POP_FRONT VSA_GATEWAY_SERVICE_CASES case limit)
    add_test(NAME gateway_service_${case}
        COMMAND ${VSA_GW_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/service_test.py $<TARGET_FILE_DIR:vexan-device>
                $<TARGET_FILE:vexan-gateway> ${CMAKE_CURRENT_BINARY_DIR}/gateway_work/service_${case} ${case})
    set_tests_properties(gateway_service_${case} PROPERTIES TIMEOUT ${limit} ENVIRONMENT "VSA_BUILD_DIR=${CMAKE_BINARY_DIR}")
endwhile()

# hostile_test.py: hostile clients, each with what it must get while others are served.
set(VSA_GATEWAY_HOSTILE_CASES long_audio 120 origins 60 throttle 60 slow_sockets 90 abandoned_waits 60 memory 240
    stopping 120)
while(VSA_GATEWAY_HOSTILE_CASES)
    list(POP_FRONT VSA_GATEWAY_HOSTILE_CASES case limit)
    add_test(NAME gateway_hostile_${case}
        COMMAND ${VSA_GW_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/hostile_test.py $<TARGET_FILE_DIR:vexan-device>
                $<TARGET_FILE:vexan-gateway> ${CMAKE_CURRENT_BINARY_DIR}/gateway_work/hostile_${case} ${case})
    set_tests_properties(gateway_hostile_${case} PROPERTIES TIMEOUT ${limit})
endwhile()
