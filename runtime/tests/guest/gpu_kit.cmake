# The GPU test kit every GPU test links: lavapipe by its manifest with its
# threads pinned, the shared validated device, the validation fixture, the
# entry-point intercept, creation recording and an X server of its own.
# An object library, so its environment set-up before main always comes in.
add_library(brv_gpu_kit OBJECT ${CMAKE_CURRENT_LIST_DIR}/gpu_kit.cpp)
target_include_directories(brv_gpu_kit PUBLIC ${PROJECT_SOURCE_DIR}/runtime/tests)
target_link_libraries(brv_gpu_kit PUBLIC brv_gfx GTest::gtest)
target_compile_options(brv_gpu_kit PUBLIC -Wno-missing-field-initializers)
