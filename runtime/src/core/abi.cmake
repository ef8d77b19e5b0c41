# Guest ABI, call dispatch, replacements, module descriptors, hooks and guest C++ exceptions.
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/abi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/replace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cxx_eh.cpp
)
# Binds import resolution to the loader.
target_sources(brv_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/modules_bind.cpp)
# The counter frequency follows the registered game's console model.
target_link_libraries(brv_core PUBLIC brv_games)
