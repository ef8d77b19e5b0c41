// What the graphics, background and compute units share, and the pure
// decisions behind their once-per-process settings.
#pragma once

#include <cstdint>
#include <string>

#include <volk.h>

#include "core/gauge.h"

namespace zolt::nvn::pipeline {
struct GraphicsKey;
}

namespace zolt::nvn::pipeline::detail {

// The key's colour targets as blend attachments (blending off where the
// format cannot blend); answers how many, at most 8. Whole pipelines and
// the library's fragment-output parts read the key the same way.
uint32_t color_blend_attachments(const GraphicsKey& key, VkPipelineColorBlendAttachmentState (&blends)[8]);
// The key's polygon mode as the device can rasterise it.
VkPolygonMode polygon_mode_for(uint8_t mode);

// The key's vertex input: each attribute whose format the device can fetch
// (after substitution), each binding described at its first use. Whole
// pipelines and the library's vertex-input parts both build it here, as
// keys read back from disk reach both. `info` points into the arrays, so
// the record is built in place and never copied.
struct VertexInput {
  VkVertexInputAttributeDescription attrs[16];
  VkVertexInputBindingDescription bindings[16];
  VkPipelineVertexInputStateCreateInfo info{};

  explicit VertexInput(const GraphicsKey& key);
  VertexInput(const VertexInput&) = delete;
  VertexInput& operator=(const VertexInput&) = delete;
};

GaugeCounter& gauge_pipelines();
GaugeCounter& gauge_pipelines_created();
GaugeCounter& gauge_pipeline_keys();

// A whole pipeline was made: the counters, the cache's save rule and the
// slow-pipeline warning.
void note_whole_built(const GraphicsKey& key, double ms, bool cache_hit);
void note_built_async();

struct SubgroupDevice {
  uint32_t size = 0;
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t required_stages = 0;
  bool size_control = false;
};
struct Subgroup32 {
  bool chain = false;   // pass the 32-wide record
  uint32_t stages = 0;  // where it is passed
  std::string line;     // the warning, empty when 32 is not wanted
};
Subgroup32 decide_subgroup32(bool setting, const SubgroupDevice& device);

void graphics_cache_destroy();
void forget_graphics_decisions();
void forget_async_decisions();
void forget_compute_decisions();

}  // namespace zolt::nvn::pipeline::detail
