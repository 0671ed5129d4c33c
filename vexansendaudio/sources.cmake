set(VSA_INSTANCE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/riffreader.cpp)
# TEMPORARY while the device link is a placeholder: the instance needs it to link.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../network/vexanwnetsocket.cpp VSA_NETSOCK_TEXT)
if(NOT VSA_NETSOCK_TEXT MATCHES "Placeholder")
    list(APPEND VSA_INSTANCE_SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/vexansendaudio.cpp
        ${CMAKE_CURRENT_LIST_DIR}/sendaudio.cpp)
endif()
# Opening a file by the host's path is the only part that differs per target.
if(WIN32)
    list(APPEND VSA_INSTANCE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/inputfile_win32.cpp)
else()
    list(APPEND VSA_INSTANCE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/inputfile_posix.cpp)
endif()
