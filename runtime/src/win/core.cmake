target_sources(brv_win PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mutex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exception.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sched.cpp
)
# The host's address wait, thread calls and registers.
if(APPLE)
  target_sources(brv_win PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sync_macos.cpp ${CMAKE_CURRENT_LIST_DIR}/thread_macos.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exception_macos.cpp)
else()
  target_sources(brv_win PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sync_linux.cpp ${CMAKE_CURRENT_LIST_DIR}/thread_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/exception_linux.cpp)
endif()
