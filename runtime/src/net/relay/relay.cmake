# The relay client, the LAN search for relays and the relay a hosting game
# runs inside itself.
set(BRV_RELAY_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  CACHE INTERNAL "")
target_sources(brv_net PRIVATE ${BRV_RELAY_SOURCES})
target_link_libraries(brv_net PUBLIC brv_win)
