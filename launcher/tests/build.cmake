# Game build, preflight checks and the setup run, against stand-in build
# tools, shader tools and game (fixtures/build).
set(lbuild_definitions BUILD_FIXTURES_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures/build")

brv_add_test(build_game_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/build_protocol_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/build_run_test.cpp
  LIBS brv_launcher brv_fixtures
  TIMEOUT 60
  LABELS launcher-build)
target_include_directories(build_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(build_game_test PRIVATE ${lbuild_definitions})

brv_add_test(preflight_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/preflight_checks_test.cpp
  LIBS brv_launcher brv_fixtures
  TIMEOUT 60
  LABELS launcher-build)
target_include_directories(preflight_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(preflight_test PRIVATE ${lbuild_definitions})

brv_add_test(setuprun_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/setuprun_stages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setuprun_readiness_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setuprun_run_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setuprun_command_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fixtures/setup/http_server.cpp
  LIBS brv_launcher brv_fixtures
  TIMEOUT 120
  LABELS launcher-build)
target_include_directories(setuprun_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(setuprun_test PRIVATE ${lbuild_definitions})
