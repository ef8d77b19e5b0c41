# Guest ABI, call dispatch, replacements, module descriptors, hooks, guest C++
# exceptions and the registry of the one game descriptor.
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/abi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cxx_eh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/game.cpp
)
