// Clears the attachment clear cannot do: colour with a channel mask, and
// stencil under a write mask (or depth alone), drawn as one triangle in
// the render pass that is already open. Pipelines are made on first use
// and kept per key. Render thread only.
#pragma once

#include <volk.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

namespace zolt::gfx {
class Device;
}

namespace zolt::nvn::gpu {

class MaskClear {
 public:
  static constexpr uint32_t kKinds = 3;      // float, signed, unsigned
  static constexpr uint32_t kLocations = 8;  // colour attachments

  struct Key {
    int32_t format;
    uint32_t count, index, mask, kind, samples;
    auto tie() const { return std::tie(format, count, index, mask, kind, samples); }
    bool operator<(const Key& o) const { return tie() < o.tie(); }
  };

  MaskClear() = default;
  ~MaskClear();
  MaskClear(const MaskClear&) = delete;
  MaskClear& operator=(const MaskClear&) = delete;

  bool init(gfx::Device& device);
  bool ready() const { return device_ != nullptr; }

  // Clears channels `mask` (bit 0 red .. bit 3 alpha) of colour attachment
  // `index` of the open pass (`count` attachments, `samples` samples) to
  // the 16 bytes at `value`, read as `kind`, inside `rect`.
  bool record(VkCommandBuffer cmd, VkFormat format, uint32_t count, uint32_t index, uint32_t mask, uint32_t kind,
              const uint32_t* value, VkRect2D rect, uint32_t samples);
  // Writes `depth_value` (when `depth`) and `stencil_value` under
  // `stencil_mask` (when `stencil`) inside `rect`.
  bool record_depth_stencil(VkCommandBuffer cmd, const VkFormat* colour_formats, uint32_t colour_count,
                            VkFormat ds_format, bool stencil, uint32_t samples, bool depth, float depth_value,
                            uint32_t stencil_mask, uint32_t stencil_value, VkRect2D rect);

  VkPipeline pipeline_for(const Key& key);
  VkPipeline ds_pipeline_for(const VkFormat* colour_formats, uint32_t colour_count, VkFormat ds_format, bool stencil,
                             uint32_t samples, bool depth);
  void shutdown();

  size_t pipelines() const { return colour_.size() + depth_stencil_.size(); }

 private:
  gfx::Device* device_ = nullptr;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkShaderModule vertex_ = VK_NULL_HANDLE;
  VkShaderModule fragment_[kKinds][kLocations] = {};
  std::map<Key, VkPipeline> colour_;
  std::map<std::string, VkPipeline> depth_stencil_;
};

// The text key of a depth/stencil clear pipeline ("37,|130s-|4").
std::string ds_clear_key(const VkFormat* colour_formats, uint32_t colour_count, VkFormat ds_format, bool stencil,
                         uint32_t samples, bool depth);

}  // namespace zolt::nvn::gpu
