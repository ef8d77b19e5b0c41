# The account services through IPC. Every case runs in a process of its own.
target_sources(services_ipc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/acc_test.cpp)
