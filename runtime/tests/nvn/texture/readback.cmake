# Texture readback into guest storage, on lavapipe with the validation layer on.
find_package(ZLIB REQUIRED)
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/readback_test.cpp)
target_link_libraries(nvn_texture_pipeline_test PRIVATE ZLIB::ZLIB)
