/*
 * Owns the process's one SDL window and gives the Vulkan device what it needs from it. SDL is
 * started first, then create_window publishes the window through an atomic pointer, and the device
 * asks for the instance extensions before it has a surface made from its instance and that window.
 * The calls load the pointer afresh, so they follow a window that was replaced. SDL failures are
 * logged and returned as false or null. A separate atomic at the end holds the shader backlog
 * count.
 */
#include "play/platform.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <atomic>
#include <vector>

#include "core/config.h"
#include "core/log.h"

namespace zolt::platform {
namespace {

constexpr const char* kTag = "platform";

// The game thread makes and replaces the window; the renderer reads its
// size from its own thread.
bool g_initialised = false;
std::atomic<SDL_Window*> g_window{nullptr};
// Backs the pointer vulkan_instance_extensions returns. Each successful count query refills it, so
// an array handed out earlier must not be used after another call.
std::vector<const char*> g_instance_extensions;

using DestroySurface = void (*)(VkInstance, VkSurfaceKHR, const void*);
using GetInstanceProcAddr = void* (*)(VkInstance, const char*);

}  // namespace

// The first call that succeeds fixes the subsystem flags; later calls return true without looking
// at their options. A failed SDL_Init leaves the flag unset, so the next call tries again.
bool init(const InitOptions& options) {
  if (g_initialised) return true;
  // The hints go in before SDL_Init so the subsystems start with them: relative mouse motion
  // without the system's scaling, and joystick events also while the window has no focus.
  SDL_SetHint("SDL_MOUSE_RELATIVE_SYSTEM_SCALE", "0");
  SDL_SetHint("SDL_MOUSE_RELATIVE_SPEED_SCALE", "1");
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  Uint32 flags = SDL_INIT_VIDEO | SDL_INIT_EVENTS;
  if (options.game_controllers) flags |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
  if (SDL_Init(flags) != 0) {
    logf(LogLevel::error, kTag, "SDL_Init failed: %s", SDL_GetError());
    return false;
  }
  g_initialised = true;
  SDL_version v;
  SDL_GetVersion(&v);
  logf(LogLevel::info, kTag, "SDL %d.%d.%d initialised (gamepads %s)", v.major, v.minor, v.patch,
       options.game_controllers ? "on" : "off");
  return true;
}

bool create_window(const WindowDesc& desc) {
  if (!g_initialised) {
    InitOptions options;
    options.game_controllers = true;
    if (!init(options)) {
      logf(LogLevel::error, kTag, "SDL_CreateWindow failed: %s", SDL_GetError());
      return false;
    }
  }
  // The pointer is cleared before the old window is destroyed, so a later load finds null and not
  // a dying window. If the creation below fails, there is no window at all.
  if (SDL_Window* old = g_window.exchange(nullptr)) SDL_DestroyWindow(old);
  const bool hidden = desc.hidden || config_get_bool("gfx", "hidden", false);
  Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI;
  if (desc.resizable) flags |= SDL_WINDOW_RESIZABLE;
  flags |= hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
  const int w = static_cast<int>(desc.width), h = static_cast<int>(desc.height);
  SDL_Window* window = SDL_CreateWindow(desc.title ? desc.title : "zolt", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!window) {
    logf(LogLevel::error, kTag, "SDL_CreateWindow failed: %s", SDL_GetError());
    return false;
  }
  g_window.store(window);
  int pw = 0, ph = 0;
  SDL_Vulkan_GetDrawableSize(window, &pw, &ph);
  // Drawable pixels per window unit: a 1280 wide window with 2560 pixels logs 2.00. A zero width
  // gives 1.0 instead of a division by zero.
  const double density = w > 0 ? static_cast<double>(pw) / w : 1.0;
  logf(LogLevel::info, kTag, "window %dx%d, pixels %dx%d, density %.2f%s", w, h, pw, ph, density,
       hidden ? " (hidden)" : "");
  return true;
}

bool has_window() { return g_window.load() != nullptr; }

const char* const* vulkan_instance_extensions(uint32_t* count) {
  *count = 0;
  // A Vulkan window has loaded SDL's Vulkan library already; this only
  // counts one more use of it.
  if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
    logf(LogLevel::error, kTag, "SDL_Vulkan_LoadLibrary failed: %s", SDL_GetError());
    return nullptr;
  }
  // SDL is asked twice: first for the number alone, then to fill an array of that size. The
  // caller's count is set after both succeed, so each failure leaves it at 0.
  unsigned n = 0;
  SDL_Window* window = g_window.load();
  if (!SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr)) {
    logf(LogLevel::error, kTag, "SDL_Vulkan_LoadLibrary failed: %s", SDL_GetError());
    return nullptr;
  }
  g_instance_extensions.assign(n, nullptr);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &n, g_instance_extensions.data())) {
    logf(LogLevel::error, kTag, "SDL_Vulkan_LoadLibrary failed: %s", SDL_GetError());
    return nullptr;
  }
  *count = n;
  return g_instance_extensions.data();
}

bool create_vulkan_surface(VkInstance_T* instance, uint64_t* surface) {
  SDL_Window* window = g_window.load();
  if (!window || !instance || !surface) return false;
  // The caller's handle is written only on success, through this local.
  VkSurfaceKHR made = nullptr;
  if (!SDL_Vulkan_CreateSurface(window, instance, &made)) {
    logf(LogLevel::error, kTag, "SDL_Vulkan_CreateSurface failed: %s", SDL_GetError());
    return false;
  }
  *surface = reinterpret_cast<uint64_t>(made);
  return true;
}

void destroy_vulkan_surface(VkInstance_T* instance, uint64_t surface) {
  if (!instance || !surface) return;
  // SDL 2 has no call for it: the loader SDL uses destroys it.
  const auto gipa = reinterpret_cast<GetInstanceProcAddr>(SDL_Vulkan_GetVkGetInstanceProcAddr());
  if (!gipa) return;
  const auto destroy = reinterpret_cast<DestroySurface>(gipa(instance, "vkDestroySurfaceKHR"));
  if (destroy) destroy(instance, reinterpret_cast<VkSurfaceKHR>(surface), nullptr);
}

void set_vulkan_library(const char* path) { SDL_SetHint("SDL_VULKAN_LIBRARY", path); }

void pixel_size(int* width, int* height) {
  int w = 0, h = 0;
  SDL_Window* window = g_window.load();
  // A minimised window is not asked for its size, so w and h keep their zeros.
  if (window && !(SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED)) SDL_Vulkan_GetDrawableSize(window, &w, &h);
  if (width) *width = w;
  if (height) *height = h;
}

void* native_hwnd() { return nullptr; }

}  // namespace zolt::platform

namespace zolt::gfx {
namespace {
// Only a number to show: relaxed order is enough because no other data depends on it.
std::atomic<int> g_shader_backlog{0};
}  // namespace

void set_shader_backlog(int n) { g_shader_backlog.store(n < 0 ? 0 : n, std::memory_order_relaxed); }
int shader_backlog() { return g_shader_backlog.load(std::memory_order_relaxed); }

}  // namespace zolt::gfx
