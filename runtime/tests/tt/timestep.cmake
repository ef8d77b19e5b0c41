# Frame-time stepping: settings, the stepper, hooks at a synthetic title's
# sites in the guest world, pacing with the real clock, and this game.
target_sources(tt_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/timestep_test.cpp)
