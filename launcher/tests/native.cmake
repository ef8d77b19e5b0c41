# Profiles, repair and reset, and the native commands, through the dispatcher.
set(native_test_labels launcher-native)
brv_add_test(launcher_profiles_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiles_test.cpp
  LIBS brv_launcher
  TIMEOUT 60
  LABELS ${native_test_labels})
brv_add_test(launcher_repair_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/repair_test.cpp
  LIBS brv_launcher
  TIMEOUT 60
  LABELS ${native_test_labels})
brv_add_test(launcher_cmd_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd_settings_test.cpp
  LIBS brv_launcher
  TIMEOUT 60
  LABELS ${native_test_labels})
brv_add_test(launcher_cmd_state_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cmd_state_test.cpp
  LIBS brv_launcher
  TIMEOUT 60
  LABELS ${native_test_labels})
foreach(t launcher_profiles_test launcher_repair_test launcher_cmd_settings_test
        launcher_cmd_state_test)
  target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endforeach()
