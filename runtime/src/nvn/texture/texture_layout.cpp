/*
 * Turns a texture's builder state into its guest memory layout: level and layer counts, storage
 * size, alignment and the block-linear description that tegra::compute_layout works from.
 * compute_texture_layout takes one of three paths, for target 10, for pitch-linear and for
 * block-linear textures. Each sets valid just before its successful return, so a refused texture
 * comes back with valid false and perhaps some fields filled. On the block-linear path block
 * height and depth are chosen first, because the layout and the alignment follow from them, and
 * sparse padding is applied last.
 */
#include "nvn/texture/texture_layout.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "core/game.h"
#include "core/log.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/format_table.h"

namespace zolt::nvn::texture {
namespace {

constexpr uint64_t kSparseTile = 65536;

// b must not be zero but need not be a power of two: 13 texels in blocks of 12 give 2.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t round_up(uint64_t a, uint64_t b) { return ceil_div(a, b) * b; }

// The length of a full mip chain for a side of v texels: 256 gives 9, 1 gives 1, 0 gives 0.
uint32_t bit_length(uint32_t v) {
  uint32_t n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

bool newer_console() { return game::info().newer_console == 1; }

// The packaged layout's block height exponent in the low half, the depth
// exponent in the high half; each kind is logged once.
uint64_t nvn2_packed_shape(const gpu::TextureBuilderInfo& info) {
  const uint8_t b0 = static_cast<uint8_t>(info.packaged_layout);
  const uint8_t b1 = static_cast<uint8_t>(info.packaged_layout >> 8);
  // The width exponent only tells kinds apart for the log; callers get height and depth alone.
  const uint32_t h = b0 & 0xF, d = b0 >> 4, w = b1 & 0xF;
  static std::mutex mu;
  static std::set<std::tuple<int32_t, uint8_t, uint8_t>> seen;
  bool first = false;
  {
    // Lookup and insertion are one step under the lock, so concurrent callers cannot both be
    // first; the logging itself runs after release.
    std::lock_guard hold(mu);
    first = seen.emplace(info.target, b0, static_cast<uint8_t>(w)).second;
  }
  if (first) {
    logf(LogLevel::info, "nvn.tex",
         "packaged texture layout (first of this kind): block height 2^%u, depth 2^%u, width 2^%u GOBs; target %d, "
         "%dx%dx%d format %d",
         h, d, w, info.target, info.width, info.height, info.depth, info.format);
  }
  return uint64_t{h} | (uint64_t{d} << 32);
}

struct TargetShape {
  bool height;   // the builder's height is used (else 1)
  bool depth;    // the builder's depth is the volume's depth
  int layers;    // 0: the builder's depth; 6: a cube
  bool mult6;    // layers must be a multiple of 6
  int limit;     // level limit from: 1 width, 2 width and height, 3 all three, 0 one level
};

// Indexed directly by target, so the order of rows is binding; the caller must rule out targets
// outside 0 to 9 first.
constexpr TargetShape kTargets[10] = {
    {false, false, 1, false, 1},  // 0 1D
    {true, false, 1, false, 2},   // 1 2D
    {true, true, 1, false, 3},    // 2 3D
    {false, false, 0, false, 1},  // 3 1D array
    {true, false, 0, false, 2},   // 4 2D array
    {true, false, 1, false, 0},   // 5 2D multisample
    {true, false, 0, false, 0},   // 6 2D multisample array
    {true, false, 1, false, 2},   // 7 rectangle
    {true, false, 6, false, 2},   // 8 cube map
    {true, false, 0, true, 2},    // 9 cube-map array
};

}  // namespace

bool sparse_tile_shape(int32_t target, const gpu::FormatInfo* f, int32_t out[3]) {
  if (!f || f->aspect != gpu::kAspectColor || target == 5 || target == 6 || target == 10) return false;
  struct Shape {
    int32_t w, h, d;
  };
  // Vulkan's standard sparse image block shapes, 64 KiB each.
  static constexpr Shape k2d[5] = {{256, 256, 1}, {256, 128, 1}, {128, 128, 1}, {128, 64, 1}, {64, 64, 1}};
  static constexpr Shape k3d[5] = {{64, 32, 32}, {32, 32, 32}, {32, 32, 16}, {32, 16, 16}, {16, 16, 16}};
  int index = -1;
  switch (f->block_bytes) {
    case 1: index = 0; break;
    case 2: index = 1; break;
    case 4: index = 2; break;
    case 8: index = 3; break;
    case 16: index = 4; break;
    default: return false;
  }
  // The shapes count blocks, and the output scales them to texels: a 2D format of 4x4 blocks with
  // 8 bytes each takes 128x64 blocks, hence 512x256 texels.
  const Shape s = target == 2 ? k3d[index] : k2d[index];
  if (out) {
    out[0] = s.w * f->block_w;
    out[1] = s.h * f->block_h;
    out[2] = s.d;
  }
  return true;
}

TexLayout compute_texture_layout(const gpu::TextureBuilderInfo& info) {
  TexLayout t;
  const gpu::FormatInfo* f = gpu::format_info(info.format);
  if (!f) return t;
  t.format = f;
  const uint32_t samples = static_cast<uint32_t>(std::max(info.samples, 1));

  if (info.target == 10) {
    // Here width counts elements of the format; height, depth and the requested level count are
    // ignored.
    if (info.width < 1) return t;
    t.levels = t.layers = 1;
    t.block_linear = false;
    t.pitch = t.storage_size = uint64_t{f->block_bytes} * static_cast<uint32_t>(info.width);
    t.storage_alignment = 32;
    t.valid = true;
    return t;
  }
  if (info.width < 1 || info.height < 1 || info.target < 0 || info.target > 9) return t;
  const TargetShape& shape = kTargets[info.target];
  const uint32_t width = static_cast<uint32_t>(info.width);
  const uint32_t height = shape.height ? static_cast<uint32_t>(info.height) : 1;
  uint32_t depth = 1, layers = 1;
  if (shape.depth || shape.layers == 0) {
    if (info.depth < 1) return t;
    if (shape.mult6 && info.depth % 6 != 0) return t;
    if (shape.depth) depth = static_cast<uint32_t>(info.depth);
    if (shape.layers == 0) layers = static_cast<uint32_t>(info.depth);
  }
  if (shape.layers == 6) layers = 6;

  uint32_t limit = 1;
  // The longest side that counts for the target sets the limit: a 256x64 2D texture asked for 12
  // levels gets 9.
  if (shape.limit >= 1) limit = bit_length(width);
  if (shape.limit >= 2) limit = std::max(limit, bit_length(height));
  if (shape.limit >= 3) limit = std::max(limit, bit_length(depth));
  uint32_t levels = shape.limit == 0 ? 1 : std::min(limit, static_cast<uint32_t>(std::max(info.levels, 1)));
  t.levels = levels;
  t.layers = layers;
  t.block_linear = (info.flags & gpu::kTextureFlagLinear) == 0;

  if (!t.block_linear) {
    const int64_t stride = static_cast<int64_t>(info.stride);
    if (stride < 0) return t;
    const uint64_t min_pitch = ceil_div(width, f->block_w) * f->block_bytes;
    // An explicit stride must hold a whole row of blocks and is then used unrounded. With stride
    // 0, a 100-texel row of 4-byte texels needs 400 bytes and gets a pitch of 416.
    if (stride != 0 && static_cast<uint64_t>(stride) < min_pitch) return t;
    t.levels = 1;
    t.pitch = stride != 0 ? static_cast<uint64_t>(stride) : round_up(min_pitch, 32);
    t.storage_size = uint64_t{layers} * depth * samples * ceil_div(height, f->block_h) * t.pitch;
    t.storage_alignment = 4096;
    t.valid = true;
    return t;
  }

  tegra::TextureDesc& d = t.desc;
  d.width = width;
  d.height = height;
  d.depth = depth;
  d.levels = levels;
  d.layers = layers;
  d.block_width = f->block_w;
  d.block_height = f->block_h;
  d.bytes_per_block = f->block_bytes;
  d.row_align = 1;
  d.nvn2_sectors = newer_console();

  const bool sparse = (info.flags & gpu::kTextureFlagSparse) != 0;
  if (info.target == 2) {
    int32_t tile[3];
    // A GOB is 8 rows high, so the tile's block rows are divided by 8: a 4-byte format has a
    // 32x32x16 tile, giving height 4 and depth 16. Formats of 1 or 2 bytes have tiles 32 deep and
    // take the other branch.
    if (sparse && sparse_tile_shape(2, f, tile) && tile[2] <= 16 && tile[1] / f->block_h >= 8) {
      d.gob_height = static_cast<uint32_t>(tile[1] / f->block_h / 8);
      d.gob_depth = static_cast<uint32_t>(tile[2]);
    } else {
      d.gob_height = 1;
      d.gob_depth = 16;
      if (info.packaged_layout_present && newer_console()) {
        const uint64_t packed = nvn2_packed_shape(info);
        const uint32_t h = static_cast<uint32_t>(packed), dd = static_cast<uint32_t>(packed >> 32);
        // Both exponents must be in range, else the pair 1 and 16 stays whole.
        if (h <= 5 && dd <= 5) {
          d.gob_height = 1u << h;
          d.gob_depth = 1u << dd;
        }
      }
    }
  } else {
    const uint64_t rows = ceil_div(height, f->block_h);
    // Half as many rows again are counted before choosing the height: 85 rows give 127 and height
    // 8, 86 give 129 and height 16.
    const uint64_t h = rows + rows / 2;
    d.gob_height = h >= 128 ? 16 : h >= 64 ? 8 : h >= 32 ? 4 : h >= 16 ? 2 : 1;
    if (info.packaged_layout_present) {
      if (newer_console()) {
        // The cast drops the depth exponent held in the high half.
        const uint32_t e = static_cast<uint32_t>(nvn2_packed_shape(info));
        if (e < 6) d.gob_height = 1u << e;
      } else {
        const uint8_t b = static_cast<uint8_t>(info.packaged_layout);
        // The whole low byte is compared, so a nonzero high nibble also leaves the computed height
        // in place.
        if (b <= 4) d.gob_height = 1u << b;
      }
    }
    d.gob_depth = 1;
  }

  t.layout = tegra::compute_layout(d);
  if (!t.layout.valid || t.layout.levels.empty()) return t;
  // Alignment follows the height level 0 got in the computed layout, at 512 bytes per GOB: height
  // 16 aligns to 8192.
  const uint64_t gob0 = t.layout.levels[0].gob_height;
  t.storage_size = uint64_t{samples} * layers * t.layout.layer_stride;
  t.storage_alignment = std::max<uint64_t>(512, 512 * gob0);

  if (sparse) {
    if (info.target == 2) {
      t.storage_size = round_up(t.storage_size, kSparseTile);
    } else if (layers >= 2 && info.samples <= 1) {
      const uint64_t stride = t.layout.layer_stride;
      const uint64_t rounded = round_up(stride, kSparseTile);
      // Each layer starts on a tile boundary but the last is not padded: three layers of 70000
      // bytes take 2 * 131072 + 70000 = 332144. The layout's stride and size are updated too, so
      // that they agree with the storage size.
      t.storage_size = rounded * (layers - 1) + stride;
      t.layout.layer_stride = rounded;
      t.layout.tiled_size = t.storage_size;
    }
    t.storage_alignment = std::max<uint64_t>(kSparseTile, 512 * gob0);
  }
  t.valid = true;
  return t;
}

}  // namespace zolt::nvn::texture
