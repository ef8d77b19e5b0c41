# Dear ImGui from Debian's package. Its Vulkan and SDL2 back ends ship as
# sources and are compiled here without Vulkan prototypes: the prebuilt
# library's Vulkan symbols would clash with the runtime's volk, so the back end
# is fed the device's own entry points through ImGui_ImplVulkan_LoadFunctions.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_IMGUI REQUIRED IMPORTED_TARGET imgui)
find_path(BRV_IMGUI_BACKENDS imgui_impl_vulkan.cpp
  PATHS /usr/share/doc/libimgui-dev/examples/backends REQUIRED NO_DEFAULT_PATH)
add_library(brv_imgui STATIC
  ${BRV_IMGUI_BACKENDS}/imgui_impl_vulkan.cpp
  ${BRV_IMGUI_BACKENDS}/imgui_impl_sdl.cpp
)
target_compile_definitions(brv_imgui PUBLIC IMGUI_IMPL_VULKAN_NO_PROTOTYPES VK_NO_PROTOTYPES)
target_include_directories(brv_imgui PUBLIC /usr/include/imgui/backends)
# Not our code: its warnings are not ours to fix.
target_compile_options(brv_imgui PRIVATE -w)
target_link_libraries(brv_imgui PUBLIC PkgConfig::BRV_IMGUI PRIVATE brv_sdl)
