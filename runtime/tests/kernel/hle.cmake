# The SDK's string and memory functions as host code. Every case runs in a
# process of its own (fresh registry and module list).
brv_add_test(hle_libc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hle_libc_test.cpp
  LIBS brv_test_guest brv_core brv_kernel brv_fixtures
  TIMEOUT 60)
