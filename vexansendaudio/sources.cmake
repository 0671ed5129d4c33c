set(VSA_INSTANCE_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vexansendaudio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sendaudio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/riffreader.cpp)
if(WIN32)
    list(APPEND VSA_INSTANCE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fileopen_win32.cpp)
else()
    list(APPEND VSA_INSTANCE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/fileopen_posix.cpp)
endif()
