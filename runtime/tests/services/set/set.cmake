# The settings ports through IPC. Every case runs in a process of its own
# (fresh profile from the case's settings).
target_sources(services_ipc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp)
