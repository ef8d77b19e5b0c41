# Settings, power, fonts and the keyboard asked by the test game's guest in
# the shipped runtime.
brv_add_test(services_system_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/system_game_test.cpp
  LIBS brv_fixtures
  TIMEOUT 60)
target_include_directories(services_system_game_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/entry)
target_compile_definitions(services_system_game_test PRIVATE
  BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>"
  BRV_DEJAVU_SANS="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
add_dependencies(services_system_game_test brv_test_game)
