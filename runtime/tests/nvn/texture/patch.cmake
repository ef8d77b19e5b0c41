# The BC7 patch interface over guest textures, on the CPU.
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/patch_test.cpp)
target_link_libraries(nvn_texture_pipeline_test PRIVATE brv_nvn_tex_patch)

# The host's texture override, on lavapipe with the validation layer on.
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/override_test.cpp)
