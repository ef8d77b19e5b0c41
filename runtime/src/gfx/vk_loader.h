// Finding the Vulkan loader at run time, pointing it at the driver shipped
// next to the executable, and the Metal compile tuning.
#pragma once

#include <string>
#include <vector>

namespace zolt::platform {

// The loader's environment: the Metal compile setting and the driver
// manifest. Runs once at the runtime's start, before its first thread, so
// the environment is never written while other threads read it.
void prepare_vulkan_environment();

// True when a loader was loaded and volk initialised from it; false after
// logging why. Writes no environment.
bool mac_load_vulkan();

// Asks Metal to compile as many shaders at once as the GPU allows; there
// is no Metal on this platform, so it does nothing here.
void mac_metal_tune();

}  // namespace zolt::platform

namespace zolt::gfx::detail {

// The driver manifest under `folder`/vulkan/icd.d that `setting` picks
// ([gfx] vulkan_driver), empty when neither manifest is there.
std::string driver_manifest(const std::string& folder, const std::string& setting);

// prepare_vulkan_environment and mac_load_vulkan for a given folder.
void prepare_vulkan_environment_in(const std::string& folder);
bool load_vulkan_in(const std::string& folder);

// Called each time volk (re)loads entry points: after the loader, the
// instance and the device. Tests swap entry points from it.
using VolkLoadedHook = void (*)();
void set_volk_loaded_hook(VolkLoadedHook hook);
void volk_loaded();

}  // namespace zolt::gfx::detail
