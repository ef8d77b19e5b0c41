# The command-list replay: the interpreter, the submission frame and the
# dynamic state against a shim over the vkCmd* entry points, without a
# device.
brv_add_test(nvn_replay_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/replay_kit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interpreter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dynamic_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gpu_writes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/resolve_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sets_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 60)

# Passes and clears on lavapipe through the render job, with the shim
# passing every command on and synchronization validation watching.
brv_add_test(nvn_replay_gpu_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/replay_kit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/passes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/copies_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/images_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prepare_gpu_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_replay_gpu_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../nvn_gpu
  ${CMAKE_CURRENT_LIST_DIR}/../nvn_texture)
