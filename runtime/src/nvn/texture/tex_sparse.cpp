// Sparse-residency images: made with the always-resident parts bound
// (whole levels that do not follow the guest's tiles, the mip tail), then
// bound and uploaded tile by tile as the CPU writes them.
#include "nvn/texture/tex_sparse.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

#include "nvn/texture/keys.h"
#include "nvn/texture/render_state.h"
#include "core/log.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::texture {
namespace {

constexpr const char* kTexSparseTag = "nvn.tex";
constexpr uint64_t kTile = 65536;
// One GOB is 64 bytes wide and 8 rows high, which is where the 64s and 8s in the tile arithmetic
// below come from.
constexpr uint64_t kGob = 512;
constexpr uint64_t kMiB = 1ull << 20;
// Staging is taken in pieces of this size at least, and shared by the
// copies of one call.
constexpr uint64_t kStagingPiece = 4 * kMiB;

// The sparse device of the process (a test may put its own in place).
SparseDevice* g_device = nullptr;
// A negative value in these four slots means not read yet; setting_once fills them.
int64_t g_tiles_per_frame = -1;
int64_t g_upload_mb = -1;
int64_t g_filler_min = -1;
int64_t g_bc7_quality = -1;

SparseDevice& sparse_device() { return g_device ? *g_device : vulkan_sparse_device(); }

SparseState* state_of(const TexGpu& g) { return static_cast<SparseState*>(g.sparse); }

// Reads a setting at first use and keeps it, so a later change has no effect until
// reset_sparse_for_tests. A setting that is itself negative looks unread and is fetched again each
// time.
int64_t setting_once(int64_t& slot, const IntKey& key) {
  if (slot < 0) slot = setting(key);
  return slot;
}

// Rounds up to a multiple of a: 70000 with 65536 gives 131072. An alignment of 0 leaves the value
// as it is.
uint64_t round_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

// One block (or the tail) of memory: one a dropped bind gave back, else
// from the last chunk, or a new chunk.
bool take_memory(SparseState& st, uint64_t size, VkDeviceMemory* memory, uint64_t* offset) {
  // Only an exact size match is reused, so blocks and tails do not split each other's memory. The
  // loop runs from the newest entry down, and its form keeps the unsigned index from wrapping.
  for (size_t i = st.returned.size(); i-- > 0;) {
    if (st.returned[i].size != size) continue;
    *memory = st.returned[i].memory;
    *offset = st.returned[i].offset;
    st.returned.erase(st.returned.begin() + static_cast<std::ptrdiff_t>(i));
    st.bytes_bound += size;
    return true;
  }
  // Only the last chunk is filled, and what is left at its end is not used once a new one starts.
  // Callers pass multiples of block_size, so last_used stays aligned without rounding. With 64 KiB
  // blocks a 64 MiB chunk holds 1024 of them.
  if (st.chunks.empty() || st.last_used + size > st.last_capacity) {
    // A tail larger than the usual chunk gets a chunk of its own size.
    const uint64_t want = std::max(size, st.chunk_size);
    VkDeviceMemory m = VK_NULL_HANDLE;
    if (st.device->allocate(want, st.memory_type, &m) != VK_SUCCESS || m == VK_NULL_HANDLE) return false;
    st.chunks.push_back(m);
    st.last_used = 0;
    st.last_capacity = want;
  }
  *memory = st.chunks.back();
  *offset = st.last_used;
  st.last_used += size;
  st.bytes_bound += size;
  return true;
}

// The size must be the one take_memory was asked for, or the entry will not match again. The chunk
// itself is freed in sparse_destroy, not here.
void give_back(SparseState& st, VkDeviceMemory memory, uint64_t offset, uint64_t size) {
  st.returned.push_back({memory, offset, size});
  // The min keeps the unsigned total from wrapping below zero.
  st.bytes_bound -= std::min(st.bytes_bound, size);
}

VkExtent3D level_extent_of(const TexGpu& g, uint32_t level) {
  // Shifting a 32-bit value by 32 or more is undefined, so such levels get the smallest extent.
  // Otherwise a width of 100 at level 3 gives 12, and no side drops below 1.
  if (level >= 32) return {1, 1, 1};
  return {std::max(g.width >> level, 1u), std::max(g.height >> level, 1u), 1};
}

// Whether any block under the rectangle already has memory.
bool rect_touches_bound(const SparseState& st, uint32_t layer, uint32_t level, const TileRect& r) {
  // A granularity of 0 would divide by zero. The rectangle must not be empty, since the inclusive
  // last row and column are found by subtracting 1 from unsigned sums; callers pass rectangles
  // that have inside set.
  const uint32_t gw = std::max(st.granularity.width, 1u), gh = std::max(st.granularity.height, 1u);
  for (uint32_t row = r.y / gh; row <= (r.y + r.height - 1) / gh; ++row)
    for (uint32_t col = r.x / gw; col <= (r.x + r.width - 1) / gw; ++col)
      if (st.bound.count(sparse_tile_key(layer, level, row, col))) return true;
  return false;
}

// A queued copy. The buffer is kept with the region because the copies of one call can come from
// several staging buffers.
struct Copy {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkBufferImageCopy region{};
};

// Staging shared by the copies of one call: the slot's upload ring while
// it has room (its pages are warm), then dedicated pieces.
struct Staging {
  gpu::Frame& frame;
  gpu::UploadSlice piece{};
  uint64_t used = 0;
  bool ring_full = false;

  // Returns room for size bytes at a 16-byte aligned offset, or null when no staging can be had.
  // The caller has to write every byte it will copy, since reused staging can hold older data.
  uint8_t* take(uint64_t size, VkBuffer* buffer, uint64_t* offset) {
    if (!ring_full) {
      const gpu::UploadSlice r = frame.upload(size, 16);
      if (!r.buffer || !r.ptr) return nullptr;
      // A slice of its own (larger than asked) means the ring is spent.
      ring_full = r.span_size != size;
      *buffer = r.buffer;
      *offset = r.offset;
      return static_cast<uint8_t*>(r.ptr);
    }
    // After 100 bytes used, the next copy starts at 112.
    const uint64_t at = round_up(used, 16);
    if (!piece.buffer || !piece.ptr || at + size > piece.span_size) {
      // The earlier piece is no longer tracked here, but copies already queued still name its
      // buffer. At the minimum size a piece holds 64 plain tiles of 64 KiB.
      piece = frame.staging(std::max(size, kStagingPiece));
      used = 0;
      if (!piece.buffer || !piece.ptr) return nullptr;
      // The new piece is as long as asked or longer and nothing of it is used, so the second pass
      // takes the bytes and does not recurse again.
      return take(size, buffer, offset);
    }
    used = at + size;
    *buffer = piece.buffer;
    *offset = piece.offset + at;
    return static_cast<uint8_t*>(piece.ptr) + at;
  }
};

// Untiles one piece of raw block-linear bytes (turned into BC7 when the
// image holds ASTC as BC7) into staging and queues its copy.
bool convert_piece(const TexGpu& g, const SparseState& st, Staging& staging, const uint8_t* raw, uint64_t raw_size,
                   uint32_t piece_width, uint32_t piece_height, uint32_t gob_height, uint32_t level, uint32_t layer,
                   uint32_t x, uint32_t y, uint32_t width, uint32_t height, int quality, int threads,
                   uint64_t& converted, std::vector<Copy>& copies) {
  // Describes the piece as a texture of its own, with one level and one layer, so the ordinary
  // layout code can untile it without knowing its surroundings. The GOB height must be that of the
  // level the bytes come from, as it can differ between levels.
  tegra::TextureDesc d = st.layout.desc;
  d.width = piece_width;
  d.height = piece_height;
  d.depth = 1;
  d.levels = 1;
  d.layers = 1;
  d.gob_height = gob_height;
  d.gob_depth = 1;
  d.row_align = 1;
  const tegra::Layout pl = tegra::compute_layout(d);
  // The raw bytes must cover the whole tiled size, padding included, or the untile would read past
  // their end.
  if (!pl.valid || pl.levels.empty() || pl.linear_size == 0 || pl.levels[0].tiled_size > raw_size) return false;

  Copy c;
  uint64_t offset = 0;
  if (!g.astc_as_bc7) {
    uint8_t* out = staging.take(pl.linear_size, &c.buffer, &offset);
    if (!out) return false;
    // Whole blocks at a row alignment of 1: the untile writes every byte.
    tegra::untile_level(d, pl.levels[0], raw, out);
    converted += pl.linear_size;
  } else {
    // The transcoder wants linear input, so ASTC is untiled into a temporary first and only the
    // BC7 result goes to staging.
    std::vector<uint8_t> linear(pl.linear_size, 0);
    tegra::untile_level(d, pl.levels[0], raw, linear.data());
    const gpu::FormatInfo* f = g.format_entry;
    const a2b_image_desc ad{f && f->srgb ? 2u : 1u, piece_width, piece_height, d.block_width, d.block_height};
    const uint64_t size = a2b_output_size(&ad);
    if (size == 0) return false;
    uint8_t* out = staging.take(size, &c.buffer, &offset);
    if (!out) return false;
    const a2b_options options{quality, threads, 0, 0};
    if (a2b_transcode(&ad, linear.data(), linear.size(), &options, nullptr, out, size, nullptr) != A2B_OK) return false;
    // Counts the bytes that go to the GPU, not those read. A 64 KiB tile of 8x8 ASTC turns into
    // 256 KiB of BC7, so it uses four times the upload budget of a plain tile.
    converted += size;
  }
  c.region.bufferOffset = offset;
  // The row length and image height describe the whole piece in staging, while the extent below is
  // already clipped to the level. That leaves out padding texels and lets a partial compressed
  // block appear only at the level's edge, where Vulkan allows it.
  c.region.bufferRowLength = piece_width;
  c.region.bufferImageHeight = piece_height;
  c.region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
  c.region.imageOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y), 0};
  c.region.imageExtent = {width, height, 1};
  copies.push_back(c);
  return true;
}

// The last level that starts at or before `inside` (an offset in a layer).
uint32_t level_at(const TexLayout& l, uint32_t levels, uint64_t inside) {
  // Keeps the last match, so the offsets must rise with the level. With levels at 0, 0x40000 and
  // 0x50000, an offset of 0x48000 gives level 1. A gap after a level also counts as that level,
  // which collect checks for.
  uint32_t level = 0;
  for (uint32_t i = 0; i < levels; ++i)
    if (l.layout.levels[i].tiled_offset <= inside) level = i;
  return level;
}

// The 64 KiB tiles of tile-mapped levels and the (layer, level) pairs of
// the others that sorted byte ranges touch.
void collect(const TexGpu& g, const SparseState& st, uint64_t storage_size,
             const std::vector<std::pair<uint64_t, uint64_t>>& ranges, std::set<uint64_t>& tiles,
             std::set<std::pair<uint32_t, uint32_t>>& whole_levels) {
  const TexLayout& l = st.layout;
  const uint64_t stride = l.layout.layer_stride;
  const uint32_t levels = std::min<uint32_t>(g.levels, static_cast<uint32_t>(l.layout.levels.size()));
  if (stride == 0 || levels == 0) return;
  // Both outputs are sets, so ranges that overlap or touch the same tile twice do no harm.
  for (const auto& [begin, end0] : ranges) {
    const uint64_t end = std::min(end0, storage_size);
    uint64_t at = begin;
    while (at < end) {
      const uint64_t layer = at / stride;
      // Bytes after the last layer belong to no image layer, and the offsets only rise from here.
      if (layer >= g.layers) break;
      const uint64_t base = layer * stride, inside = at - base;
      const uint32_t level = level_at(l, levels, inside);
      const tegra::LevelLayout& v = l.layout.levels[level];
      uint64_t next = 0;
      if (inside >= v.tiled_offset + v.tiled_size) {
        // Between levels: on to the next level, or the next layer.
        next = level + 1 < levels ? base + l.layout.levels[level + 1].tiled_offset : base + stride;
      } else if (sparse_level_tile_mapped(l, level, st.first_tail_level)) {
        // Rounding down stays inside the level, because a tile-mapped level starts on a 64 KiB
        // boundary in every layer. An offset of 0x12345 gives tile 0x10000 and goes on at 0x20000.
        const uint64_t tile = at / kTile * kTile;
        tiles.insert(tile);
        next = tile + kTile;
      } else {
        // One touched byte marks the entire level, so the walk can jump to the level's end.
        whole_levels.emplace(static_cast<uint32_t>(layer), level);
        next = base + v.tiled_offset + v.tiled_size;
      }
      // Moves on by at least one byte, so the loop ends whatever the layout's numbers are.
      at = std::max(next, at + 1);
    }
  }
}

// Adds the tiles of a tile-mapped level that share the block of `key` and
// are not in `done`.
void sharing_tiles(const TexGpu& g, const SparseState& st, uint64_t key, const std::set<uint64_t>& done,
                   std::set<uint64_t>& out) {
  // This must stay the exact inverse of sparse_tile_key: 20 bits of column, 20 of row, 8 of level,
  // and the layer above them.
  const uint32_t column = static_cast<uint32_t>(key & 0xfffff), row = static_cast<uint32_t>((key >> 20) & 0xfffff);
  const uint32_t level = static_cast<uint32_t>((key >> 40) & 0xff), layer = static_cast<uint32_t>(key >> 48);
  const TexLayout& l = st.layout;
  if (!sparse_level_tile_mapped(l, level, st.first_tail_level)) return;
  const tegra::LevelLayout& v = l.layout.levels[level];
  const VkExtent3D e = level_extent_of(g, level);
  // Only the unclipped size is wanted from the first tile; it is the same for all tiles of the
  // level.
  const TileRect first = sparse_tile_rect(l, level, v.tiled_offset, e.width, e.height);
  if (first.full_width == 0 || first.full_height == 0) return;
  // Tiles in one row of the level. With 256 blocks of 16 bytes and a GOB height of 16, a row is
  // 4096 bytes or 64 GOBs, a tile is 8 GOBs wide, and the row has 8 tiles.
  const uint64_t per_row = uint64_t{v.blocks_x} * l.desc.bytes_per_block / 64 / (kTile / (kGob * v.gob_height));
  const uint32_t gw = std::max(st.granularity.width, 1u), gh = std::max(st.granularity.height, 1u);
  const uint32_t x0 = column * gw, y0 = row * gh;
  if (x0 >= e.width || y0 >= e.height || per_row == 0) return;
  // Both are the last texel inside the block, not one past it, so a block that ends on a tile
  // boundary does not pull in the next tile.
  const uint32_t x1 = std::min(x0 + gw, e.width) - 1, y1 = std::min(y0 + gh, e.height) - 1;
  const uint64_t base = uint64_t{layer} * l.layout.layer_stride + v.tiled_offset;
  // The two grids need not line up. BC7 tiles at a GOB height of 16 are 128 by 512 texels and
  // Vulkan's standard block is 256 by 256, so the block at the origin touches tile columns 0 and 1
  // of row 0.
  for (uint32_t tr = y0 / first.full_height; tr <= y1 / first.full_height; ++tr) {
    for (uint32_t tc = x0 / first.full_width; tc <= x1 / first.full_width && tc < per_row; ++tc) {
      const uint64_t tile = base + (uint64_t{tr} * per_row + tc) * kTile;
      if (tile < base + v.tiled_size && !done.count(tile)) out.insert(tile);
    }
  }
}

// The staged copies in one pass of TRANSFER_DST (every generation
// renewed), one call per staging buffer; an image still UNDEFINED without
// copies becomes readable.
void record_copies(TexGpu& g, gpu::Frame& frame, const std::vector<Copy>& copies) {
  if (copies.empty()) {
    // Even without copies the image will be sampled, and an undefined layout is not valid for
    // that.
    if (g.layout == VK_IMAGE_LAYOUT_UNDEFINED)
      tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, -1);
    return;
  }
  tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, -1);
  // Reads back the layout the move left behind, because the copy commands below name TRANSFER_DST
  // and are valid in that layout only.
  if (g.layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) {
    std::vector<VkBufferImageCopy> regions;
    for (size_t i = 0; i < copies.size();) {
      const VkBuffer buffer = copies[i].buffer;
      regions.clear();
      // Joins neighbours only, as one command takes one source buffer. Regions keep their queue
      // order.
      for (; i < copies.size() && copies[i].buffer == buffer; ++i) regions.push_back(copies[i].region);
      vkCmdCopyBufferToImage(frame.cmd, buffer, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<uint32_t>(regions.size()), regions.data());
    }
  }
  tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, -1);
}

std::string levels_letters(const SparseState& st, uint32_t levels) {
  std::string s;
  // For example, TTTw means three levels uploaded by tile and one uploaded whole, before the tail
  // begins.
  for (uint32_t i = 0; i < std::min(levels, st.first_tail_level); ++i)
    s += sparse_level_tile_mapped(st.layout, i, st.first_tail_level) ? 'T' : 'w';
  return s;
}

}  // namespace

// Tells whether each 64 KiB of guest memory in the level is one rectangle of texels that can be
// bound and uploaded alone. The answer steers the whole file: levels that fail are bound at
// creation and uploaded whole, and the tile arithmetic in sparse_tile_rect holds only for those
// that pass.
bool sparse_level_tile_mapped(const TexLayout& l, uint32_t level, uint32_t first_tail_level) {
  if (level >= first_tail_level || level >= l.layout.levels.size()) return false;
  const tegra::LevelLayout& v = l.layout.levels[level];
  const uint64_t b = l.desc.bytes_per_block, g = v.gob_height;
  if (b == 0 || g == 0) return false;
  const uint64_t row = b * v.blocks_x;
  // A row must be whole GOBs, and a tile must hold whole stacks of GOBs: a height of 16 makes 8
  // KiB stacks, 8 to a tile. This also refuses heights above 128, for which the divisor in the
  // next test would be 0.
  if (row % 64 != 0 || kTile % (kGob * g) != 0 || v.gob_depth != 1) return false;
  // The level must be a whole number of tiles wide, or a tile would run over the end of one row
  // into the next.
  if ((row / 64) % (kTile / (kGob * g)) != 0) return false;
  if (v.blocks_y % (8 * g) != 0) return false;
  // Offset, size and layer stride all have to be tile multiples, so that tile numbers counted from
  // the start of storage line up with this level in each layer.
  return v.tiled_offset % kTile == 0 && v.tiled_size % kTile == 0 && l.layout.layer_stride % kTile == 0;
}

// Turns a byte offset within one layer into the texels that tile covers. The full size is set even
// for a tile that lies wholly in padding, where inside stays false and the rectangle is empty;
// sharing_tiles needs that size.
TileRect sparse_tile_rect(const TexLayout& l, uint32_t level, uint64_t offset, uint32_t level_width,
                          uint32_t level_height) {
  TileRect r;
  if (level >= l.layout.levels.size()) return r;
  const tegra::LevelLayout& v = l.layout.levels[level];
  const uint64_t b = l.desc.bytes_per_block, bw = l.desc.block_width, bh = l.desc.block_height, g = v.gob_height;
  const uint64_t columns = uint64_t{v.blocks_x} * b / 64;
  if (b == 0 || g == 0 || columns == 0 || offset < v.tiled_offset) return r;
  // k counts GOB stacks from the level's start. With 4x4 blocks of 16 bytes, a GOB height of 16
  // and 256 blocks across, tile 9 begins at stack 72. With 64 stacks a row that is row 1, column
  // 8, so x is 128 and y is 512.
  const uint64_t k = (offset - v.tiled_offset) / (kGob * g);
  const uint64_t row = k / columns, column = k % columns;
  const uint64_t x = bw * (column * 64 / b), y = 8 * g * bh * row;
  r.full_width = static_cast<uint32_t>(bw * ((kTile / (kGob * g)) * 64 / b));
  r.full_height = static_cast<uint32_t>(8 * g * bh);
  // A level padded to whole tiles can have tiles that start beyond its real width or height; they
  // hold no texels.
  if (x >= level_width || y >= level_height) return r;
  r.x = static_cast<uint32_t>(x);
  r.y = static_cast<uint32_t>(y);
  // Clipped at the edge: in a level 1000 wide with tiles of 128, the last one starts at 896 and is
  // 104 wide.
  r.width = std::min<uint32_t>(r.full_width, level_width - r.x);
  r.height = std::min<uint32_t>(r.full_height, level_height - r.y);
  r.inside = true;
  return r;
}


// Chooses the format, makes the image, checks its sparse requirements, then binds what must always
// have memory. On a refusal before the state is attached, g is left as it was. If the binds fail,
// g already owns the image and the state, and sparse_destroy has to release them.
bool create_sparse_texture(gpu::Texture* t, TexGpu* g, const tex::Shape& s, std::string* error) {
  std::string scratch;
  std::string& why = error ? *error : scratch;
  SparseDevice& sd = sparse_device();
  if (!sd.available()) {
    why = "sparse residency is not available";
    return false;
  }
  const gpu::FormatInfo* f = t->format;
  // A device that cannot sample ASTC gets a BC7 image, and convert_piece transcodes each upload to
  // match.
  const bool astc_as_bc7 = f && f->astc && !gpu::device()->astc_ldr;
  VkFormat format = VK_FORMAT_UNDEFINED;
  if (astc_as_bc7) {
    format = f->srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
  } else if (f) {
    format = static_cast<VkFormat>(f->vk);
  }
  if (format == VK_FORMAT_UNDEFINED) {
    why = "no Vulkan format";
    return false;
  }
  TexLayout layout = compute_texture_layout(t->info);
  // Partial uploads depend on knowing which texels each guest byte belongs to, so a texture
  // without a valid block-linear layout, or with fewer laid-out levels than the image, is turned
  // down.
  if (!layout.valid || !layout.block_linear || layout.layout.levels.size() < s.levels) {
    why = "no block-linear layout";
    return false;
  }

  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // Binding alone would require all memory before use; the residency flag is what allows an image
  // to be used while parts of it have none.
  ci.flags = VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
  if (tex::is_mutable_format(format)) ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  if (s.type == VK_IMAGE_TYPE_3D) ci.flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
  if (s.cube) ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {s.width, s.height, 1};
  ci.mipLevels = s.levels;
  ci.arrayLayers = s.layers;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  if (const VkResult r = sd.create_image(ci, &image); r != VK_SUCCESS) {
    why = strf("vkCreateImage %d", static_cast<int>(r));
    return false;
  }

  const VkMemoryRequirements req = sd.memory_requirements(image);
  const std::vector<VkSparseImageMemoryRequirements> sparse = sd.sparse_requirements(image);
  // Points into the vector above, so that vector has to stay alive and unchanged while this is
  // used.
  const VkSparseImageMemoryRequirements* colour = nullptr;
  for (const VkSparseImageMemoryRequirements& r : sparse)
    if (r.formatProperties.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) colour = &r;
  const VkPhysicalDeviceMemoryProperties props = sd.memory_properties();
  uint32_t type = ~0u;
  // The first device-local type the image accepts is taken; ~0u remains if there is none.
  for (uint32_t i = 0; i < props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
    if ((req.memoryTypeBits >> i & 1u) && (props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
      type = i;
      break;
    }
  }
  const char* refusal = !colour ? "no colour sparse requirements"
                        : type == ~0u ? "no device-local memory type"
                        : (colour->formatProperties.flags & VK_SPARSE_IMAGE_FORMAT_NONSTANDARD_BLOCK_SIZE_BIT)
                            ? "non-standard sparse block size"
                            : nullptr;
  if (refusal) {
    // Nothing else owns the image yet, so it has to be destroyed before returning.
    sd.destroy_image(image);
    why = refusal;
    return false;
  }

  // Owned by g from the moment g->sparse is set below; sparse_destroy deletes it.
  auto* st = new SparseState;
  st->device = &sd;
  // For a sparse-residency image Vulkan reports the size of one sparse block as the alignment.
  st->block_size = std::max<uint64_t>(req.alignment, 1);
  st->chunk_size = std::max<uint64_t>(st->block_size, 64 * kMiB);
  st->memory_type = type;
  st->granularity = colour->formatProperties.imageGranularity;
  // The driver may put the start of the tail at or beyond the last level. After the min, a value
  // equal to the level count means there is no tail to bind.
  st->first_tail_level = std::min(s.levels, colour->imageMipTailFirstLod);
  st->tail_size = colour->imageMipTailSize;
  st->tail_offset = colour->imageMipTailOffset;
  st->tail_stride = colour->imageMipTailStride;
  st->single_tail = (colour->formatProperties.flags & VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT) != 0;
  st->layout = std::move(layout);

  g->image = {};
  g->image.image = image;
  g->image.format = format;
  g->image.extent = {s.width, s.height, 1};
  g->image.levels = s.levels;
  g->image.layers = s.layers;
  g->format = format;
  g->image_type = VK_IMAGE_TYPE_2D;
  g->width = s.width;
  g->height = s.height;
  g->depth = 1;
  g->levels = s.levels;
  g->layers = s.layers;
  g->samples = VK_SAMPLE_COUNT_1_BIT;
  g->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  g->usage = ci.usage;
  g->create_flags = ci.flags;
  g->astc_as_bc7 = astc_as_bc7;
  g->mutable_format = tex::is_mutable_format(format);
  g->sparse = st;
  tex::fresh_gens(*g);

  bool ok = true;
  // Levels in the tail are packed together and cannot be bound by block, so they get opaque binds
  // by byte offset: one for the image when the tail is single, otherwise one for each layer,
  // tail_stride apart.
  if (st->first_tail_level < s.levels && st->tail_size != 0) {
    const uint32_t tails = st->single_tail ? 1 : s.layers;
    for (uint32_t layer = 0; layer < tails && ok; ++layer) {
      VkSparseMemoryBind b{};
      // Rounded up so that the memory taken after it still starts on a block boundary.
      ok = take_memory(*st, round_up(st->tail_size, st->block_size), &b.memory, &b.memoryOffset);
      if (!ok) break;
      b.resourceOffset = st->tail_offset + layer * st->tail_stride;
      b.size = st->tail_size;
      st->pending_opaque.push_back(b);
    }
  }
  // Levels without tile mapping get all their memory now, because sparse_update copies into them
  // without binding anything.
  for (uint32_t level = 0; level < st->first_tail_level && ok; ++level) {
    if (sparse_level_tile_mapped(st->layout, level, st->first_tail_level)) continue;
    const VkExtent3D e = level_extent_of(*g, level);
    for (uint32_t layer = 0; layer < s.layers && ok; ++layer) ok = sparse_bind_rect(*g, layer, level, 0, 0, e.width, e.height);
  }
  if (ok) ok = sparse_flush_binds(*g);

  std::string levels_text;
  for (uint32_t i = 0; i < st->layout.layout.levels.size(); ++i) {
    const tegra::LevelLayout& v = st->layout.layout.levels[i];
    levels_text += strf(" L%u@%llx+%llx gob%u %ux%u", i, static_cast<unsigned long long>(v.tiled_offset),
                        static_cast<unsigned long long>(v.tiled_size), v.gob_height, v.blocks_x, v.blocks_y);
  }
  logf(LogLevel::info, kTexSparseTag, "texture %u: guest layout: layer stride %llx, storage %llx,%s", t->id,
       static_cast<unsigned long long>(st->layout.layout.layer_stride),
       static_cast<unsigned long long>(t->storage_size), levels_text.c_str());
  logf(LogLevel::info, kTexSparseTag,
       "texture %u: %s %ux%u x%u layers, %u levels as a sparse-residency image (block %ux%u, %llu KB; tail from "
       "level %u, %llu KB%s; levels %s: T by guest tile, w whole); %llu MB bound at creation%s",
       t->id, f ? f->name : "?", s.width, s.height, s.layers, s.levels, st->granularity.width,
       st->granularity.height, static_cast<unsigned long long>(st->block_size / 1024), st->first_tail_level,
       static_cast<unsigned long long>(st->tail_size / 1024), st->single_tail ? " single" : " per layer",
       levels_letters(*st, s.levels).c_str(), static_cast<unsigned long long>(st->bytes_bound / kMiB),
       ok ? "" : " (FAILED)");
  if (!ok) {
    why = "binding the always-resident levels failed";
    return false;
  }
  if (gpu::Counters* c = gpu::counters_if()) c->textures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Queues binds for the blocks under a rectangle that have no memory yet. Nothing reaches the GPU
// before sparse_flush_binds, though the keys already count as bound. When memory runs out it
// returns false, and the blocks queued until then stay queued.
bool sparse_bind_rect(TexGpu& g, uint32_t layer, uint32_t level, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height) {
  SparseState* st = state_of(g);
  if (!st) return false;
  if (width == 0 || height == 0) return true;
  const uint32_t gw = std::max(st->granularity.width, 1u), gh = std::max(st->granularity.height, 1u);
  const VkExtent3D e = level_extent_of(g, level);
  // The rectangle grows to whole blocks. With blocks of 256 by 256, a tile at (128, 512) of 128 by
  // 512 texels covers column 0 and rows 2 and 3.
  for (uint32_t row = y / gh; row <= (y + height - 1) / gh; ++row) {
    for (uint32_t col = x / gw; col <= (x + width - 1) / gw; ++col) {
      const uint64_t key = sparse_tile_key(layer, level, row, col);
      // Binding a block a second time would replace its memory and lose its texels. Blocks that
      // start beyond the level do not exist.
      if (st->bound.count(key) || col * gw >= e.width || row * gh >= e.height) continue;
      VkSparseImageMemoryBind b{};
      if (!take_memory(*st, st->block_size, &b.memory, &b.memoryOffset)) return false;
      b.subresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer};
      b.offset = {static_cast<int32_t>(col * gw), static_cast<int32_t>(row * gh), 0};
      // Vulkan wants whole blocks except where the extent reaches the level's edge. A clipped
      // block still uses block_size bytes.
      b.extent = {std::min(gw, e.width - col * gw), std::min(gh, e.height - row * gh), 1};
      st->pending_image.push_back(b);
      st->bound.insert(key);
      // A failed flush uses these keys to undo the marks, and sparse_update uses them to find the
      // blocks it has newly bound.
      st->pending_keys.push_back(key);
    }
  }
  return true;
}

// Sends all queued binds in one go and waits for them on the CPU, so work submitted after a true
// return finds the memory in place. With nothing queued it is cheap and answers true. The wait is
// the reason callers gather binds first instead of flushing for each tile.
bool sparse_flush_binds(TexGpu& g) {
  SparseState* st = state_of(g);
  if (!st) return false;
  if (st->pending_image.empty() && st->pending_opaque.empty()) return true;
  SparseDevice& sd = *st->device;
  VkFence fence = VK_NULL_HANDLE;
  if (sd.create_fence(&fence) != VK_SUCCESS) return false;
  // Recorded work is submitted from the render thread only, then submissions are drained before
  // the bind uses a queue, since Vulkan forbids using one queue from two threads at once.
  if (gpu::on_render_thread()) gpu::submit_recorded();
  gpu::submit_drain();
  VkResult r = sd.bind(g.image.image, st->pending_opaque, st->pending_image, fence);
  if (r == VK_SUCCESS) r = sd.wait(fence);
  // Destroyed on both outcomes, before the result is looked at.
  sd.destroy_fence(fence);
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kTexSparseTag, "vkQueueBindSparse failed (%d)", static_cast<int>(r));
    // Those tiles have no memory: the next call that needs them binds them,
    // with the memory the dropped binds took.
    for (uint64_t key : st->pending_keys) st->bound.erase(key);
    for (const VkSparseImageMemoryBind& b : st->pending_image) give_back(*st, b.memory, b.memoryOffset, st->block_size);
    // The same rounding as when the tail's memory was taken, so that take_memory can match the
    // size again.
    for (const VkSparseMemoryBind& b : st->pending_opaque)
      give_back(*st, b.memory, b.memoryOffset, round_up(b.size, st->block_size));
    st->pending_image.clear();
    st->pending_opaque.clear();
    st->pending_keys.clear();
    return false;
  }
  st->pending_image.clear();
  st->pending_opaque.clear();
  st->pending_keys.clear();
  return true;
}

// Long, and kept whole: its numbered steps run in order against one
// call's budget and hand each other the tile and page lists they build.
void sparse_update(gpu::Texture* t, TexGpu& g, gpu::Frame& frame) {
  LogLines& lines = render_state().lines;
  SparseState* st = state_of(g);
  if (!st || !t) return;
  const int64_t tiles_per_frame = setting_once(g_tiles_per_frame, keys::kNvnSparseTilesPerFrame);
  const uint64_t upload_bytes = static_cast<uint64_t>(setting_once(g_upload_mb, keys::kNvnSparseUploadMb)) * kMiB;
  const int64_t filler_min = setting_once(g_filler_min, keys::kNvnSparseFillerMin);
  // No floor: a negative quality asks for the encoder's own default.
  const int quality = static_cast<int>(
      setting_once(g_bc7_quality, keys::kNvnSparseBc7Quality));

  // 1. Take the pending ranges.
  std::vector<uint64_t> taken;
  bool whole = false;
  {
    // The list is swapped out under the lock, which keeps the hold short; ranges written during
    // the upload gather in the emptied list for the next call.
    std::lock_guard hold(t->pipe_mutex);
    taken.swap(t->pipe_list);
    if (t->pipe_fresh) {
      t->pipe_fresh = 0;
      whole = true;
    }
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (whole) {
    ranges.emplace_back(0, t->storage_size);
  } else {
    // The list is flat, begin and end in turn, and an unpaired last entry is ignored.
    for (size_t i = 0; i + 1 < taken.size(); i += 2) ranges.emplace_back(taken[i], taken[i + 1]);
  }
  // 2. Nothing, or the GPU's content stands.
  if (ranges.empty() || g.gpu_written) return;

  // 3. Which tiles and whole levels the ranges touch.
  const TexLayout& l = st->layout;
  const uint64_t stride = l.layout.layer_stride;
  const uint32_t levels = std::min<uint32_t>(g.levels, static_cast<uint32_t>(l.layout.levels.size()));
  std::sort(ranges.begin(), ranges.end());
  std::set<uint64_t> tiles;
  std::set<std::pair<uint32_t, uint32_t>> whole_levels;
  collect(g, *st, t->storage_size, ranges, tiles, whole_levels);

  // 4. The host pages behind the tiles, and how often each is used.
  std::vector<uint8_t*> ptrs;
  // Entry i is the host address behind storage bytes from i times 64 KiB, or null where nothing is
  // mapped.
  texture_virtual_tile_ptrs(t, ptrs);
  std::unordered_map<const uint8_t*, uint32_t> shares;
  for (const uint8_t* p : ptrs)
    if (p) ++shares[p];

  // 5. Tiles, within the call's budget.
  Staging staging{frame};
  std::vector<Copy> copies;
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  uint64_t converted = 0, unmapped = 0, zero = 0, filler = 0, failed = 0;
  int64_t uploaded = 0;
  static const std::vector<uint8_t> zero_tile(kTile, 0);
  // A tile enters only once its copy is queued. If its bind succeeded but its conversion failed,
  // it stays out, and the sharing pass below tries it once more.
  std::set<uint64_t> done;  // tiles this call copies
  // Tested before a tile is converted, so the last one can carry the byte count past the limit.
  // Sharing tiles and whole levels do not ask.
  auto over_budget = [&] { return uploaded >= tiles_per_frame || converted >= upload_bytes; };
  auto place = [&](uint64_t tile, uint32_t* layer, uint32_t* level, TileRect* rect) {
    *layer = static_cast<uint32_t>(tile / stride);
    // sparse_tile_rect and level_at work with offsets inside a layer, so the layer's start is
    // taken off first.
    const uint64_t inside = tile - uint64_t{*layer} * stride;
    *level = level_at(l, levels, inside);
    const VkExtent3D e = level_extent_of(g, *level);
    *rect = sparse_tile_rect(l, *level, inside, e.width, e.height);
  };
  // A tile's bytes into the image; `bind` false uploads only into memory
  // it already has.
  auto upload_tile = [&](uint64_t tile, const uint8_t* bytes, uint32_t layer, uint32_t level, const TileRect& r,
                         bool bind) {
    if (bind && !sparse_bind_rect(g, layer, level, r.x, r.y, r.width, r.height)) return false;
    // The piece is the unclipped tile, since all 64 KiB are untiled; the clipped rectangle only
    // limits what is copied.
    if (!convert_piece(g, *st, staging, bytes, kTile, r.full_width, r.full_height,
                       l.layout.levels[level].gob_height, level, layer, r.x, r.y, r.width, r.height, quality, 1,
                       converted, copies))
      return false;
    done.insert(tile);
    return true;
  };
  for (const uint64_t tile : tiles) {
    const uint64_t index = tile / kTile;
    // A tile past the end of the pointer list is treated as unmapped.
    const uint8_t* p = index < ptrs.size() ? ptrs[index] : nullptr;
    uint32_t layer = 0, level = 0;
    TileRect rect;
    place(tile, &layer, &level, &rect);
    if (!p) {
      // Unmapped reads as zeros; memory bound before would keep old texels.
      if (rect.inside && rect_touches_bound(*st, layer, level, rect) && !over_budget() &&
          upload_tile(tile, zero_tile.data(), layer, level, rect, false)) {
        ++uploaded;
      } else {
        ++unmapped;
      }
      continue;
    }
    if (!rect.inside) continue;
    // A host page that stands behind at least filler_min tiles of this texture is taken for
    // filler. A negative setting becomes a huge unsigned number here, so nothing counts as filler.
    const bool is_filler = shares[p] >= static_cast<uint64_t>(filler_min);
    // A filler page costs no memory, but where memory was bound before the
    // old content would show through: that is overwritten.
    const bool has_memory = rect_touches_bound(*st, layer, level, rect);
    if (is_filler && !has_memory) {
      ++filler;
      continue;
    }
    // Comes after the filler test, so skipped filler does not wait for budget, and before the zero
    // test, so a postponed tile's bytes are not read. Step 9 puts these ranges back in the list.
    if (over_budget()) {
      kept.emplace_back(tile, tile + kTile);
      continue;
    }
    // The tile lies whole in one mapping: read in place.
    const bool zeros = p[0] == 0 && std::memcmp(p, p + 1, kTile - 1) == 0;
    if (zeros && !has_memory) {
      ++zero;
      continue;
    }
    // Zero or filler tiles that get this far already touch bound memory, so they overwrite that
    // part and take no new blocks. Only real content binds.
    if (upload_tile(tile, p, layer, level, rect, !zeros && !is_filler)) {
      ++uploaded;
    } else {
      ++failed;
    }
  }
  // A sparse block can be larger than a guest tile: where this call bound
  // one, the tiles it did not copy that share the block must not show what
  // the new memory held. They get their own bytes (zeros where unmapped).
  std::set<uint64_t> sharing;
  // Must run before the flush, which empties pending_keys. The set joins tiles found through
  // several blocks.
  for (const uint64_t key : st->pending_keys) sharing_tiles(g, *st, key, done, sharing);
  for (const uint64_t tile : sharing) {
    uint32_t layer = 0, level = 0;
    TileRect rect;
    place(tile, &layer, &level, &rect);
    if (!rect.inside) continue;
    const uint64_t index = tile / kTile;
    const uint8_t* p = index < ptrs.size() && ptrs[index] ? ptrs[index] : zero_tile.data();
    // The budget is not asked here, because a skipped tile would show stale memory. A tile held
    // back in kept can be among these; it is then uploaded now and once more by the next call.
    if (upload_tile(tile, p, layer, level, rect, false)) {
      ++uploaded;
    } else {
      ++failed;
    }
  }

  // 6. Whole levels, bound at creation, without limits.
  for (const auto& [layer, level] : whole_levels) {
    const tegra::LevelLayout& v = l.layout.levels[level];
    // Gathered into one buffer because, unlike a tile, a whole level need not lie in a single host
    // mapping.
    std::vector<uint8_t> bytes(v.tiled_size, 0);
    texture_read_virtual(t, uint64_t{layer} * stride + v.tiled_offset, v.tiled_size, bytes.data());
    const VkExtent3D e = level_extent_of(g, level);
    // The piece has the level's padded size in whole blocks; the real extent keeps the padding out
    // of the image.
    if (!convert_piece(g, *st, staging, bytes.data(), bytes.size(), l.desc.block_width * v.blocks_x,
                       l.desc.block_height * v.blocks_y, v.gob_height, level, layer, 0, 0, e.width, e.height,
                       quality, 0, converted, copies))
      ++failed;
  }

  // 7. The binds first; without them the copies would land nowhere.
  if (!sparse_flush_binds(g)) {
    // Nothing of this call reached the image: every range goes back.
    {
      std::lock_guard hold(t->pipe_mutex);
      // A fresh texture needs only its flag back: the next call then covers the full storage,
      // which includes the taken ranges. Otherwise they are appended, because writers may have
      // added more since the swap.
      if (whole) {
        t->pipe_fresh = 1;
      } else {
        t->pipe_list.insert(t->pipe_list.end(), taken.begin(), taken.end());
      }
    }
    // Raised after the ranges are back, so whoever sees the flag finds them in the list.
    t->cpu_written.store(1, std::memory_order_release);
    logf(LogLevel::error, kTexSparseTag, "texture %u: sparse upload: the binds failed: the texture stays dirty", t->id);
    return;
  }

  // 8. The copies.
  record_copies(g, frame, copies);

  // 9. The totals, and what waits for the next use.
  st->tiles_uploaded += static_cast<uint64_t>(uploaded);
  g.content_valid = true;
  if (!kept.empty()) {
    {
      // Stored as begin and end pairs, the form step 1 reads. They are added to whatever was
      // written during this call.
      std::lock_guard hold(t->pipe_mutex);
      for (const auto& [a, b] : kept) {
        t->pipe_list.push_back(a);
        t->pipe_list.push_back(b);
      }
    }
    t->cpu_written.store(1, std::memory_order_release);
  }

  // 10. The log.
  ++lines.sparse_updates;
  // The first 40 updates, any with a failure, and after that each fiftieth.
  if (lines.sparse_updates <= 40 || failed != 0 || lines.sparse_updates % 50 == 0) {
    logf(LogLevel::info, kTexSparseTag,
         "texture %u: sparse upload: %lld tiles (%llu total), %zu whole levels, %llu unmapped, %llu zero and %llu "
         "filler skipped, %llu failed, %zu left; %llu MB bound",
         t->id, static_cast<long long>(uploaded), static_cast<unsigned long long>(st->tiles_uploaded),
         whole_levels.size(), static_cast<unsigned long long>(unmapped), static_cast<unsigned long long>(zero),
         static_cast<unsigned long long>(filler), static_cast<unsigned long long>(failed), kept.size(),
         static_cast<unsigned long long>(st->bytes_bound / kMiB));
  }
}

// Gives memory to the mapped tiles of a level before a copy writes to it, since texels written to
// unbound blocks are lost. It uploads nothing. Tail levels and those without tile mapping return
// early because they were bound at creation.
void tex_sparse_before_copy(gpu::Texture* t, uint32_t layer, uint32_t level) {
  LogLines& lines = render_state().lines;
  TexGpu* g = tex::live_gpu(t);
  SparseState* st = g ? state_of(*g) : nullptr;
  if (!st || layer >= g->layers || level >= g->levels || level >= st->first_tail_level ||
      !sparse_level_tile_mapped(st->layout, level, st->first_tail_level))
    return;
  const TexLayout& l = st->layout;
  const tegra::LevelLayout& v = l.layout.levels[level];
  std::vector<uint8_t*> ptrs;
  texture_virtual_tile_ptrs(t, ptrs);
  const VkExtent3D e = level_extent_of(*g, level);
  // The level's first tile, counted from the start of storage, to match the pointer list. The
  // division is exact for a tile-mapped level: layer 1 at a stride of 0x200000 with a level offset
  // of 0 gives 32.
  const uint64_t first = (uint64_t{layer} * l.layout.layer_stride + v.tiled_offset) / kTile;
  const uint64_t count = v.tiled_size / kTile;
  uint32_t mapped = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t index = first + i;
    // Tiles the guest has not mapped get no memory, so what the copy writes there is dropped
    // unless a mapped neighbour shares the block.
    if (index >= ptrs.size() || !ptrs[index]) continue;
    const TileRect r = sparse_tile_rect(l, level, v.tiled_offset + i * kTile, e.width, e.height);
    if (!r.inside) continue;
    sparse_bind_rect(*g, layer, level, r.x, r.y, r.width, r.height);
    ++mapped;
  }
  // One flush for all tiles, because each flush waits for the GPU.
  sparse_flush_binds(*g);
  if (lines.sparse_copy < 12) {
    ++lines.sparse_copy;
    logf(LogLevel::info, kTexSparseTag,
         "texture %u: copy into layer %u level %u: %u mapped tiles of %llu bound (%zu tile pointers); %llu MB bound",
         t->id, layer, level, mapped, static_cast<unsigned long long>(count), ptrs.size(),
         static_cast<unsigned long long>(st->bytes_bound / kMiB));
  }
}

// The image goes before the memory bound to it, and the GPU must have finished with both. Without
// a device only the state is freed and the handles are dropped. Clearing g.sparse makes a second
// call do nothing.
void sparse_destroy(TexGpu& g) {
  SparseState* st = state_of(g);
  if (!st) return;
  if (gpu::installed()) {
    if (g.image.image) st->device->destroy_image(g.image.image);
    for (VkDeviceMemory m : st->chunks) st->device->free(m);
  }
  delete st;
  g.sparse = nullptr;
  g.image = {};
}

namespace detail {
void set_sparse_device(SparseDevice* device) { g_device = device; }
void reset_sparse_for_tests() {
  LogLines& lines = render_state().lines;
  // Marks the settings as unread, so the next update fetches them again.
  g_tiles_per_frame = g_upload_mb = g_filler_min = g_bc7_quality = -1;
  lines.sparse_updates = 0;
  lines.sparse_copy = 0;
}
const SparseState* sparse_state(const TexGpu& g) { return state_of(g); }
}  // namespace detail

}  // namespace zolt::nvn::texture
