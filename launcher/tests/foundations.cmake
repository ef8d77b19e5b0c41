# Tests of the launcher foundations and the command core.
brv_add_test(launcher_foundations_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/paths_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ini_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/game_settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/runtime_files_test.cpp
  LIBS brv_launcher
  TIMEOUT 60
  LABELS launcher-core)
brv_add_test(launcher_command_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatch_test.cpp
  LIBS brv_launcher
  TIMEOUT 60
  LABELS launcher-core)
target_include_directories(launcher_command_core_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(launcher_foundations_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(launcher_foundations_test PRIVATE
  LCORE_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
