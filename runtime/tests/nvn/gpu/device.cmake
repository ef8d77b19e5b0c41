# The game-side present, the submit thread and its merges, recording splits
# and the present pass on lavapipe with the validation layer on.
target_sources(nvn_device_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/sync_gpu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/present_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/submit_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/split_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/present_pass_test.cpp)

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
target_sources(nvn_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/textured_game_test.cpp)
target_link_libraries(nvn_game_test PRIVATE brv_gfx PkgConfig::BRV_TEXTURED_CRYPTO)
target_compile_definitions(nvn_game_test PRIVATE BRV_TEXTURED_FIXTURES="${textured_fixture_dir}")
add_dependencies(nvn_game_test nvn_device_textured_fixtures)
