# The native co-op module: platform shims, crypto, wire codec and the node.
# Its objects go into brv_net, so the runtime library carries them.
set(BRV_COOP_NODE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cplat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ccrypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cauth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cwire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cnode.cpp
  CACHE INTERNAL "")
target_sources(brv_net PRIVATE ${BRV_COOP_NODE_SOURCES})
