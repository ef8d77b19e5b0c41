// The maps run for every draw and state change on the render thread: a
// range check and a constant table or arithmetic each, no allocation.
#include "nvn/gpu/enum_maps.h"

namespace zolt::nvn {

std::atomic<uint64_t> g_unknown_enum_count{0};

namespace {

template <class T>
T unknown(T fallback) {
  g_unknown_enum_count.fetch_add(1, std::memory_order_relaxed);
  return fallback;
}

// Blend functions 1-19 as a table (12-15 are holes), 97-100 the constants.
constexpr int kBlendHole = -1;
constexpr int kBlendFactors[20] = {
    kBlendHole,
    VK_BLEND_FACTOR_ZERO,
    VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
    VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
    kBlendHole,
    kBlendHole,
    kBlendHole,
    kBlendHole,
    VK_BLEND_FACTOR_SRC1_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
    VK_BLEND_FACTOR_SRC1_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
};

struct Primitive {
  VkPrimitiveTopology topology;
  int conversion;
};
constexpr Primitive kPrimitives[15] = {
    {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_LINE_LIST, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, kPrimLineLoop},
    {VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, kPrimQuads},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, kPrimQuadStrip},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, kPrimPolygon},
    {VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY, kPrimNone},
    {VK_PRIMITIVE_TOPOLOGY_PATCH_LIST, kPrimNone},
};

constexpr bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

VkBlendFactor vk_blend_factor(int func) {
  if (in(func, 1, 19) && kBlendFactors[func] != kBlendHole) return static_cast<VkBlendFactor>(kBlendFactors[func]);
  if (in(func, 97, 100)) return static_cast<VkBlendFactor>(VK_BLEND_FACTOR_CONSTANT_COLOR + (func - 97));
  return unknown(VK_BLEND_FACTOR_ONE);
}

VkBlendOp vk_blend_op(int equation) {
  return in(equation, 1, 5) ? static_cast<VkBlendOp>(equation - 1) : unknown(VK_BLEND_OP_ADD);
}

VkCompareOp vk_compare_op(int func) {
  return in(func, 1, 8) ? static_cast<VkCompareOp>(func - 1) : unknown(VK_COMPARE_OP_ALWAYS);
}

VkStencilOp vk_stencil_op(int op) {
  return in(op, 1, 8) ? static_cast<VkStencilOp>(op - 1) : unknown(VK_STENCIL_OP_KEEP);
}

VkCullModeFlags vk_cull_mode(int face) {
  return in(face, 0, 3) ? static_cast<VkCullModeFlags>(face) : unknown<VkCullModeFlags>(VK_CULL_MODE_NONE);
}

VkFrontFace vk_front_face(int face) {
  // Vulkan numbers the two faces the other way round.
  if (face == 0) return VK_FRONT_FACE_CLOCKWISE;
  if (face == 1) return VK_FRONT_FACE_COUNTER_CLOCKWISE;
  return unknown(VK_FRONT_FACE_COUNTER_CLOCKWISE);
}

VkPolygonMode vk_polygon_mode(int mode) {
  return in(mode, 0, 2) ? static_cast<VkPolygonMode>(2 - mode) : unknown(VK_POLYGON_MODE_FILL);
}

VkLogicOp vk_logic_op(int op) { return in(op, 0, 15) ? static_cast<VkLogicOp>(op) : unknown(VK_LOGIC_OP_COPY); }

VkSampleCountFlagBits vk_sample_count(int samples) {
  switch (samples) {
    case 0:
    case 1:
      return VK_SAMPLE_COUNT_1_BIT;
    case 2:
    case 4:
    case 8:
    case 16:
      return static_cast<VkSampleCountFlagBits>(samples);
    default:
      return unknown(VK_SAMPLE_COUNT_1_BIT);
  }
}

VkIndexType vk_index_type(int type) {
  switch (type) {
    case 0:
      return VK_INDEX_TYPE_UINT8_EXT;
    case 1:
      return VK_INDEX_TYPE_UINT16;
    case 2:
      return VK_INDEX_TYPE_UINT32;
    default:
      return unknown(VK_INDEX_TYPE_UINT16);
  }
}

uint32_t index_size_bytes(int type) { return in(type, 0, 2) ? 1u << type : unknown(2u); }

VkPrimitiveTopology vk_topology(int primitive) {
  return in(primitive, 0, 14) ? kPrimitives[primitive].topology : unknown(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
}

int prim_conversion(int primitive) {
  return in(primitive, 0, 14) ? kPrimitives[primitive].conversion : unknown(0);
}

uint32_t primitives_for(int primitive, unsigned n) {
  // Strips and fans need a minimum before they draw anything.
  auto less = [n](unsigned minimum, unsigned k) { return n >= minimum ? n - k : 0u; };
  switch (primitive) {
    case 0:
      return n;
    case 1:
      return n / 2;
    case 2:
      return n >= 2 ? n : 0;
    case 3:
      return less(1, 1);
    case 4:
      return n / 3;
    case 5:
    case 6:
    case 9:
      return less(2, 2);
    case 7:
      return n / 4;
    case 8:
      return n >= 2 ? (n - 2) / 2 : 0;
    case 10:
      return n / 4;
    case 11:
      return less(3, 3);
    case 12:
      return n / 6;
    case 13:
      return n >= 4 ? (n - 4) / 2 : 0;
    case 14:
      return n / 3;
    default:
      return unknown(0u);
  }
}

VkFilter vk_mag_filter(int filter) {
  return in(filter, 0, 1) ? static_cast<VkFilter>(filter) : unknown(VK_FILTER_LINEAR);
}

// Minification filters: 0/1 without mips, 2/3 nearest mip, 4/5 linear mip;
// odd values filter linearly inside a level.
VkFilter vk_min_filter(int filter) {
  return in(filter, 0, 5) ? static_cast<VkFilter>(filter & 1) : unknown(VK_FILTER_LINEAR);
}

VkSamplerMipmapMode vk_mipmap_mode(int filter) {
  if (in(filter, 0, 5)) return filter >= 4 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  return unknown(VK_SAMPLER_MIPMAP_MODE_NEAREST);
}

bool min_filter_uses_mips(int filter) { return in(filter, 0, 5) ? filter >= 2 : unknown(false); }

VkSamplerAddressMode vk_address_mode(int wrap) {
  constexpr VkSamplerAddressMode kModes[8] = {
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,        VK_SAMPLER_ADDRESS_MODE_REPEAT,
      VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
      VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
  };
  return in(wrap, 0, 7) ? kModes[wrap] : unknown(VK_SAMPLER_ADDRESS_MODE_REPEAT);
}

VkComponentSwizzle vk_swizzle(int swizzle) {
  return in(swizzle, 0, 5) ? static_cast<VkComponentSwizzle>(swizzle + 1) : unknown(VK_COMPONENT_SWIZZLE_IDENTITY);
}

bool target_is_cube(int target) { return in(target, 0, 10) ? target == 8 || target == 9 : unknown(false); }

bool target_is_multisample(int target) { return in(target, 0, 10) ? target == 5 || target == 6 : unknown(false); }

}  // namespace zolt::nvn
