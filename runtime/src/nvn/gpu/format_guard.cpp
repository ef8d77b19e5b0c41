/*
 * Decides whether the device can blend, linearly filter or vertex-fetch a format, and picks the
 * substitute when it cannot. The checks go through features(), which reads the cache and runs the
 * query on a miss; the process-wide guard's query reads the device pointer installed by
 * set_format_guard_device. One mutex covers the cache and the set of logged shortfalls, and it is
 * held neither while the driver is asked nor while a line is logged.
 */
#include "nvn/gpu/format_guard.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "gfx/vk_device.h"
#include "nvn/gpu/format_table.h"

namespace zolt::nvn::gpu {
namespace {

// The process's one device, which the guard asks from any thread.
std::atomic<gfx::Device*> g_device{nullptr};

bool has_device_extension(VkPhysicalDevice physical, const char* name) {
  uint32_t n = 0;
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> list(n);
  // VK_INCOMPLETE is positive, so a list that grew between the two calls is still searched; only
  // negative error codes give up.
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, list.data()) < 0) return false;
  // The second call rewrites n with the count it filled, which may be less than list.size().
  for (uint32_t i = 0; i < n; ++i) {
    if (std::strcmp(list[i].extensionName, name) == 0) return true;
  }
  return false;
}

std::optional<FormatFeatureBits> ask_installed_device(VkFormat f) {
  gfx::Device* device = g_device.load(std::memory_order_acquire);
  if (!device || device->physical == VK_NULL_HANDLE) return std::nullopt;
  return query_format_features(device->physical, f);
}

}  // namespace

FormatFeatureBits query_format_features(VkPhysicalDevice physical, VkFormat f) {
  // A1B5G5R5 is a format value only where its extension is: asking a
  // driver that lacks it about the value is invalid, and the answer is none.
  if (static_cast<uint32_t>(f) == kVkA1B5G5R5 && !has_device_extension(physical, "VK_KHR_maintenance5")) return 0;
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(physical, f, &props);
  // The cast to 64 bits comes before the shift, or the buffer bits would be lost. Vulkan's vertex
  // buffer bit is bit 6, so it lands on 6 + 32 = 38, which is kFeatureVertexBuffer.
  return static_cast<FormatFeatureBits>(props.optimalTilingFeatures) |
         static_cast<FormatFeatureBits>(props.bufferFeatures) << 32;
}

void set_format_guard_device(gfx::Device* device) { g_device.store(device, std::memory_order_release); }

FormatGuard& format_guard() {
  static FormatGuard guard(&ask_installed_device);
  return guard;
}

gpu::FormatGuard::FormatGuard(Query query) : query_(std::move(query)) { cache_.max_load_factor(1.0f); }

FormatFeatureBits gpu::FormatGuard::features(VkFormat f) {
  if (f == VK_FORMAT_UNDEFINED) return 0;
  {
    std::lock_guard lock(mutex_);
    const auto it = cache_.find(static_cast<int>(f));
    if (it != cache_.end()) return it->second;
  }
  // The driver is asked outside the lock; two threads may both ask.
  const std::optional<FormatFeatureBits> answer = query_(f);
  // All bits set lets every check pass; leaving it uncached means the next call asks again.
  if (!answer) return ~FormatFeatureBits{0};
  std::lock_guard lock(mutex_);
  // If another thread stored its answer first, try_emplace keeps that one and both callers return
  // the same value.
  return cache_.try_emplace(static_cast<int>(f), *answer).first->second;
}

void gpu::FormatGuard::warn_once(Kind kind, VkFormat f, const char* consequence) {
  {
    std::lock_guard lock(mutex_);
    if (!logged_.emplace(kind, static_cast<int>(f)).second) return;
  }
  static constexpr const char* kWhat[] = {"blend", "linear filter", "vertex fetch"};
  logf(LogLevel::warning, "nvn.fmt", "VkFormat %d has no %s support on this device: %s", static_cast<int>(f),
       kWhat[kind], consequence);
}

bool gpu::FormatGuard::blend_allowed(VkFormat f) {
  if (f == VK_FORMAT_UNDEFINED || (features(f) & kFeatureBlend)) return true;
  warn_once(kBlend, f, "blending is off for targets of this format");
  return false;
}

bool gpu::FormatGuard::linear_filter_allowed(VkFormat f) {
  if (f == VK_FORMAT_UNDEFINED || (features(f) & kFeatureLinearFilter)) return true;
  warn_once(kLinearFilter, f, "samplers reading it use nearest");
  return false;
}

bool gpu::FormatGuard::limit_sampler(VkFormat f, int* min_filter, int* mag_filter, float* max_anisotropy) {
  // The linear min filters are the odd values, so subtracting 1 below gives the nearest one with
  // the same mip mode: 5 becomes 4.
  const bool min_linear = *min_filter == 1 || *min_filter == 3 || *min_filter == 5;
  // A sampler that is already nearest leaves here, before the check that could log a warning.
  if (!min_linear && *mag_filter != 1) return false;
  if (linear_filter_allowed(f)) return false;
  if (min_linear) *min_filter -= 1;
  *mag_filter = 0;
  *max_anisotropy = 1.0f;
  return true;
}

VkFormat gpu::FormatGuard::vertex_fetch_format(VkFormat f) {
  if (f == VK_FORMAT_UNDEFINED) return VK_FORMAT_UNDEFINED;
  if (features(f) & kFeatureVertexBuffer) return f;
  const VkFormat wide = vertex_four_component(f);
  if (wide != VK_FORMAT_UNDEFINED && (features(wide) & kFeatureVertexBuffer)) {
    warn_once(kVertexFetch, f, "fetched as the 4-component format");
    return wide;
  }
  warn_once(kVertexFetch, f, "the attribute is left out of the vertex input");
  return VK_FORMAT_UNDEFINED;
}

}  // namespace zolt::nvn::gpu
