# Tests of the host layer core: errors and text, locks, handles and waits,
# named mutexes, threads, structured exceptions.
brv_add_test(win_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_sync_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_wait_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_mutex_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core_exception_test.cpp
  LIBS brv_win
  TIMEOUT 60)
