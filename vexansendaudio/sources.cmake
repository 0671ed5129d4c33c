set(VSA_INSTANCE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/riffreader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vexansendaudio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sendaudio.cpp)
# Opening a file by the host's path is the only part that differs per target.
if(WIN32)
    list(APPEND VSA_INSTANCE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/inputfile_win32.cpp)
else()
    list(APPEND VSA_INSTANCE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/inputfile_posix.cpp)
endif()
