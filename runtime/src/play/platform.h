// The window platform layer as the runtime entry and the Vulkan device see
// it: SDL's start, the one game window, its size in pixels and its Vulkan
// surface. Events and host input are not part of it yet.
#pragma once

#include <cstdint>

struct VkInstance_T;

namespace zolt::platform {

struct InitOptions {
  bool game_controllers = false;
};

// Once; false (and "SDL_Init failed: %s" in the log) on failure.
bool init(const InitOptions& options);

struct WindowDesc {
  const char* title = nullptr;  // null: "zolt"
  uint32_t width = 1280;
  uint32_t height = 720;
  bool resizable = true;
  bool hidden = false;  // also hidden when [gfx] hidden is true
};

// Replaces a window that exists; false (and "SDL_CreateWindow failed: %s"
// in the log) on failure.
bool create_window(const WindowDesc& desc);
bool has_window();

// The window system's required instance extensions (the window layer owns
// the array), or null with a count of 0 after logging why.
const char* const* vulkan_instance_extensions(uint32_t* count);
// The window's VkSurfaceKHR; false without a window or when SDL fails.
bool create_vulkan_surface(VkInstance_T* instance, uint64_t* surface);
// Nothing when either is null.
void destroy_vulkan_surface(VkInstance_T* instance, uint64_t surface);
// The Vulkan loader the device chose, for SDL's own Vulkan calls.
void set_vulkan_library(const char* path);

// The window's drawable size in pixels; 0 x 0 while minimised or without a
// window. Either pointer may be null.
void pixel_size(int* width, int* height);
// The window's native handle where the platform has one; null here.
void* native_hwnd();

}  // namespace zolt::platform

namespace zolt::gfx {

// Shader and pipeline jobs still pending, which the overlay shows
// (negative counts as 0).
void set_shader_backlog(int n);
int shader_backlog();

}  // namespace zolt::gfx
