/*
 * Picks a Vulkan driver manifest near the executable, then opens a Vulkan loader library and hands
 * its vkGetInstanceProcAddr to volk. The environment has to be prepared before the loader is used,
 * because the loader finds its drivers through VK_DRIVER_FILES. The platform functions pass the
 * executable's folder to versions that accept any folder.
 */
#include "gfx/vk_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <volk.h>

#include <atomic>

#include "core/log.h"
#include "gfx/keys.h"
#include "win/platform.h"
#include "window/platform.h"

namespace zolt::gfx::detail {
namespace {

constexpr const char* kVkLoaderTag = "gfx";

std::atomic<VolkLoadedHook> g_hook{nullptr};

bool is_file(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool metal_max_compile() { return setting(keys::kGfxMetalMaxCompile); }

}  // namespace

// The setting is a preference, not a demand: "moltenvk" falls back to the KosmicKrisp manifest
// when its own is absent. Any other value tries KosmicKrisp first, then MoltenVK.
std::string driver_manifest(const std::string& folder, const std::string& setting) {
  const std::string kosmickrisp = folder + "/vulkan/icd.d/libkosmickrisp_icd.json";
  const std::string moltenvk = folder + "/vulkan/icd.d/MoltenVK_icd.json";
  if (setting == "moltenvk" && is_file(moltenvk)) return moltenvk;
  if (is_file(kosmickrisp)) return kosmickrisp;
  if (is_file(moltenvk)) return moltenvk;
  return {};
}

void prepare_vulkan_environment_in(const std::string& folder) {
  // The final 0 keeps a value the user has already set.
  if (metal_max_compile()) setenv("MVK_CONFIG_SHOULD_MAXIMIZE_CONCURRENT_COMPILATION", "1", 0);
  // Either variable being set means the user chose the drivers, so the shipped manifest is not
  // applied.
  for (const char* name : {"VK_DRIVER_FILES", "VK_ICD_FILENAMES"}) {
    if (const char* value = getenv(name)) {
      logf(LogLevel::info, kVkLoaderTag, "Vulkan drivers from the environment: %s", value);
      return;
    }
  }
  const std::string wanted = setting(keys::kGfxVulkanDriver);
  const std::string manifest = driver_manifest(folder, wanted);
  if (manifest.empty()) return;  // the loader searches its usual places
  setenv("VK_DRIVER_FILES", manifest.c_str(), 1);
  logf(LogLevel::info, kVkLoaderTag, "Vulkan driver: %s ([gfx] vulkan_driver = %s)", manifest.c_str(), wanted.c_str());
}

bool load_vulkan_in(const std::string& folder) {
  // The first candidate that opens and exports vkGetInstanceProcAddr wins; one without that symbol
  // is closed and skipped.
  for (const std::string& path : zwin::vulkan_loader_candidates(folder)) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) continue;
    auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    if (!gipa) {
      dlclose(lib);
      continue;
    }
    // The library stays open for the life of the process.
    volkInitializeCustom(gipa);
    // Must follow volkInitializeCustom, which would overwrite any entry points the hook had
    // swapped in.
    volk_loaded();
    platform::set_vulkan_library(path.c_str());
    logf(LogLevel::info, kVkLoaderTag, "Vulkan loader: %s", path.c_str());
    platform::mac_metal_tune();
    return true;
  }
  logf(LogLevel::error, kVkLoaderTag, "no Vulkan loader: put %s next to brv (the release does) or install the Vulkan SDK",
       zwin::vulkan_loader_file());
  return false;
}

// The release store pairs with the acquire load in volk_loaded, so the hook sees data written
// before it was set. Null removes the hook.
void set_volk_loaded_hook(VolkLoadedHook hook) { g_hook.store(hook, std::memory_order_release); }

void volk_loaded() {
  if (const VolkLoadedHook hook = g_hook.load(std::memory_order_acquire)) hook();
}

}  // namespace zolt::gfx::detail

namespace zolt::platform {

void prepare_vulkan_environment() { gfx::detail::prepare_vulkan_environment_in(zwin::executable_folder()); }

bool mac_load_vulkan() { return gfx::detail::load_vulkan_in(zwin::executable_folder()); }

void mac_metal_tune() {}

}  // namespace zolt::platform
