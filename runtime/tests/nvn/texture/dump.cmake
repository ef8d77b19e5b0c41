# Snapshots, dumps and the picture converter, on lavapipe with the
# validation layer on; PNG files read back with libpng.
find_package(PNG REQUIRED)
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp)
target_link_libraries(nvn_texture_pipeline_test PRIVATE PNG::PNG)
