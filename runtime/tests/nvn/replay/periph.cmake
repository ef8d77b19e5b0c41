# The replay's periphery: the loading detector over a fake clock and fake
# counters, the upscaler hooks with stand-ins for the upscalers, and the
# one-frame trace's snapshots and dumps, on lavapipe where images are made,
# in the replay's executable.
target_sources(nvn_replay_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hooks_gpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_gpu_test.cpp)
target_compile_options(nvn_replay_test PRIVATE -Wno-missing-field-initializers)
# The traced frame draws with the replay tests' shaders and reads its
# pictures back with libpng.
find_package(PNG REQUIRED)
target_link_libraries(nvn_replay_test PRIVATE PNG::PNG)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/hooks_gpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_gpu_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trace_test.cpp
)
