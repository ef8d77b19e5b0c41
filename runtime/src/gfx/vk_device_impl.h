// The device's private state and the pieces of its creation that tests
// reach directly. Only the device's own sources and its tests include it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include "gfx/vk_checkpoints.h"
#include "gfx/vk_device.h"
#include "gfx/vk_memory.h"

namespace zolt::gfx {

// The text of a failed Vulkan call, for the caller's reason.
inline std::string failed(const char* call, VkResult r) {
  return std::string(call) + " failed (" + std::to_string(static_cast<int>(r)) + ")";
}

struct Device::Impl {
  // Validation message counters.
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> warnings{0};
  std::atomic<uint64_t> infos{0};
  std::atomic<uint64_t> verbose{0};
  mutable std::mutex first_error_mu;
  std::string first_error;

  // One-off submissions; the one-shot mutex comes before the queue lock.
  std::mutex one_shot_mu;
  VkCommandPool one_shot_pool = VK_NULL_HANDLE;
  VkFence one_shot_fence = VK_NULL_HANDLE;

  std::unique_ptr<Allocator> allocator;

  // Image-support answers per format query; never removed, failures kept.
  struct Key {
    VkFormat format;
    VkImageType type;
    VkImageTiling tiling;
    VkImageUsageFlags usage;
    VkImageCreateFlags flags;
    bool operator<(const Key& o) const {
      return std::tie(format, type, tiling, usage, flags) < std::tie(o.format, o.type, o.tiling, o.usage, o.flags);
    }
  };
  struct Val {
    VkImageFormatProperties props;
    VkResult result;
  };
  std::mutex support_mu;  // held across a missed query
  std::map<Key, Val> support;
  // Without it a storage image has one sample, whatever the format allows.
  bool storage_multisample = false;

  // Made at creation when the driver can record checkpoints.
  std::unique_ptr<CheckpointRing> ring;
};

namespace detail {

// The messenger's callback; `user` is the device's private state.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);
ValidationStats stats_of(const Device::Impl& impl);

// ASCII lower case, as the choice texts and settings are compared.
std::string lowered(std::string s);

// "other", "integrated", "discrete", "virtual", "cpu", else "?".
const char* type_name(uint32_t type);

// What device creation keeps of each physical device beside its GpuInfo.
struct GpuProbe {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  int32_t queue_family = -1;
  bool usable = false;
  std::string reason;  // why not, when not usable
};

// Lists, checks and logs every physical device in order; `surface` is the
// window's when a window surface is wanted, else null.
std::vector<GpuProbe> list_gpus(const std::vector<VkPhysicalDevice>& physicals, VkSurfaceKHR surface,
                                std::vector<GpuInfo>& gpus);

// The position in `gpus` that the choice text picks among the usable ones
// (the text as configured; `ok` as pick_gpu gives it). Needs one usable GPU.
size_t choose_gpu(const std::vector<GpuInfo>& gpus, const std::string& choice, bool* ok);

}  // namespace detail
}  // namespace zolt::gfx
