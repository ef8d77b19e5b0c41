# The power ports through IPC. Every case runs in a process of its own
# (fresh power record and profile).
target_sources(services_ipc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/power_test.cpp)
# The power record under ThreadSanitizer: its own code only, so nothing
# else of the runtime needs an instrumented build.
brv_add_test(services_power_race_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/power_race_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/services/power/power_state.cpp
  TIMEOUT 120)
brv_area_headers(services_power_race_test services)
brv_target_sanitize(services_power_race_test thread)
