# The local-wireless front ("ldn:u"): the creator, the session service and its
# back-end choice, the native co-op set-up and its files,
# the link-play back end over the relay; the native back end over the co-op module.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ldn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/coop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linkplay.cpp)
target_link_libraries(brv_services PUBLIC brv_net brv_coop)
