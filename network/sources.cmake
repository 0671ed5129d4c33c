set(VSA_NETWORK_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/nettransport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/netaudio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vexanwnetsocket.cpp)
# The socket layer is the only unit that differs between the targets.
if(WIN32)
    list(APPEND VSA_NETWORK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/netplatform_win32.cpp)
    set(VSA_PLATFORM_LIBS ws2_32)
else()
    list(APPEND VSA_NETWORK_SOURCES ${CMAKE_CURRENT_LIST_DIR}/netplatform_posix.cpp)
    set(VSA_PLATFORM_LIBS)
endif()
