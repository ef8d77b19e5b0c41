// NVN enumerations to Vulkan, one pure function per enumeration. A value
// outside a map's table is no error: the map counts it and answers its
// default, so a game using a value we do not know keeps drawing.
#pragma once

#include <volk.h>

#include <atomic>
#include <cstdint>

namespace zolt::nvn::gpu {

// Values given to the maps outside their tables, process-wide.
extern std::atomic<uint64_t> g_unknown_enum_count;

// How a primitive's indices must be converted before drawing it with the
// topology vk_topology answers.
enum PrimConversion : int {
  kPrimNone = 0,
  kPrimLineLoop = 1,
  kPrimQuads = 2,
  kPrimQuadStrip = 3,
  kPrimPolygon = 4,
};

namespace detail {

// Out of line and cold: the maps' common path stays a compare and a load,
// and the draw path that inlines the primitive and index maps keeps its hot
// code together (an inline count there lays the draw out around it).
[[gnu::cold, gnu::noinline]] void count_unknown_enum();

template <class T>
inline T unknown(T fallback) {
  count_unknown_enum();
  return fallback;
}

// Counted in place, for the state maps: a call, cold or not, clobbers the
// caller-saved registers, so a caller mapping a whole state keeps its
// mapped values in memory around each one.
template <class T>
inline T unknown_in_place(T fallback) {
  g_unknown_enum_count.fetch_add(1, std::memory_order_relaxed);
  return fallback;
}

// Blend functions 1-19 (12-15 are holes) and the constants 97-100, as one
// table over every byte value so that a value decoded from a byte costs a
// load and one compare.
inline constexpr uint8_t kBlendHole = 0xFF;
struct BlendFactorTable {
  uint8_t v[256];
  constexpr BlendFactorTable() : v{} {
    for (uint8_t& x : v) x = kBlendHole;
    const int low[20] = {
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
    for (int i = 0; i < 20; ++i) v[i] = static_cast<uint8_t>(low[i]);
    for (int i = 0; i < 4; ++i) v[97 + i] = static_cast<uint8_t>(VK_BLEND_FACTOR_CONSTANT_COLOR + i);
  }
};
inline constexpr BlendFactorTable kBlendFactors;

struct Primitive {
  VkPrimitiveTopology topology;
  int conversion;
};
inline constexpr Primitive kPrimitives[15] = {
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

inline constexpr bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }

// v - lo when v is in [lo, lo + n), else n or more: one subtraction
// serves both the range check and the answer.
inline constexpr unsigned from(int v, int lo) { return static_cast<unsigned>(v) - static_cast<unsigned>(lo); }

}  // namespace detail


inline VkBlendFactor vk_blend_factor(int func) {
  const unsigned i = static_cast<unsigned>(func);
  if (i < 256) {
    const int f = detail::kBlendFactors.v[i];
    if (f != detail::kBlendHole) return static_cast<VkBlendFactor>(f);
  }
  return detail::unknown_in_place(VK_BLEND_FACTOR_ONE);
}

inline VkBlendOp vk_blend_op(int equation) {
  const unsigned u = detail::from(equation, 1);
  return u < 5 ? static_cast<VkBlendOp>(u) : detail::unknown_in_place(VK_BLEND_OP_ADD);
}

inline VkCompareOp vk_compare_op(int func) {
  const unsigned u = detail::from(func, 1);
  return u < 8 ? static_cast<VkCompareOp>(u) : detail::unknown_in_place(VK_COMPARE_OP_ALWAYS);
}

inline VkStencilOp vk_stencil_op(int op) {
  const unsigned u = detail::from(op, 1);
  return u < 8 ? static_cast<VkStencilOp>(u) : detail::unknown_in_place(VK_STENCIL_OP_KEEP);
}

inline VkCullModeFlags vk_cull_mode(int face) {
  return detail::in(face, 0, 3) ? static_cast<VkCullModeFlags>(face) : detail::unknown_in_place<VkCullModeFlags>(VK_CULL_MODE_NONE);
}

inline VkFrontFace vk_front_face(int face) {
  // Vulkan numbers the two faces the other way round; one range check
  // keeps the second face off the cold path with the unknown values.
  static_assert(VK_FRONT_FACE_CLOCKWISE == 1 && VK_FRONT_FACE_COUNTER_CLOCKWISE == 0);
  return detail::in(face, 0, 1) ? static_cast<VkFrontFace>(1 - face) : detail::unknown_in_place(VK_FRONT_FACE_COUNTER_CLOCKWISE);
}

inline VkPolygonMode vk_polygon_mode(int mode) {
  return detail::in(mode, 0, 2) ? static_cast<VkPolygonMode>(2 - mode) : detail::unknown_in_place(VK_POLYGON_MODE_FILL);
}

inline VkLogicOp vk_logic_op(int op) { return detail::in(op, 0, 15) ? static_cast<VkLogicOp>(op) : detail::unknown_in_place(VK_LOGIC_OP_COPY); }

inline VkSampleCountFlagBits vk_sample_count(int samples) {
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
      return detail::unknown_in_place(VK_SAMPLE_COUNT_1_BIT);
  }
}

// 0 answers the uint8 index type of its extension.
inline VkIndexType vk_index_type(int type) {
  switch (type) {
    case 0:
      return VK_INDEX_TYPE_UINT8_EXT;
    case 1:
      return VK_INDEX_TYPE_UINT16;
    case 2:
      return VK_INDEX_TYPE_UINT32;
    default:
      return detail::unknown(VK_INDEX_TYPE_UINT16);
  }
}

inline uint32_t index_size_bytes(int type) { return detail::in(type, 0, 2) ? 1u << type : detail::unknown(2u); }

inline VkPrimitiveTopology vk_topology(int primitive) {
  return detail::in(primitive, 0, 14) ? detail::kPrimitives[primitive].topology : detail::unknown(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
}

inline int prim_conversion(int primitive) {
  return detail::in(primitive, 0, 14) ? detail::kPrimitives[primitive].conversion : detail::unknown(0);
}

// Primitives drawn from n vertices.
inline uint32_t primitives_for(int primitive, unsigned n) {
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
      return detail::unknown(0u);
  }
}

inline VkFilter vk_mag_filter(int filter) {
  return detail::in(filter, 0, 1) ? static_cast<VkFilter>(filter) : detail::unknown(VK_FILTER_LINEAR);
}

// Minification filters: 0/1 without mips, 2/3 nearest mip, 4/5 linear mip;
// odd values filter linearly inside a level.
inline VkFilter vk_min_filter(int filter) {
  return detail::in(filter, 0, 5) ? static_cast<VkFilter>(filter & 1) : detail::unknown(VK_FILTER_LINEAR);
}

inline VkSamplerMipmapMode vk_mipmap_mode(int filter) {
  if (detail::in(filter, 0, 5)) return filter >= 4 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  return detail::unknown(VK_SAMPLER_MIPMAP_MODE_NEAREST);
}

inline bool min_filter_uses_mips(int filter) { return detail::in(filter, 0, 5) ? filter >= 2 : detail::unknown(false); }

inline VkSamplerAddressMode vk_address_mode(int wrap) {
  constexpr VkSamplerAddressMode kModes[8] = {
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,        VK_SAMPLER_ADDRESS_MODE_REPEAT,
      VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE,
      VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
      VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
  };
  return detail::in(wrap, 0, 7) ? kModes[wrap] : detail::unknown(VK_SAMPLER_ADDRESS_MODE_REPEAT);
}

inline VkComponentSwizzle vk_swizzle(int swizzle) {
  return detail::in(swizzle, 0, 5) ? static_cast<VkComponentSwizzle>(swizzle + 1) : detail::unknown(VK_COMPONENT_SWIZZLE_IDENTITY);
}

inline bool target_is_cube(int target) { return detail::in(target, 0, 10) ? target == 8 || target == 9 : detail::unknown(false); }

inline bool target_is_multisample(int target) { return detail::in(target, 0, 10) ? target == 5 || target == 6 : detail::unknown(false); }

}  // namespace zolt::nvn::gpu
