# The applet manager through IPC: the proxy and its common state, the
# controllers, the application functions, library applets and storages,
# the software keyboard and its texts.
# Every case runs in a process of its own (fresh applet-manager record and
# profile); the start-up runs in the test game as a child.
target_sources(services_ipc_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proxy_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controllers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_functions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/applet_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swkbd_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swkbd_text_test.cpp)
target_sources(services_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/game_test.cpp)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/applet_test.cpp
)
