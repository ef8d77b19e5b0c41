# The device, queue, sync, event and window entry points; the game-side
# present, the submit thread and its merges, recording splits, and the
# present pass on lavapipe with the validation layer on.
brv_add_test(nvn_device_front_test
  SOURCES ${BRV_RT_TESTS}/nvn/front/front_device_test.cpp
  LIBS brv_test_guest brv_nvn
  TIMEOUT 60)

brv_add_test(nvn_device_gpu_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/sync_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/present_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/submit_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/split_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/present_pass_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 120)
target_compile_options(nvn_device_gpu_test PRIVATE -Wno-missing-field-initializers)

# The test game presents through the real back end and Renderer on lavapipe.
target_sources(nvn_gpu_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/present_game_test.cpp)

# The test game draws a textured frame through the NVN entry points and the
# real shader cache, texture pipeline, replay, output pass and Renderer.
find_program(BRV_TEXTURED_GLSLC glslc REQUIRED)
set(textured_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/nvn_device_textured_spv)
file(MAKE_DIRECTORY ${textured_fixture_dir})
set(textured_fixture_outputs)
foreach(name IN ITEMS textured.vert textured.frag)
  set(output ${textured_fixture_dir}/${name}.spv)
  add_custom_command(OUTPUT ${output}
    COMMAND ${BRV_TEXTURED_GLSLC} -O0 -o ${output} ${CMAKE_CURRENT_LIST_DIR}/fixtures/${name}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixtures/${name} VERBATIM)
  list(APPEND textured_fixture_outputs ${output})
endforeach()
add_custom_target(nvn_device_textured_fixtures DEPENDS ${textured_fixture_outputs})
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_TEXTURED_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
brv_add_test(nvn_device_textured_game_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/textured_game_test.cpp
  LIBS brv_fixtures brv_gfx PkgConfig::BRV_TEXTURED_CRYPTO
  TIMEOUT 180)
target_include_directories(nvn_device_textured_game_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests/entry
  ${PROJECT_SOURCE_DIR}/runtime/tests)
target_compile_definitions(nvn_device_textured_game_test PRIVATE BRV_TEST_GAME="$<TARGET_FILE:brv_test_game>"
  BRV_TEXTURED_FIXTURES="${textured_fixture_dir}")
add_dependencies(nvn_device_textured_game_test brv_test_game nvn_device_textured_fixtures)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${CMAKE_CURRENT_LIST_DIR}/split_test.cpp
)
