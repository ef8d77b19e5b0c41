# Background texture preparation on lavapipe over guest-heap storage, with
# the other work off the render thread.
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bgprep_test.cpp)
