# The GPU core's cases outside the threaded ones: state objects, builders,
# enum and format tables, the format guard (also asking lavapipe) and the
# driver constant banks; the game's objects with their guest headers, the
# command-handle table, the pool registry, the command-list record format and
# the shader key check; the device family's files and the masked clears
# add theirs. Every case runs in a process of its own, so the
# process-wide counter, guard, HDR table, handles and pools start empty in
# each.
brv_add_test(nvn_device_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tables_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_builders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_formats_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_banks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_guard_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/objects_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_check_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_guard_gpu_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 120)

# The pool registry against concurrent registration, under ThreadSanitizer:
# the registry's unit is compiled again, instrumented, into this test.
brv_add_test(nvn_pool_registry_tsan_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pool_tsan_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/gpu/pool_registry.cpp
  LIBS brv_core
  TIMEOUT 120)
brv_target_sanitize(nvn_pool_registry_tsan_test thread)
brv_area_headers(nvn_pool_registry_tsan_test nvn)
target_include_directories(nvn_device_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)

