# Frame-time stepping: settings, the stepper, hooks at a synthetic title's
# sites in the guest world, pacing with the real clock, and this game.
brv_add_test(tt_timestep_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/timestep_test.cpp
  LIBS brv_test_guest brv_tt brv_games brv_fixtures nlohmann_json::nlohmann_json
  TIMEOUT 60)
target_include_directories(tt_timestep_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
