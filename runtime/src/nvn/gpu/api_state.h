// The eight NVN state objects as the game holds them: every setting packed
// into the object's own bytes, in the console's encodings. The game may copy
// and compare these bytes, and bind records carry them verbatim, so the
// layouts below are fixed; the decoders unpack them for the replay.
#pragma once

#include <cstdint>
#include <cstring>

// Game-side objects, byte for byte; the system reads and writes them in
// place and keeps no copy.
struct NVNblendState {
  uint8_t bytes[8];
};
struct NVNcolorState {
  uint8_t bytes[4];
};
struct NVNchannelMaskState {
  uint8_t bytes[4];
};
struct NVNdepthStencilState {
  uint8_t bytes[8];
};
struct NVNpolygonState {
  uint8_t bytes[4];
};
struct NVNmultisampleState {
  uint8_t bytes[24];
};
struct NVNvertexAttribState {
  uint8_t bytes[4];
};
struct NVNvertexStreamState {
  uint8_t bytes[8];
};

static_assert(sizeof(NVNblendState) == 8 && sizeof(NVNcolorState) == 4 && sizeof(NVNchannelMaskState) == 4);
static_assert(sizeof(NVNdepthStencilState) == 8 && sizeof(NVNpolygonState) == 4);
static_assert(sizeof(NVNmultisampleState) == 24 && sizeof(NVNvertexAttribState) == 4);
static_assert(sizeof(NVNvertexStreamState) == 8);

namespace zolt::nvn::gpu {

// What SetDefaults writes, as little-endian words.
constexpr uint64_t kBlendDefault = 0x0001010102010220ull;
constexpr uint32_t kColorDefault = 0x00080300u;
constexpr uint32_t kChannelMaskDefault = 0xFFFFFFFFu;
constexpr uint64_t kDepthStencilDefault = 0x0000001111118822ull;
constexpr uint32_t kPolygonDefault = 0x00020100u;
// Multisample: bytes 0-7, then sixteen sample locations at the pixel centre.
constexpr uint64_t kMultisampleHeadDefault = 0x0000000000010001ull;
constexpr uint8_t kSampleLocationCentre = 0x88;
constexpr int kSampleLocationOffset = 8;
constexpr int kSampleLocations = 16;

struct BlendStateInfo {
  uint32_t blend_target;
  uint32_t src_color;
  uint32_t dst_color;
  uint32_t src_alpha;
  uint32_t dst_alpha;
  uint32_t color_equation;
  uint32_t alpha_equation;
  uint32_t advanced_mode;
  uint32_t advanced_overlap;
  bool advanced_premultiplied_src;
  bool advanced_normalized_dst;
};

struct ColorStateInfo {
  uint32_t blend_enable_mask;
  uint32_t logic_op;
  uint32_t alpha_test;
};

// Byte i: colour target i's mask, bit 0 red .. bit 3 alpha.
struct ChannelMaskStateInfo {
  uint8_t mask[8];
};

struct DepthStencilStateInfo {
  bool depth_test;
  bool depth_write;
  uint32_t depth_func;
  bool stencil_test;
  uint32_t front_stencil_func;
  uint32_t back_stencil_func;
  // Indexed by face: 0 front, 1 back.
  uint32_t stencil_fail_op[2];
  uint32_t depth_fail_op[2];
  uint32_t depth_pass_op[2];
};

struct PolygonStateInfo {
  uint32_t cull_face;
  uint32_t front_face;
  uint32_t polygon_mode;
  uint32_t offset_enables;
};

// The sample locations are not decoded: they travel in the bound bytes.
struct MultisampleStateInfo {
  bool multisample_enable;
  uint32_t samples;
  uint32_t raster_samples;
  bool alpha_to_coverage;
  bool alpha_to_coverage_dither;
  uint32_t coverage_modulation_mode;
  bool coverage_to_color;
  uint32_t coverage_to_color_output;
  bool sample_locations;
  bool sample_locations_grid;
};

struct VertexAttribStateInfo {
  uint32_t format;
  uint64_t relative_offset;
  uint32_t stream_index;
};

struct VertexStreamStateInfo {
  uint32_t stride;
  uint32_t divisor;
};

// Pure functions of the packed bytes; nothing is validated. Inline: the
// replay decodes every bound state of every draw.
namespace detail {

template <class W, class S>
inline W word(const S* s) {
  W w;
  std::memcpy(&w, s->bytes, sizeof w);
  return w;
}

}  // namespace detail

inline BlendStateInfo decode(const NVNblendState* s) {
  const uint8_t* b = s->bytes;
  return BlendStateInfo{
      .blend_target = b[0] & 7u,
      .src_color = b[1],
      .dst_color = b[2],
      .src_alpha = b[3],
      .dst_alpha = b[4],
      .color_equation = b[5],
      .alpha_equation = b[6],
      .advanced_mode = b[7],
      .advanced_overlap = (b[0] >> 3) & 3u,
      .advanced_premultiplied_src = ((b[0] >> 5) & 1) != 0,
      .advanced_normalized_dst = ((b[0] >> 6) & 1) != 0,
  };
}

inline ColorStateInfo decode(const NVNcolorState* s) {
  return ColorStateInfo{s->bytes[0], s->bytes[1], s->bytes[2]};
}

inline ChannelMaskStateInfo decode(const NVNchannelMaskState* s) {
  // Each nibble spread to a byte of its own in one register: eight byte
  // stores read back as one word would stall the store forwarding.
  uint64_t x = detail::word<uint32_t>(s);
  x = (x | x << 16) & 0x0000FFFF0000FFFFull;
  x = (x | x << 8) & 0x00FF00FF00FF00FFull;
  x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;
  ChannelMaskStateInfo info;
  std::memcpy(info.mask, &x, sizeof info.mask);
  return info;
}

inline DepthStencilStateInfo decode(const NVNdepthStencilState* s) {
  const uint64_t w = detail::word<uint64_t>(s);
  auto field = [w](int shift, int width) { return static_cast<uint32_t>((w >> shift) & ((1ull << width) - 1)); };
  return DepthStencilStateInfo{
      .depth_test = field(0, 1) != 0,
      .depth_write = field(1, 1) != 0,
      .depth_func = field(4, 4),
      .stencil_test = field(2, 1) != 0,
      .front_stencil_func = field(8, 4),
      .back_stencil_func = field(12, 4),
      .stencil_fail_op = {field(16, 4), field(28, 4)},
      .depth_fail_op = {field(20, 4), field(32, 4)},
      .depth_pass_op = {field(24, 4), field(36, 4)},
  };
}

inline PolygonStateInfo decode(const NVNpolygonState* s) {
  return PolygonStateInfo{s->bytes[0], s->bytes[1], s->bytes[2], s->bytes[3]};
}

inline MultisampleStateInfo decode(const NVNmultisampleState* s) {
  const uint8_t* b = s->bytes;
  return MultisampleStateInfo{
      .multisample_enable = b[0] != 0,
      .samples = b[4],
      .raster_samples = b[5],
      .alpha_to_coverage = b[1] != 0,
      .alpha_to_coverage_dither = b[2] != 0,
      .coverage_modulation_mode = (b[3] >> 3) & 3u,
      .coverage_to_color = (b[3] & 1) != 0,
      .coverage_to_color_output = (b[3] >> 5) & 7u,
      .sample_locations = ((b[3] >> 1) & 1) != 0,
      .sample_locations_grid = ((b[3] >> 2) & 1) != 0,
  };
}

inline VertexAttribStateInfo decode(const NVNvertexAttribState* s) {
  const uint32_t w = detail::word<uint32_t>(s);
  return VertexAttribStateInfo{w & 0xFFu, w >> 14, (w >> 8) & 0x1Fu};
}

inline VertexStreamStateInfo decode(const NVNvertexStreamState* s) {
  VertexStreamStateInfo info;
  std::memcpy(&info.stride, s->bytes, 4);
  std::memcpy(&info.divisor, s->bytes + 4, 4);
  return info;
}

}  // namespace zolt::nvn::gpu
