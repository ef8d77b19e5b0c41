# controls.ini: the reader's table of lines, the section values, tweaks and
# revisions, the factory file, round trips and the file's load and save.
brv_add_test(ui_controls_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/controls_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controls_sections_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controls_revisions_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controls_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controls_full_disk_test.cpp
  LIBS brv_play brv_games brv_fixtures
  PREFIX "ui."
  TIMEOUT 120)
target_include_directories(ui_controls_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(ui_controls_test PRIVATE
  BRV_UI_FACTORY_FILE="${CMAKE_CURRENT_LIST_DIR}/data/factory_controls.ini")

# The game's save of controls.ini killed at every step: it forks, so it runs
# in a program of its own.
brv_add_test(ui_controls_kill_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_kill_test.cpp
  LIBS brv_play brv_games brv_fixtures
  PREFIX "ui."
  TIMEOUT 120)
target_include_directories(ui_controls_kill_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# Play mode's start-up read with the real file code, one child per case.
brv_add_test(ui_controls_play_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_play_test.cpp
  LIBS brv_play brv_games brv_test_guest
  PREFIX "ui."
  TIMEOUT 120)
target_compile_definitions(ui_controls_play_test PRIVATE
  BRV_UI_FACTORY_FILE="${CMAKE_CURRENT_LIST_DIR}/data/factory_controls.ini")

if(BRV_LAUNCHER)
  # The launcher's editor against this reader.
  brv_add_test(ui_controls_launcher_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/controls_launcher_test.cpp
    LIBS brv_play brv_games brv_launcher_base
    PREFIX "ui."
    TIMEOUT 60)
  target_include_directories(ui_controls_launcher_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_compile_definitions(ui_controls_launcher_test PRIVATE
    BRV_UI_FACTORY_FILE="${CMAKE_CURRENT_LIST_DIR}/data/factory_controls.ini")
endif()
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/controls_revisions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controls_sections_test.cpp
)
