// The entry points of the eight state objects. Each reads and writes the
// game's object in place; enum and count arguments keep the width of their
// field. A null object makes a setter do nothing and a getter answer 0.
#include "nvn/front/objects.h"
#include "nvn/gpu/api_state.h"

#include <cstring>

#include "nvn/front/families.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

// Copies the leading bytes of the object into a W with memcpy, so the byte array needs no
// alignment for W. W cannot be deduced, so the caller names it and thereby picks how many bytes
// are read. Null is not tested here; callers test `s` first.
template <class W, class S>
W load(const S* s) {
  W w;
  std::memcpy(&w, s->bytes, sizeof w);
  return w;
}

// Writes as many leading bytes as the type of `w` has. W is deduced from the argument, so changing
// the type of a default constant or of a packed expression changes how much of the object is
// overwritten.
template <class W, class S>
void store(S* s, W w) {
  std::memcpy(s->bytes, &w, sizeof w);
}

// Looks at the low byte alone: 256 counts as false, 0x101 as true. The blend, colour and channel
// mask setters use this test.
bool nonzero(int32_t v) { return static_cast<uint8_t>(v) != 0; }
// Looks at the lowest bit alone, so 2 gives 0 here while nonzero(2) is true. The depth-stencil and
// multisample switches use this one; swapping the two helpers would change what such values do.
uint8_t bit0(int32_t v) { return static_cast<uint8_t>(v & 1); }

// Skips a null output, so a game can ask for some of a getter's results and pass null for the
// rest.
void put(int32_t* out, uint32_t v) {
  if (out) *out = static_cast<int32_t>(v);
}

// Replaces one field of a packed byte and leaves the other bits as they were. A value too wide for
// its field is cut, not spilled into the neighbour: shift 3 and width 2 give mask 0x18, so value 5
// becomes 0x28 & 0x18 = 0x08, which reads back as 1.
void set_bits(uint8_t& byte, int shift, int width, uint32_t value) {
  const uint8_t mask = static_cast<uint8_t>(((1u << width) - 1) << shift);
  byte = static_cast<uint8_t>((byte & ~mask) | ((value << shift) & mask));
}

// Must be called with the same shift and width as the matching set_bits. Byte 0x58 with shift 3
// and width 2 gives 0x0B & 3 = 3.
uint32_t get_bits(uint8_t byte, int shift, int width) { return (byte >> shift) & ((1u << width) - 1); }

// --- blend ---------------------------------------------------------------

void nvnBlendStateSetDefaults(NVNblendState* s) {
  if (s) store(s, kBlendDefault);
}
// Byte 0 is shared: the target sits in bits 0-2, the overlap in 3-4, the premultiplied switch in 5
// and the normalized switch in 6. The unsigned cast turns a negative target into a huge one, so
// one comparison rejects both ends. A rejected target keeps the old value; without the test, 8
// would be cut to 0.
void nvnBlendStateSetBlendTarget(NVNblendState* s, int32_t target) {
  if (s && static_cast<uint32_t>(target) <= 7) set_bits(s->bytes[0], 0, 3, static_cast<uint32_t>(target));
}
// The four factors take bytes 1 to 4 in argument order. Just the low byte of each is kept, so
// 0x101 reads back as 1.
void nvnBlendStateSetBlendFunc(NVNblendState* s, int32_t src_color, int32_t dst_color, int32_t src_alpha,
                               int32_t dst_alpha) {
  if (!s) return;
  s->bytes[1] = static_cast<uint8_t>(src_color);
  s->bytes[2] = static_cast<uint8_t>(dst_color);
  s->bytes[3] = static_cast<uint8_t>(src_alpha);
  s->bytes[4] = static_cast<uint8_t>(dst_alpha);
}
void nvnBlendStateSetBlendEquation(NVNblendState* s, int32_t color, int32_t alpha) {
  if (!s) return;
  s->bytes[5] = static_cast<uint8_t>(color);
  s->bytes[6] = static_cast<uint8_t>(alpha);
}
// The mode has byte 7 to itself, while the other advanced options are bit fields in byte 0.
void nvnBlendStateSetAdvancedMode(NVNblendState* s, int32_t mode) {
  if (s) s->bytes[7] = static_cast<uint8_t>(mode);
}
// Has no range test, unlike the blend target: the value is cut to two bits, so 4 is stored as 0.
void nvnBlendStateSetAdvancedOverlap(NVNblendState* s, int32_t overlap) {
  if (s) set_bits(s->bytes[0], 3, 2, static_cast<uint32_t>(overlap));
}
void nvnBlendStateSetAdvancedPremultipliedSrc(NVNblendState* s, int32_t on) {
  if (s) set_bits(s->bytes[0], 5, 1, nonzero(on));
}
void nvnBlendStateSetAdvancedNormalizedDst(NVNblendState* s, int32_t on) {
  if (s) set_bits(s->bytes[0], 6, 1, nonzero(on));
}
int32_t nvnBlendStateGetBlendTarget(const NVNblendState* s) { return s ? get_bits(s->bytes[0], 0, 3) : 0; }
// With a null object the outputs are left as they were, not set to 0. The other getters here that
// answer through pointers and read the object do the same.
void nvnBlendStateGetBlendFunc(const NVNblendState* s, int32_t* src_color, int32_t* dst_color, int32_t* src_alpha,
                               int32_t* dst_alpha) {
  if (!s) return;
  put(src_color, s->bytes[1]);
  put(dst_color, s->bytes[2]);
  put(src_alpha, s->bytes[3]);
  put(dst_alpha, s->bytes[4]);
}
void nvnBlendStateGetBlendEquation(const NVNblendState* s, int32_t* color, int32_t* alpha) {
  if (!s) return;
  put(color, s->bytes[5]);
  put(alpha, s->bytes[6]);
}
int32_t nvnBlendStateGetAdvancedMode(const NVNblendState* s) { return s ? s->bytes[7] : 0; }
int32_t nvnBlendStateGetAdvancedOverlap(const NVNblendState* s) { return s ? get_bits(s->bytes[0], 3, 2) : 0; }
int32_t nvnBlendStateGetAdvancedPremultipliedSrc(const NVNblendState* s) {
  return s ? get_bits(s->bytes[0], 5, 1) : 0;
}
int32_t nvnBlendStateGetAdvancedNormalizedDst(const NVNblendState* s) { return s ? get_bits(s->bytes[0], 6, 1) : 0; }

// --- colour and channel mask ------------------------------------------------

void nvnColorStateSetDefaults(NVNcolorState* s) {
  if (s) store(s, kColorDefault);
}
// Byte 0 holds one enable bit per target, so index 3 changes mask 0x08 alone. The index is used as
// the shift, which is why it must be tested against 7 first.
void nvnColorStateSetBlendEnable(NVNcolorState* s, int32_t index, int32_t enable) {
  if (s && static_cast<uint32_t>(index) <= 7) set_bits(s->bytes[0], index, 1, nonzero(enable));
}
void nvnColorStateSetLogicOp(NVNcolorState* s, int32_t op) {
  if (s) s->bytes[1] = static_cast<uint8_t>(op);
}
void nvnColorStateSetAlphaTest(NVNcolorState* s, int32_t func) {
  if (s) s->bytes[2] = static_cast<uint8_t>(func);
}
// The && binds tighter than the ?:, so a null object and an index outside 0-7 both answer 0 before
// any shift by the index.
int32_t nvnColorStateGetBlendEnable(const NVNcolorState* s, int32_t index) {
  return s && static_cast<uint32_t>(index) <= 7 ? get_bits(s->bytes[0], index, 1) : 0;
}
int32_t nvnColorStateGetLogicOp(const NVNcolorState* s) { return s ? s->bytes[1] : 0; }
int32_t nvnColorStateGetAlphaTest(const NVNcolorState* s) { return s ? s->bytes[2] : 0; }

void nvnChannelMaskStateSetDefaults(NVNchannelMaskState* s) {
  if (s) store(s, kChannelMaskDefault);
}
// Eight 4-bit masks share one 32-bit word, index 0 lowest. Index 2 with r, g and a on gives nibble
// 0xB and shift 8, so bits 8-11 become 0xB and the other seven targets keep theirs.
void nvnChannelMaskStateSetChannelMask(NVNchannelMaskState* s, int32_t index, int32_t r, int32_t g, int32_t b,
                                       int32_t a) {
  if (!s || static_cast<uint32_t>(index) > 7) return;
  // Red is the lowest bit and alpha the highest; nvnChannelMaskStateGetChannelMask relies on this
  // order when it walks its outputs.
  const uint32_t nibble = nonzero(r) | nonzero(g) << 1 | nonzero(b) << 2 | nonzero(a) << 3;
  const int shift = 4 * index;
  store(s, (load<uint32_t>(s) & ~(0xFu << shift)) | nibble << shift);
}
// The outputs are single bytes here, not int32_t as in the other getters, so writing through put()
// would overrun them.
void nvnChannelMaskStateGetChannelMask(const NVNchannelMaskState* s, int32_t index, uint8_t* r, uint8_t* g, uint8_t* b,
                                       uint8_t* a) {
  if (!s) return;
  // A bad index reads as mask 0, and the four outputs are then written as 0. Testing the index
  // first also keeps the shift within 0-28.
  const uint32_t nibble = static_cast<uint32_t>(index) <= 7 ? (load<uint32_t>(s) >> (4 * index)) & 0xF : 0;
  uint8_t* out[4] = {r, g, b, a};
  for (int i = 0; i < 4; ++i) {
    if (out[i]) *out[i] = static_cast<uint8_t>((nibble >> i) & 1);
  }
}

// --- depth-stencil -------------------------------------------------------------

void ds_set(NVNdepthStencilState* s, int shift, int width, uint64_t value) {
  // The fields share one 64-bit word: depth test in bit 0, depth write in 1, stencil test in 2,
  // depth function in 4-7, stencil function in 8-11 (front) and 12-15 (back), stencil operations
  // in 16-27 (front) and 28-39 (back). The back operations cross bit 32, so both the mask and the
  // load have to be 64 bits wide.
  const uint64_t mask = ((1ull << width) - 1) << shift;
  store(s, (load<uint64_t>(s) & ~mask) | ((value << shift) & mask));
}
// Reads a field that ds_set wrote; the shift and width must match. The result fits 32 bits because
// the widest field read is 4 bits.
uint32_t ds_get(const NVNdepthStencilState* s, int shift, int width) {
  return static_cast<uint32_t>((load<uint64_t>(s) >> shift) & ((1ull << width) - 1));
}

void nvnDepthStencilStateSetDefaults(NVNdepthStencilState* s) {
  if (s) store(s, kDepthStencilDefault);
}
// Tests bit 0 only, so passing 2 turns the test off.
void nvnDepthStencilStateSetDepthTestEnable(NVNdepthStencilState* s, int32_t on) {
  if (s) ds_set(s, 0, 1, bit0(on));
}
void nvnDepthStencilStateSetDepthWriteEnable(NVNdepthStencilState* s, int32_t on) {
  if (s) ds_set(s, 1, 1, bit0(on));
}
void nvnDepthStencilStateSetStencilTestEnable(NVNdepthStencilState* s, int32_t on) {
  if (s) ds_set(s, 2, 1, bit0(on));
}
// The function is cut to 4 bits: 0x207 is stored as 7 and leaves the stencil functions above it
// alone.
void nvnDepthStencilStateSetDepthFunc(NVNdepthStencilState* s, int32_t func) {
  if (s) ds_set(s, 4, 4, static_cast<uint32_t>(func));
}
// Face bits: 1 front, 2 back, 3 both; 0 writes nothing.
void nvnDepthStencilStateSetStencilFunc(NVNdepthStencilState* s, int32_t face, int32_t func) {
  if (!s) return;
  // Two independent tests, not an else, so face 3 updates the front field and the back field in
  // one call.
  if (face & 1) ds_set(s, 8, 4, static_cast<uint32_t>(func));
  if (face & 2) ds_set(s, 12, 4, static_cast<uint32_t>(func));
}
// Packs the three operations into 12 bits, fail lowest, and writes that group once per selected
// face. Operations 1, 2 and 3 give 0x321; with face 1 they land in bits 16-27.
void nvnDepthStencilStateSetStencilOp(NVNdepthStencilState* s, int32_t face, int32_t fail, int32_t depth_fail,
                                      int32_t depth_pass) {
  if (!s) return;
  // Each operation is masked before it is merged. ds_set cuts only the group as a whole, so an
  // oversized `fail` would otherwise run into `depth_fail`.
  const uint64_t group = (fail & 0xF) | (depth_fail & 0xF) << 4 | (depth_pass & 0xF) << 8;
  if (face & 1) ds_set(s, 16, 12, group);
  if (face & 2) ds_set(s, 28, 12, group);
}
int32_t nvnDepthStencilStateGetDepthTestEnable(const NVNdepthStencilState* s) { return s ? ds_get(s, 0, 1) : 0; }
int32_t nvnDepthStencilStateGetDepthWriteEnable(const NVNdepthStencilState* s) { return s ? ds_get(s, 1, 1) : 0; }
int32_t nvnDepthStencilStateGetDepthFunc(const NVNdepthStencilState* s) { return s ? ds_get(s, 4, 4) : 0; }
int32_t nvnDepthStencilStateGetStencilTestEnable(const NVNdepthStencilState* s) { return s ? ds_get(s, 2, 1) : 0; }
// Getters read the back half for face 2 exactly, the front for anything else.
int32_t nvnDepthStencilStateGetStencilFunc(const NVNdepthStencilState* s, int32_t face) {
  return s ? ds_get(s, face == 2 ? 12 : 8, 4) : 0;
}
void nvnDepthStencilStateGetStencilOp(const NVNdepthStencilState* s, int32_t face, int32_t* fail, int32_t* depth_fail,
                                      int32_t* depth_pass) {
  if (!s) return;
  // Start of the 12-bit group of the chosen face; the three operations follow at steps of 4 bits.
  // For the back face the last one is at bit 36.
  const int base = face == 2 ? 28 : 16;
  put(fail, ds_get(s, base, 4));
  put(depth_fail, ds_get(s, base + 4, 4));
  put(depth_pass, ds_get(s, base + 8, 4));
}

// --- polygon -------------------------------------------------------------------

void nvnPolygonStateSetDefaults(NVNpolygonState* s) {
  if (s) store(s, kPolygonDefault);
}
// The four polygon fields are plain bytes, 0 to 3. The low 8 bits are stored without a range test
// and read back unsigned, so -1 returns as 255.
void nvnPolygonStateSetCullFace(NVNpolygonState* s, int32_t v) {
  if (s) s->bytes[0] = static_cast<uint8_t>(v);
}
void nvnPolygonStateSetFrontFace(NVNpolygonState* s, int32_t v) {
  if (s) s->bytes[1] = static_cast<uint8_t>(v);
}
void nvnPolygonStateSetPolygonMode(NVNpolygonState* s, int32_t v) {
  if (s) s->bytes[2] = static_cast<uint8_t>(v);
}
void nvnPolygonStateSetPolygonOffsetEnables(NVNpolygonState* s, int32_t v) {
  if (s) s->bytes[3] = static_cast<uint8_t>(v);
}
int32_t nvnPolygonStateGetCullFace(const NVNpolygonState* s) { return s ? s->bytes[0] : 0; }
int32_t nvnPolygonStateGetFrontFace(const NVNpolygonState* s) { return s ? s->bytes[1] : 0; }
int32_t nvnPolygonStateGetPolygonMode(const NVNpolygonState* s) { return s ? s->bytes[2] : 0; }
int32_t nvnPolygonStateGetPolygonOffsetEnables(const NVNpolygonState* s) { return s ? s->bytes[3] : 0; }

// --- multisample ------------------------------------------------------------------

void nvnMultisampleStateSetDefaults(NVNmultisampleState* s) {
  if (!s) return;
  // The head is a fixed 8-byte copy, so the constant must be at least that large.
  std::memcpy(s->bytes, &kMultisampleHeadDefault, 8);
  // A sample location takes one byte, with x and y in its two nibbles, so the number of locations
  // is also the byte count for memset.
  std::memset(s->bytes + kSampleLocationOffset, kSampleLocationCentre, kSampleLocations);
}
// Bytes 0 to 2 hold one switch each as 0 or 1. Their getters mask with 1 again, so they answer 0
// or 1 whatever else the byte holds.
void nvnMultisampleStateSetMultisampleEnable(NVNmultisampleState* s, int32_t on) {
  if (s) s->bytes[0] = bit0(on);
}
void nvnMultisampleStateSetAlphaToCoverageEnable(NVNmultisampleState* s, int32_t on) {
  if (s) s->bytes[1] = bit0(on);
}
void nvnMultisampleStateSetAlphaToCoverageDither(NVNmultisampleState* s, int32_t on) {
  if (s) s->bytes[2] = bit0(on);
}
// Keeps the low byte of the count with no range test; nvnMultisampleStateSetRasterSamples does the
// same in byte 5.
void nvnMultisampleStateSetSamples(NVNmultisampleState* s, int32_t n) {
  if (s) s->bytes[4] = static_cast<uint8_t>(n);
}
void nvnMultisampleStateSetRasterSamples(NVNmultisampleState* s, int32_t n) {
  if (s) s->bytes[5] = static_cast<uint8_t>(n);
}
// Byte 3 is fully shared: coverage-to-color enable in bit 0, sample locations enable in 1, grid
// enable in 2, modulation mode in 3-4 and coverage-to-color output in 5-7. These setters must go
// through set_bits, since a plain assignment would wipe the other four fields.
void nvnMultisampleStateSetCoverageModulationMode(NVNmultisampleState* s, int32_t mode) {
  if (s) set_bits(s->bytes[3], 3, 2, static_cast<uint32_t>(mode));
}
void nvnMultisampleStateSetCoverageToColorEnable(NVNmultisampleState* s, int32_t on) {
  if (s) set_bits(s->bytes[3], 0, 1, bit0(on));
}
// Cut to three bits, not rejected like a blend target: 9 is stored as 1.
void nvnMultisampleStateSetCoverageToColorOutput(NVNmultisampleState* s, int32_t target) {
  if (s) set_bits(s->bytes[3], 5, 3, static_cast<uint32_t>(target));
}
void nvnMultisampleStateSetSampleLocationsEnable(NVNmultisampleState* s, int32_t on) {
  if (s) set_bits(s->bytes[3], 1, 1, bit0(on));
}
void nvnMultisampleStateSetSampleLocationsGridEnable(NVNmultisampleState* s, int32_t on) {
  if (s) set_bits(s->bytes[3], 2, 1, bit0(on));
}
// `positions`: pairs of floats, x then y, in pixels.
void nvnMultisampleStateSetSampleLocations(NVNmultisampleState* s, int32_t start, int32_t count,
                                           const float* positions) {
  // A start outside 0-15, a count below 1 or a null array drops the whole call. A count that runs
  // past the table is shortened on the next line instead.
  if (!s || start < 0 || start > 15 || count < 1 || !positions) return;
  // Compares with the room left instead of adding start and count, so a very large count cannot
  // overflow. Start 14 with count 5 writes two entries if the table has 16.
  const int n = count < kSampleLocations - start ? count : kSampleLocations - start;
  for (int i = 0; i < n; ++i) {
    const uint8_t qx = quantize_sample_location(positions[2 * i]);
    const uint8_t qy = quantize_sample_location(positions[2 * i + 1]);
    // x goes in the low nibble and y in the high one: (0.5, 0.25) quantizes to 8 and 4 and is
    // stored as 0x48. This needs both values to be at most 15, which quantize_sample_location
    // ensures.
    s->bytes[kSampleLocationOffset + start + i] = static_cast<uint8_t>(qx | qy << 4);
  }
}
int32_t nvnMultisampleStateGetMultisampleEnable(const NVNmultisampleState* s) { return s ? s->bytes[0] & 1 : 0; }
int32_t nvnMultisampleStateGetAlphaToCoverageEnable(const NVNmultisampleState* s) { return s ? s->bytes[1] & 1 : 0; }
int32_t nvnMultisampleStateGetAlphaToCoverageDither(const NVNmultisampleState* s) { return s ? s->bytes[2] & 1 : 0; }
int32_t nvnMultisampleStateGetSamples(const NVNmultisampleState* s) { return s ? s->bytes[4] : 0; }
int32_t nvnMultisampleStateGetRasterSamples(const NVNmultisampleState* s) { return s ? s->bytes[5] : 0; }
int32_t nvnMultisampleStateGetCoverageModulationMode(const NVNmultisampleState* s) {
  return s ? get_bits(s->bytes[3], 3, 2) : 0;
}
int32_t nvnMultisampleStateGetCoverageToColorEnable(const NVNmultisampleState* s) {
  return s ? get_bits(s->bytes[3], 0, 1) : 0;
}
int32_t nvnMultisampleStateGetCoverageToColorOutput(const NVNmultisampleState* s) {
  return s ? get_bits(s->bytes[3], 5, 3) : 0;
}
int32_t nvnMultisampleStateGetSampleLocationsEnable(const NVNmultisampleState* s) {
  return s ? get_bits(s->bytes[3], 1, 1) : 0;
}
int32_t nvnMultisampleStateGetSampleLocationsGridEnable(const NVNmultisampleState* s) {
  return s ? get_bits(s->bytes[3], 2, 1) : 0;
}
// The grid is always one pixel; the state is not read.
void nvnMultisampleStateGetSampleLocationsGrid(const NVNmultisampleState*, int32_t* width, int32_t* height) {
  put(width, 1);
  put(height, 1);
}

// --- vertex ------------------------------------------------------------------------

constexpr uint32_t kStreamIndexMask = 0x1Fu << 8;

// The attribute is one 32-bit word: format in bits 0-7, stream index in 8-12, bit 13 clear, offset
// from bit 14 up. Naming uint32_t fixes the write at four bytes.
void nvnVertexAttribStateSetDefaults(NVNvertexAttribState* s) {
  if (s) store<uint32_t>(s, 0);
}
// The offset keeps its low 18 bits; bit 13 is always clear.
void nvnVertexAttribStateSetFormat(NVNvertexAttribState* s, int32_t format, int64_t offset) {
  if (!s) return;
  // Builds the word anew but carries the old stream index over, so the format and the stream index
  // can be set in either order. Format 0x2E and offset 16 on stream 3 give 0x2E | 0x300 | 0x40000
  // = 0x4032E. The shift is done on an unsigned value, so a negative offset is also well defined.
  const uint32_t word = (static_cast<uint32_t>(format) & 0xFF) | (load<uint32_t>(s) & kStreamIndexMask) |
                        static_cast<uint32_t>(static_cast<uint64_t>(offset) << 14);
  store(s, word);
}
// The index wraps at 32, so 33 selects stream 1. Format and offset are kept.
void nvnVertexAttribStateSetStreamIndex(NVNvertexAttribState* s, int32_t index) {
  if (s) store(s, (load<uint32_t>(s) & ~kStreamIndexMask) | (static_cast<uint32_t>(index) & 0x1F) << 8);
}
void nvnVertexAttribStateGetFormat(const NVNvertexAttribState* s, int32_t* format, int32_t* offset) {
  if (!s) return;
  const uint32_t word = load<uint32_t>(s);
  put(format, word & 0xFF);
  // The offset is the topmost field, so the shift alone isolates it. It comes back unsigned: an
  // offset set as -1 reads as 0x3FFFF.
  put(offset, word >> 14);
}
int32_t nvnVertexAttribStateGetStreamIndex(const NVNvertexAttribState* s) {
  return s ? (load<uint32_t>(s) >> 8) & 0x1F : 0;
}

void nvnVertexStreamStateSetDefaults(NVNvertexStreamState* s) {
  if (s) std::memset(s->bytes, 0, sizeof s->bytes);
}
// Copies four of the eight bytes of the stride, which on a little-endian host is the low half:
// 0x100000010 is stored as 0x10. The next four bytes belong to the divisor, so a wider copy would
// overwrite it.
void nvnVertexStreamStateSetStride(NVNvertexStreamState* s, int64_t stride) {
  if (s) std::memcpy(s->bytes, &stride, 4);
}
void nvnVertexStreamStateSetDivisor(NVNvertexStreamState* s, int32_t divisor) {
  if (s) std::memcpy(s->bytes + 4, &divisor, 4);
}
// Loads the stride unsigned before widening, so a stored 0xFFFFFFFF answers 4294967295 and not -1.
// The divisor getter below keeps its sign.
int64_t nvnVertexStreamStateGetStride(const NVNvertexStreamState* s) {
  return s ? load<uint32_t>(s) : 0;
}
int32_t nvnVertexStreamStateGetDivisor(const NVNvertexStreamState* s) {
  if (!s) return 0;
  int32_t d;
  std::memcpy(&d, s->bytes + 4, 4);
  return d;
}

}  // namespace

// Turns a position within a pixel into sixteenths from 0 to 15, rounding down: 0.49 gives 7.84 and
// so 7. It lies outside the unnamed namespace, so other source files can call it too.
uint8_t quantize_sample_location(float position) {
  const float sixteenths = position * 16.0f;
  // Written as a negated comparison so that NaN takes this exit along with zero and negative
  // values. The cast at the end then sees only numbers above 0 and below 15.
  if (!(sixteenths > 0.0f)) return 0;
  // Position 1.0 gives 16, which does not fit the 4-bit nibble; it is clamped to 15.
  if (sixteenths >= 15.0f) return 15;
  return static_cast<uint8_t>(sixteenths);
}

// The entry points are in an unnamed namespace, so other source files cannot name them. They are
// handed over through these lists, and a new blend, colour or channel mask entry point needs a
// line of its own here.
void register_api_blend_color() {
  NVN_REGISTER(nvnBlendStateSetDefaults);
  NVN_REGISTER(nvnBlendStateSetBlendTarget);
  NVN_REGISTER(nvnBlendStateSetBlendFunc);
  NVN_REGISTER(nvnBlendStateSetBlendEquation);
  NVN_REGISTER(nvnBlendStateSetAdvancedMode);
  NVN_REGISTER(nvnBlendStateSetAdvancedOverlap);
  NVN_REGISTER(nvnBlendStateSetAdvancedPremultipliedSrc);
  NVN_REGISTER(nvnBlendStateSetAdvancedNormalizedDst);
  NVN_REGISTER(nvnBlendStateGetBlendTarget);
  NVN_REGISTER(nvnBlendStateGetBlendFunc);
  NVN_REGISTER(nvnBlendStateGetBlendEquation);
  NVN_REGISTER(nvnBlendStateGetAdvancedMode);
  NVN_REGISTER(nvnBlendStateGetAdvancedOverlap);
  NVN_REGISTER(nvnBlendStateGetAdvancedPremultipliedSrc);
  NVN_REGISTER(nvnBlendStateGetAdvancedNormalizedDst);
  NVN_REGISTER(nvnColorStateSetDefaults);
  NVN_REGISTER(nvnColorStateSetBlendEnable);
  NVN_REGISTER(nvnColorStateSetLogicOp);
  NVN_REGISTER(nvnColorStateSetAlphaTest);
  NVN_REGISTER(nvnColorStateGetBlendEnable);
  NVN_REGISTER(nvnColorStateGetLogicOp);
  NVN_REGISTER(nvnColorStateGetAlphaTest);
  NVN_REGISTER(nvnChannelMaskStateSetDefaults);
  NVN_REGISTER(nvnChannelMaskStateSetChannelMask);
  NVN_REGISTER(nvnChannelMaskStateGetChannelMask);
}

// Covers the depth-stencil, polygon and multisample groups. Helpers such as ds_set are internal
// and have no line.
void register_api_depth_poly_ms() {
  NVN_REGISTER(nvnDepthStencilStateSetDefaults);
  NVN_REGISTER(nvnDepthStencilStateSetDepthTestEnable);
  NVN_REGISTER(nvnDepthStencilStateSetDepthWriteEnable);
  NVN_REGISTER(nvnDepthStencilStateSetStencilTestEnable);
  NVN_REGISTER(nvnDepthStencilStateSetDepthFunc);
  NVN_REGISTER(nvnDepthStencilStateSetStencilFunc);
  NVN_REGISTER(nvnDepthStencilStateSetStencilOp);
  NVN_REGISTER(nvnDepthStencilStateGetDepthTestEnable);
  NVN_REGISTER(nvnDepthStencilStateGetDepthWriteEnable);
  NVN_REGISTER(nvnDepthStencilStateGetDepthFunc);
  NVN_REGISTER(nvnDepthStencilStateGetStencilTestEnable);
  NVN_REGISTER(nvnDepthStencilStateGetStencilFunc);
  NVN_REGISTER(nvnDepthStencilStateGetStencilOp);
  NVN_REGISTER(nvnPolygonStateSetDefaults);
  NVN_REGISTER(nvnPolygonStateSetCullFace);
  NVN_REGISTER(nvnPolygonStateSetFrontFace);
  NVN_REGISTER(nvnPolygonStateSetPolygonMode);
  NVN_REGISTER(nvnPolygonStateSetPolygonOffsetEnables);
  NVN_REGISTER(nvnPolygonStateGetCullFace);
  NVN_REGISTER(nvnPolygonStateGetFrontFace);
  NVN_REGISTER(nvnPolygonStateGetPolygonMode);
  NVN_REGISTER(nvnPolygonStateGetPolygonOffsetEnables);
  NVN_REGISTER(nvnMultisampleStateSetDefaults);
  NVN_REGISTER(nvnMultisampleStateSetMultisampleEnable);
  NVN_REGISTER(nvnMultisampleStateSetAlphaToCoverageEnable);
  NVN_REGISTER(nvnMultisampleStateSetAlphaToCoverageDither);
  NVN_REGISTER(nvnMultisampleStateSetSamples);
  NVN_REGISTER(nvnMultisampleStateSetRasterSamples);
  NVN_REGISTER(nvnMultisampleStateSetCoverageModulationMode);
  NVN_REGISTER(nvnMultisampleStateSetCoverageToColorEnable);
  NVN_REGISTER(nvnMultisampleStateSetCoverageToColorOutput);
  NVN_REGISTER(nvnMultisampleStateSetSampleLocationsEnable);
  NVN_REGISTER(nvnMultisampleStateSetSampleLocationsGridEnable);
  NVN_REGISTER(nvnMultisampleStateSetSampleLocations);
  NVN_REGISTER(nvnMultisampleStateGetMultisampleEnable);
  NVN_REGISTER(nvnMultisampleStateGetAlphaToCoverageEnable);
  NVN_REGISTER(nvnMultisampleStateGetAlphaToCoverageDither);
  NVN_REGISTER(nvnMultisampleStateGetSamples);
  NVN_REGISTER(nvnMultisampleStateGetRasterSamples);
  NVN_REGISTER(nvnMultisampleStateGetCoverageModulationMode);
  NVN_REGISTER(nvnMultisampleStateGetCoverageToColorEnable);
  NVN_REGISTER(nvnMultisampleStateGetCoverageToColorOutput);
  NVN_REGISTER(nvnMultisampleStateGetSampleLocationsEnable);
  NVN_REGISTER(nvnMultisampleStateGetSampleLocationsGridEnable);
  NVN_REGISTER(nvnMultisampleStateGetSampleLocationsGrid);
}

// Covers both vertex objects, the attribute word and the stride and divisor pair.
void register_api_vertex() {
  NVN_REGISTER(nvnVertexAttribStateSetDefaults);
  NVN_REGISTER(nvnVertexAttribStateSetFormat);
  NVN_REGISTER(nvnVertexAttribStateSetStreamIndex);
  NVN_REGISTER(nvnVertexAttribStateGetFormat);
  NVN_REGISTER(nvnVertexAttribStateGetStreamIndex);
  NVN_REGISTER(nvnVertexStreamStateSetDefaults);
  NVN_REGISTER(nvnVertexStreamStateSetStride);
  NVN_REGISTER(nvnVertexStreamStateSetDivisor);
  NVN_REGISTER(nvnVertexStreamStateGetStride);
  NVN_REGISTER(nvnVertexStreamStateGetDivisor);
}

}  // namespace zolt::nvn::front
