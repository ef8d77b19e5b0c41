# The runtime's one PNG encoder and decoder, a library of its own so the
# album's photos use it without the Vulkan device.
find_package(PNG REQUIRED)
add_library(brv_png STATIC ${CMAKE_CURRENT_LIST_DIR}/png_file.cpp)
brv_area_root(brv_png core)
target_link_libraries(brv_png PRIVATE PNG::PNG)
