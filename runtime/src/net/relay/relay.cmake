# The relay client, the LAN search for relays and the relay a hosting game
# runs inside itself.
target_sources(brv_net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp)
target_link_libraries(brv_net PUBLIC brv_win)
