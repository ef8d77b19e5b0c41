# The service registry front, service events and shared memory, the title
# profile, languages and host folders. Every case runs in a process of its
# own (fresh handle table, profile and settings).
target_sources(services_ipc_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/common_registry_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/common_profile_test.cpp)
