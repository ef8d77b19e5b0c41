# The HID service through IPC: sampling, commands, the Joy-Con 2 mouse and
# the game's whole road. Every case runs in a process of its own (one HID
# state per process).
foreach(t sample commands)
  brv_add_test(services_hid_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_${t}_test.cpp
    LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
    PREFIX "hid."
    PREFIX "hid."
  TIMEOUT 60)
endforeach()
# With the runtime core's manual source, so the whole runtime.
brv_add_test(services_hid_seam_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hid_seam_test.cpp
  LIBS brv_test_guest brv_rt
  PREFIX "hid."
  TIMEOUT 60)
# The ring protocol under ThreadSanitizer: the layout code only, so nothing
# else of the runtime needs an instrumented build.
brv_add_test(services_hid_race_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hid_ring_race_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/services/hid/hid_layout.cpp
  PREFIX "hid."
  TIMEOUT 300)
brv_area_headers(services_hid_race_test services)
brv_target_sanitize(services_hid_race_test thread)
target_compile_options(services_hid_race_test PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
