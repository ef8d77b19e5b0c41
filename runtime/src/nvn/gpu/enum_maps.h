// NVN enumerations to Vulkan, one pure function per enumeration. A value
// outside a map's table is no error: the map counts it and answers its
// default, so a game using a value we do not know keeps drawing.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>

namespace zolt::nvn {

// Values given to the maps outside their tables, process-wide.
extern std::atomic<uint64_t> g_unknown_enum_count;

VkBlendFactor vk_blend_factor(int func);
VkBlendOp vk_blend_op(int equation);
VkCompareOp vk_compare_op(int func);
VkStencilOp vk_stencil_op(int op);
VkCullModeFlags vk_cull_mode(int face);
VkFrontFace vk_front_face(int face);
VkPolygonMode vk_polygon_mode(int mode);
VkLogicOp vk_logic_op(int op);
VkSampleCountFlagBits vk_sample_count(int samples);
// 0 answers the uint8 index type of its extension.
VkIndexType vk_index_type(int type);
uint32_t index_size_bytes(int type);

// How a primitive's indices must be converted before drawing it with the
// topology vk_topology answers.
enum PrimConversion : int {
  kPrimNone = 0,
  kPrimLineLoop = 1,
  kPrimQuads = 2,
  kPrimQuadStrip = 3,
  kPrimPolygon = 4,
};
VkPrimitiveTopology vk_topology(int primitive);
int prim_conversion(int primitive);
// Primitives drawn from `vertices` vertices.
uint32_t primitives_for(int primitive, unsigned vertices);

VkFilter vk_mag_filter(int filter);
VkFilter vk_min_filter(int filter);
VkSamplerMipmapMode vk_mipmap_mode(int filter);
bool min_filter_uses_mips(int filter);
VkSamplerAddressMode vk_address_mode(int wrap);
VkComponentSwizzle vk_swizzle(int swizzle);
bool target_is_cube(int target);
bool target_is_multisample(int target);

}  // namespace zolt::nvn
