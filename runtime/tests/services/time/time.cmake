# Time-zone conversions, built with the undefined-behaviour sanitizer: only
# the conversions themselves, which need nothing else of the runtime.
brv_add_test(services_tz_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tz_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/services/time/tz.cpp
  TIMEOUT 120)
brv_area_headers(services_tz_test services)
target_compile_options(services_tz_test PRIVATE -fsanitize=undefined -fno-sanitize-recover=all)
target_link_options(services_tz_test PRIVATE -fsanitize=undefined)
# The time shared memory's blocks read while written, under ThreadSanitizer.
brv_add_test(services_time_shm_race_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/time_shm_race_test.cpp
  TIMEOUT 120)
brv_area_headers(services_time_shm_race_test services)
brv_target_sanitize(services_time_shm_race_test thread)
# The time ports through IPC with a clock the test moves. Every case runs in
# a process of its own (fresh time state).
target_sources(services_ipc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp)
