# State objects, builders, enum and format tables, the format guard and the
# driver constant banks. Every case runs in a process of its own, so the
# process-wide counter, guard and HDR table start empty in each.
brv_add_test(nvn_tables_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tables_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_builders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_formats_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_banks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tables_guard_test.cpp
  LIBS brv_test_guest brv_nvn
  TIMEOUT 60)
target_include_directories(nvn_tables_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)

# The process's format guard asking lavapipe under the validation layer.
brv_add_test(nvn_tables_gpu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tables_guard_gpu_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 120)
