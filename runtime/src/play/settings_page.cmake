# The in-game settings panel. Its About page names the commit it was built from.
target_sources(brv_play PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/settings_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_page_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_page_controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_page_about.cpp
)
execute_process(COMMAND git rev-parse --short=10 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE BRV_RUNTIME_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT BRV_RUNTIME_COMMIT)
  set(BRV_RUNTIME_COMMIT "unknown")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/settings_page_about.cpp PROPERTIES
  COMPILE_DEFINITIONS BRV_RUNTIME_COMMIT="${BRV_RUNTIME_COMMIT}")
