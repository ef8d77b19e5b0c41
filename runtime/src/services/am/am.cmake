# Applet manager: application proxy, controllers, application functions,
# library applets and storages, the software keyboard.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controllers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/applet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swkbd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swkbd_mailbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swkbd_text.cpp
)
