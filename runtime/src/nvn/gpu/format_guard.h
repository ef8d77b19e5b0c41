// What the running Vulkan device can do with a format, asked once per
// format and cached, with each shortfall logged once: a format a device
// cannot blend, filter linearly or fetch as a vertex attribute degrades
// (no blending, nearest filtering, a widened or dropped attribute).
#pragma once

#include <volk.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace zolt::gfx {
class Device;
}

namespace zolt::nvn::gpu {

// Low 32 bits: optimal-tiling features; high 32 bits: buffer features.
using FormatFeatureBits = uint64_t;

constexpr FormatFeatureBits kFeatureBlend = 1ull << 8;          // colour attachment blend
constexpr FormatFeatureBits kFeatureLinearFilter = 1ull << 12;  // sampled image linear filter
constexpr FormatFeatureBits kFeatureVertexBuffer = 1ull << 38;  // buffer vertex fetch

class FormatGuard final {
 public:
  // No value: no device yet, so every check passes and nothing is cached.
  using Query = std::function<std::optional<FormatFeatureBits>(VkFormat)>;

  explicit FormatGuard(Query query);

  FormatFeatureBits features(VkFormat f);
  bool blend_allowed(VkFormat f);
  bool linear_filter_allowed(VkFormat f);
  // Lowers NVN min and mag filters to nearest (keeping the choice between
  // mip levels) and anisotropy to 1 when f cannot be filtered linearly;
  // true when it changed anything.
  bool limit_sampler(VkFormat f, int* min_filter, int* mag_filter, float* max_anisotropy);
  // f, its four-component widening, or 0 to leave the attribute out.
  VkFormat vertex_fetch_format(VkFormat f);

 private:
  enum Kind : int { kBlend = 0, kLinearFilter = 1, kVertexFetch = 2 };
  void warn_once(Kind kind, VkFormat f, const char* consequence);

  Query query_;
  std::mutex mutex_;
  std::unordered_map<int, FormatFeatureBits> cache_;
  std::set<std::pair<int, int>> logged_;
};

// The process-wide guard; its query asks the device installed below.
FormatGuard& format_guard();

// The device the process-wide guard asks; the back end installs it at
// bring-up and clears it (null) before the device goes.
void set_format_guard_device(gfx::Device* device);

// vkGetPhysicalDeviceFormatProperties of `physical`, combined as above.
FormatFeatureBits query_format_features(VkPhysicalDevice physical, VkFormat f);

}  // namespace zolt::nvn::gpu
