# The service registry front, service events and shared memory, the title
# profile, languages and host folders. Every case runs in a process of its
# own (fresh handle table, profile and settings).
brv_add_test(services_common_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/common_registry_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/common_profile_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games
  TIMEOUT 60)
