# The online ports through IPC: the port table, every interface's answers,
# the command wrapper's log lines, counters, events and text copies. Every
# case runs in a process of its own (fresh registry, handle table, online
# state and the online-test flag read once per process).
set(ONLINE_TEST_LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games)
target_sources(services_ipc_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/online_tables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/online_wrapper_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/online_state_test.cpp)

# TLS connections on four threads under ThreadSanitizer: the TLS unit and
# the shared state are compiled again, instrumented, into this test.
brv_add_test(services_online_tsan_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/online_tls_tsan_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/services/online/net.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/services/online/ssl.cpp
  LIBS ${ONLINE_TEST_LIBS}
  TIMEOUT 120)
target_include_directories(services_online_tsan_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
brv_target_sanitize(services_online_tsan_test thread)

# The test game's guest boots through the online services, end to end.
target_sources(services_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/online_game_test.cpp)

# The socket service through IPC: the stack's and the co-op node's sockets,
# the console's error numbers and flags, the refusals.
target_sources(services_ipc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bsd_test.cpp)
