// What the picture GPU tests share: float images made, filled and read
// back on the shared validated device, half floats, and counters of the
// commands the passes record.
#pragma once

#include <volk.h>

#include <cstdint>
#include <vector>

#include "gfx/vk_device.h"

namespace pictest {

namespace gfx = zolt::gfx;

float half_to_float(uint16_t h);

// A 2D image with a view; `usage` gets transfer source and destination.
gfx::Image make_image(gfx::Device& dev, VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage);

// Fills an RGBA32F image (w x h x 4 floats) and leaves it in `layout`.
void upload_rgba32f(gfx::Device& dev, const gfx::Image& image, const std::vector<float>& rgba, VkImageLayout layout);

// Copies the image out from `layout` (restored after): raw texel bytes.
std::vector<uint8_t> read_back(gfx::Device& dev, const gfx::Image& image, VkImageLayout layout, uint32_t texel_bytes);

// Texels of a read-back as RGBA floats, for RGBA32F, RGBA16F, RGBA8 and
// A2B10G10R10 images.
std::vector<float> to_rgba(const std::vector<uint8_t>& bytes, VkFormat format);

// One image barrier of a whole colour image, all commands both sides.
void transition(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to);

// Counts of what a pass records while it lives.
struct RecordedCommands {
  RecordedCommands();
  ~RecordedCommands();
  struct Dispatch {
    uint32_t x, y, z;
  };
  std::vector<Dispatch> dispatches;
  std::vector<VkAttachmentLoadOp> load_ops;
  std::vector<std::vector<uint8_t>> compute_pushes;
  int draws = 0;
  int clears = 0;
};

}  // namespace pictest
