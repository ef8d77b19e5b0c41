# Guest ABI, dispatch, replacements, module descriptors, hooks, guest C++
# exceptions and what the core takes from its neighbours. Every case runs in a process
# of its own, so cases may rely on the runtime's process-wide tables
# starting empty.
brv_add_test(core_abi_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/abi_dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/abi_exports_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/abi_replace_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/abi_modules_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/abi_hooks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/abi_eh_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/abi_neighbours_test.cpp
  LIBS brv_test_guest brv_nvn brv_media brv_games
  TIMEOUT 60)
