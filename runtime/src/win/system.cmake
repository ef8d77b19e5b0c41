# Processes, files, virtual memory, modules and host queries, sockets, real-time policy.
target_sources(brv_win PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ini.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtpolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vm.cpp
)
# The host's own answers, file calls, virtual memory and description, one
# form per host.
if(APPLE)
  target_sources(brv_win PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform_macos.cpp ${CMAKE_CURRENT_LIST_DIR}/file_macos.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vm_macos.cpp ${CMAKE_CURRENT_LIST_DIR}/host_macos.cpp)
else()
  target_sources(brv_win PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform_linux.cpp ${CMAKE_CURRENT_LIST_DIR}/file_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vm_linux.cpp ${CMAKE_CURRENT_LIST_DIR}/host_linux.cpp)
endif()
