# Tests of the host layer core: errors and text, locks, handles and waits,
# named mutexes, threads, structured exceptions.
brv_add_test(win_core_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_text_test.cpp LIBS brv_win TIMEOUT 30)
brv_add_test(win_core_sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_sync_test.cpp LIBS brv_win TIMEOUT 60)
brv_add_test(win_core_wait_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_wait_test.cpp LIBS brv_win TIMEOUT 60)
brv_add_test(win_core_mutex_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_mutex_test.cpp LIBS brv_win TIMEOUT 60)
brv_add_test(win_core_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_thread_test.cpp LIBS brv_win TIMEOUT 60)
brv_add_test(win_core_exception_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_exception_test.cpp LIBS brv_win TIMEOUT 60)
