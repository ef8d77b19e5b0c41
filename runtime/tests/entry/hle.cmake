# The newer console's platform replacements. They reach the display service,
# the HDR output and the movie area, so those link too. Every case runs in
# a process of its own (fresh registry and module list).
brv_add_test(hle_switch2_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hle_switch2_test.cpp
  LIBS brv_test_guest brv_entry brv_core brv_services brv_media brv_gfx brv_kernel brv_games brv_fixtures
  TIMEOUT 60)
