// The 156 NVN formats with their block shapes, kinds and Vulkan formats,
// and the lookups and VkFormat classifiers built on them. Pure and
// constant: callable from any thread.
#pragma once

#include <volk.h>

#include <cstdint>

namespace zolt::nvn::gpu {

// Aspects of a format.
enum : uint8_t { kAspectColor = 0, kAspectDepth = 1, kAspectStencil = 2, kAspectDepthStencil = 3 };

// Extension formats, by their numbers (the second is newer than the
// Vulkan headers here).
constexpr uint32_t kVkA4B4G4R4 = 1000340001u;
constexpr uint32_t kVkA1B5G5R5 = 1000470000u;

struct FormatInfo {
  const char* name;  // without prefix, "RGBA8"
  uint32_t id;       // 1-156
  uint8_t block_bytes;
  uint8_t block_w;
  uint8_t block_h;
  uint8_t aspect;
  uint8_t components;  // the X formats count 3
  uint8_t srgb;
  uint8_t compressed;
  uint8_t astc;
  uint8_t bc;
  uint8_t is_float;
  uint8_t snorm;
  uint8_t sint;
  uint8_t uint;
  uint32_t vk;           // 0 where Vulkan has none
  uint32_t vk_fallback;  // stands in for vk on a device that lacks it; 0 for none
};

constexpr int kFormatCount = 156;

// Null outside 1-156.
const FormatInfo* format_info(int id);
// The VkFormat of a format used as a vertex attribute; 0 for formats that
// cannot be one.
VkFormat vertex_format(int id);
// Whether images of formats a and b can be copied as raw bytes for the
// image aspects in `aspects`.
bool vk_copy_layout_matches(VkFormat a, VkFormat b, unsigned aspects);

bool vk_format_is_signed_int(VkFormat f);
// Signed and unsigned integer colour formats of the RGBA kinds and
// A2B10G10R10; not S8_UINT, not the BGRA kinds.
bool vk_format_is_integer(VkFormat f);
// The four-component format of the same kind for a three-component vertex
// format; 0 for every other format.
VkFormat vertex_four_component(VkFormat f);

}  // namespace zolt::nvn::gpu
