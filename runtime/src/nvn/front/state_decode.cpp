// Unpacking the state objects' bytes for the replay, which runs this for
// every bound state of every draw: loads and shifts only.
#include <cstring>

#include "nvn/front/api_state.h"

namespace zolt::nvn {
namespace {

// Copies the leading sizeof(W) bytes, so the byte array needs no alignment for W. The bit
// positions used below count from bytes[0] as the low byte, as a little-endian host loads it.
template <class W, class S>
W word(const S* s) {
  W w;
  std::memcpy(&w, s->bytes, sizeof w);
  return w;
}

}  // namespace

BlendStateInfo decode(const NVNblendState* s) {
  const uint8_t* b = s->bytes;
  // Byte 0 packs four fields: 0x2A gives target 2, overlap 1, premultiplied source true and
  // normalized destination false.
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

ColorStateInfo decode(const NVNcolorState* s) {
  return ColorStateInfo{s->bytes[0], s->bytes[1], s->bytes[2]};
}

ChannelMaskStateInfo decode(const NVNchannelMaskState* s) {
  const uint32_t w = word<uint32_t>(s);
  ChannelMaskStateInfo info;
  // One nibble per target, lowest first: 0xF1 gives mask[0] = 1, mask[1] = 0xF and 0 for the rest.
  for (int i = 0; i < 8; ++i) info.mask[i] = static_cast<uint8_t>((w >> (4 * i)) & 0xF);
  return info;
}

DepthStencilStateInfo decode(const NVNdepthStencilState* s) {
  const uint64_t w = word<uint64_t>(s);
  // The word must be 64 bits wide because the last two fields start at bits 32 and 36. For 0x312,
  // depth test is off, depth write on, depth_func 1 and front_stencil_func 3. In the op pairs, the
  // second element sits 12 bits above the first.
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

PolygonStateInfo decode(const NVNpolygonState* s) {
  return PolygonStateInfo{s->bytes[0], s->bytes[1], s->bytes[2], s->bytes[3]};
}

MultisampleStateInfo decode(const NVNmultisampleState* s) {
  const uint8_t* b = s->bytes;
  // Byte 3 is the packed one: 0x49 gives coverage_to_color true, modulation mode 1, output 2 and
  // both sample-location flags false.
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

VertexAttribStateInfo decode(const NVNvertexAttribState* s) {
  const uint32_t w = word<uint32_t>(s);
  // The middle value takes all 18 bits from bit 14 up, so it needs no mask; bit 13 is dropped.
  // 0x40502 yields 2, 16 and 5.
  return VertexAttribStateInfo{w & 0xFFu, w >> 14, (w >> 8) & 0x1Fu};
}

VertexStreamStateInfo decode(const NVNvertexStreamState* s) {
  VertexStreamStateInfo info;
  std::memcpy(&info.stride, s->bytes, 4);
  std::memcpy(&info.divisor, s->bytes + 4, 4);
  return info;
}

}  // namespace zolt::nvn
