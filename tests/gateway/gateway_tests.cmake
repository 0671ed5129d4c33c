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

# One CTest test per case of an end-to-end script: vsa_gateway_cases(SCRIPT PREFIX case limit ...),
# the test named gateway_<PREFIX><case> with its time limit in seconds. Every script exits 77 for a skip.
function(vsa_gateway_cases script prefix)
    set(cases ${ARGN})
    while(cases)
        list(POP_FRONT cases case limit)
        add_test(NAME gateway_${prefix}${case}
            COMMAND ${VSA_GW_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/${script} $<TARGET_FILE_DIR:vexan-device>
                    $<TARGET_FILE:vexan-gateway> ${CMAKE_CURRENT_BINARY_DIR}/gateway_work/${prefix}${case} ${case})
        set_tests_properties(gateway_${prefix}${case} PROPERTIES TIMEOUT ${limit} SKIP_RETURN_CODE 77
                             ENVIRONMENT "VSA_BUILD_DIR=${CMAKE_BINARY_DIR}")
    endwhile()
endfunction()

vsa_gateway_cases(gateway_test.py ""
    play_exact 60 play_flac 60 tts 60 group_play 60 queue 90 talk_exact 60 talk_group 60 talk_during_play 60 auth 90 errors 60
    slow_header 90 device_down 60 device_closes 60 seventeen 120 group_over_sixteen 120 polling 120 sigterm 60 startup 60
    # eleven refused starts, a reload and a start without speech: 2 s natively, 7 s under ASan and UBSan
    unreadable_files 60
    # about 2 s on a loaded machine; a failure ends on a 5 s read: 60 s, the least any case gets, covers either
    connection_caps 60
    # two starts of a gateway with 40 unreachable devices, about 2 s
    open_files 60)
# The worker processes.
vsa_gateway_cases(workers_test.py workers_ group_of_40 120 silent_device 60 worker_killed 120 sigterm_workers 90
    # about 1 s on a loaded machine, its longest wait 10 s
    killed_while_quiet 60)
# A group's start with a member that answers late or never, and talk resampled with little delay.
vsa_gateway_cases(groups_test.py groups_ silent_member 60 late_member 60 talk_48k 60)
# The gateway installed and under systemd; it installs from this build folder (VSA_BUILD_DIR).
vsa_gateway_cases(service_test.py service_ installed 120 install_section 300 components 150 systemd 120 reasons 120 probe 60
    talk_ends 60)
# Hostile clients, each with what it must get while others are served.
vsa_gateway_cases(hostile_test.py hostile_
    # memory: 22 s natively on two loaded cores; under the sanitizers 162 s on an idle machine, past 240 s there
    long_audio 120 origins 60 throttle 60 slow_sockets 90 abandoned_waits 60 memory 600 stopping 120
    stopping_body 60 scoped_tokens 60
    # 4200 connections: a few seconds on a loaded machine, more under the sanitizers
    callers 120
    # about 3 s: the reserve's slow headers end within 4 s, the case's longest wait 10 s
    reserve 60
    # 24 decodes of 180 s of audio: 5 s here; the limit leaves room for the sanitizers on a loaded machine
    queued_total 240
    # about 4 s here, most of it making the FLAC; the owner's three requests 3 s each at the most
    fair_share 90)
# Alarms ahead of plays and talks, and silence that keeps a quiet talk's connection fed.
vsa_gateway_cases(alarm_test.py alarm_ preempt 60 talk 60 quiet_talk 60)
# Reading the configuration again, and the plain and TLS listeners side by side.
# password: about 2 s on a loaded machine, two plays' waits of 20 s at the most.
vsa_gateway_cases(reload_test.py reload_ devices 90 refused 60 two_listeners 60 tokens 60 password 60
    talk_revoked 60)
# Volume and mute: the gain heard on the device, mute mid-play, a group's volume on a play and a talk, the
# bodies refused, a reload.
vsa_gateway_cases(volume_test.py volume_ level 60 mute 60 group 60 bodies 60 reload 60 talk 60)
# The MQTT face against a real broker (mosquitto) on a loopback port of its own.
vsa_gateway_cases(mqtt_test.py mqtt_
    discovery 90 say 90 group_two_gateways 90 errors 90 availability 60 broker_down 90 broker_restart 90
    login_refused 60 tls 60 reload 60 volume 60
    # about 3 s: three says of a word each
    retained_live 60)
# Play from a URL: over HTTPS against a certificate authority made at test time, only under fetch_allow;
# and the recordings phones and browsers make.
vsa_gateway_cases(fetch_test.py fetch_ allowed 60 refused 60 failures 90 floods 90 stopping 60 recordings 90)
# Text to speech, the chime before a message, loudness; the request a Home Assistant rest_command sends.
vsa_gateway_cases(say_test.py say_ speech 60 chime 90 loudness 60 refused 60 home_assistant 60)
# The examples of gateway/README.md's first steps and docs/api.md's Endpoints, and the API's Python talk
# example, run as written against scripts/serve.
vsa_gateway_cases(readme_test.py readme_ examples 150 talk_example 90)
# The SIP face against real peers (kamailio as registrar and proxy, baresip as the desk phone), each case in a
# private network namespace; a page's case about 3 s natively, its longest wait 15 s.
vsa_gateway_cases(sip_test.py sip_ register 60 wrong_password 60 page_through_registrar 90 direct 90 refused 60
    malformed 60 alarm 90 chime 90 busy 90 queue 90 stop_during_page 90 beside_paging 90)
# Multicast paging zones in a private network namespace: ffmpeg pages PCMU as a desk phone does
# (about 4 s: a 2 s page, its idle end), priorities between zones, bad packets and a flood, an alarm zone
# ending a WebSocket talk, a zone moved by a reload, a zone that cannot be joined.
vsa_gateway_cases(paging_test.py paging_ zone_play 60 priority 60 bad_packets 60 alarm 60 reload 60
    unjoinable 60)
# The UPnP face inside a private network namespace, against npm's node-ssdp and
# upnp-mediarenderer-client (tests/upnp; skipped without its node_modules).
vsa_gateway_cases(upnp_test.py upnp_ discovery 60 play 60 stop 60 group 60 refused 60 malformed 60 reload 60 volume 60)
