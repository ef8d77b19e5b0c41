// Texture builders, texture views and textures. Builders and views live in
// the game's memory in the console's encodings; a texture is a back-end
// object (kind 5) whose layout the texture pipeline computes. CPU texel
// copies into a block-linear level untile and retile the whole level.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/gauge.h"
#include "core/log.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/device_objects.h"
#include "nvn/front/families.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/front/nvn_types.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/front/thunk.h"
#include "nvn/gpu/format_table.h"
#include "nvn/texture/tegra.h"
#include "win/platform.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

// Read directly through the game's pointer, so the order and width of the six fields are part of
// the interface. Positions and sizes are in texels of the chosen level. `z` and `depth` count for
// target 2 only; for other targets the copy takes one slice, and the layer comes from the view.
struct NVNcopyRegion {
  int32_t x, y, z, width, height, depth;
};

namespace zolt::nvn::front {
namespace {

using gpu::MemoryPool;
using texture::TexLayout;
using gpu::Texture;
namespace tb = texture_builder;
namespace tv = texture_view;

constexpr const char* kApiTextureTag = "nvn";

// Number of blocks that hold a texture. nvnTextureInitialize adds to it only when the block had
// none and nvnTextureFinalize subtracts, so initializing a block again leaves the count level.
GaugeCounter g_textures("nvn.textures");
// Goes up with each successful nvnTextureInitialize and is not lowered by finalizing.
GaugeCounter g_textures_created("nvn.textures_created");
// Numbers the textures whose builder names no live device. It starts at 1 because
// nvnTextureGetDebugID answers 0 for a block without a texture.
std::atomic<uint32_t> g_texture_id{1};

// Reads a field of type T at a byte offset, with no demand on alignment. A null object yields a
// zero T, which is why most getters built on it have no null test of their own. The caller names T
// and so picks the width.
template <class T, class B>
T rd(const B* b, size_t offset) {
  T v{};
  if (b) std::memcpy(&v, b->bytes + offset, sizeof v);
  return v;
}
// The type of `v` decides how many bytes are written. That is why literals are written as
// wr<int32_t> and pointers are first cast to uint64_t; a value of another width would leave part
// of the field stale or overwrite its neighbour.
template <class T, class B>
void wr(B* b, size_t offset, T v) {
  if (b) std::memcpy(b->bytes + offset, &v, sizeof v);
}
// Both arguments must agree on T, so values read from narrow fields are widened to int32_t at the
// call.
template <class T>
void out(T* p, T v) {
  if (p) *p = v;
}

// Counts the blocks that cover `a` texels: 10 texels in blocks of 4 give 13 / 4 = 3. `b` must not
// be 0.
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// --- builder ---------------------------------------------------------------

void nvnTextureBuilderSetDefaults(NVNtextureBuilder* b) {
  if (!b) return;
  // The clear has to come first, because the writes after it set the few defaults that are not
  // zero. Width, height, depth, format and samples stay 0 until the game sets them.
  std::memset(b->bytes, 0, sizeof b->bytes);
  wr<int32_t>(b, tb::kTarget, 1);
  wr<int32_t>(b, tb::kLevels, 1);
  // The swizzle is four consecutive int32_t fields in the order r, g, b, a, which get 2, 3, 4 and
  // 5.
  for (int i = 0; i < 4; ++i) wr<int32_t>(b, tb::kSwizzle + 4 * i, 2 + i);
}
// Just stores the pointer as a 64-bit number. Whether it names a live device is looked up in
// nvnTextureInitialize.
void nvnTextureBuilderSetDevice(NVNtextureBuilder* b, NVNdevice* d) { wr(b, tb::kDevice, reinterpret_cast<uint64_t>(d)); }
void nvnTextureBuilderSetFlags(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kFlags, v); }
void nvnTextureBuilderSetTarget(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kTarget, v); }
void nvnTextureBuilderSetWidth(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kWidth, v); }
void nvnTextureBuilderSetHeight(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kHeight, v); }
void nvnTextureBuilderSetDepth(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kDepth, v); }
void nvnTextureBuilderSetLevels(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kLevels, v); }
void nvnTextureBuilderSetFormat(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kFormat, v); }
void nvnTextureBuilderSetSamples(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kSamples, v); }
void nvnTextureBuilderSetDepthStencilMode(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kDepthStencil, v); }
void nvnTextureBuilderSetGLTextureName(NVNtextureBuilder* b, int32_t v) { wr(b, tb::kGlName, v); }
// Sets the unused dimensions to 1, so sizes left from an earlier 2D or 3D setup do not survive.
void nvnTextureBuilderSetSize1D(NVNtextureBuilder* b, int32_t w) {
  wr(b, tb::kWidth, w);
  wr<int32_t>(b, tb::kHeight, 1);
  wr<int32_t>(b, tb::kDepth, 1);
}
void nvnTextureBuilderSetSize2D(NVNtextureBuilder* b, int32_t w, int32_t h) {
  wr(b, tb::kWidth, w);
  wr(b, tb::kHeight, h);
  wr<int32_t>(b, tb::kDepth, 1);
}
void nvnTextureBuilderSetSize3D(NVNtextureBuilder* b, int32_t w, int32_t h, int32_t d) {
  wr(b, tb::kWidth, w);
  wr(b, tb::kHeight, h);
  wr(b, tb::kDepth, d);
}
// Each selector keeps a full int32_t here, unlike the view's swizzle, which packs the four into 3
// bits apiece.
void nvnTextureBuilderSetSwizzle(NVNtextureBuilder* b, int32_t r, int32_t g, int32_t bl, int32_t a) {
  wr(b, tb::kSwizzle, r);
  wr(b, tb::kSwizzle + 4, g);
  wr(b, tb::kSwizzle + 8, bl);
  wr(b, tb::kSwizzle + 12, a);
}
// Records the pool and the offset without testing either; nvnTextureInitialize finds the pool and
// does the bounds test.
void nvnTextureBuilderSetStorage(NVNtextureBuilder* b, NVNmemoryPool* pool, int64_t offset) {
  wr(b, tb::kPool, reinterpret_cast<uint64_t>(pool));
  wr(b, tb::kOffset, offset);
}
void nvnTextureBuilderSetPackagedTextureData(NVNtextureBuilder* b, const void* data) {
  wr(b, tb::kPackagedData, reinterpret_cast<uint64_t>(data));
}
void nvnTextureBuilderSetPackagedTextureLayout(NVNtextureBuilder* b, const void* layout) {
  // A null layout changes nothing, so one set earlier stays present.
  if (!b || !layout) return;
  std::memcpy(b->bytes + tb::kPackagedLayout, layout, 8);
  // Marks the eight bytes as valid. The getter relies on this flag and not on the bytes, so a
  // layout of all zeros still counts as present.
  wr<int32_t>(b, tb::kPackagedPresent, 1);
}
void nvnTextureBuilderSetStride(NVNtextureBuilder* b, int64_t stride) { wr(b, tb::kStride, stride); }

NVNdevice* nvnTextureBuilderGetDevice(const NVNtextureBuilder* b) {
  return reinterpret_cast<NVNdevice*>(rd<uint64_t>(b, tb::kDevice));
}
int32_t nvnTextureBuilderGetFlags(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kFlags); }
int32_t nvnTextureBuilderGetTarget(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kTarget); }
int32_t nvnTextureBuilderGetWidth(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kWidth); }
int32_t nvnTextureBuilderGetHeight(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kHeight); }
int32_t nvnTextureBuilderGetDepth(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kDepth); }
int32_t nvnTextureBuilderGetLevels(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kLevels); }
int32_t nvnTextureBuilderGetFormat(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kFormat); }
int32_t nvnTextureBuilderGetSamples(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kSamples); }
int32_t nvnTextureBuilderGetDepthStencilMode(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kDepthStencil); }
const void* nvnTextureBuilderGetPackagedTextureData(const NVNtextureBuilder* b) {
  return reinterpret_cast<const void*>(rd<uint64_t>(b, tb::kPackagedData));
}
int64_t nvnTextureBuilderGetStride(const NVNtextureBuilder* b) { return rd<int64_t>(b, tb::kStride); }
int32_t nvnTextureBuilderGetGLTextureName(const NVNtextureBuilder* b) { return rd<int32_t>(b, tb::kGlName); }
NVNmemoryPool* nvnTextureBuilderGetMemoryPool(const NVNtextureBuilder* b) {
  return reinterpret_cast<NVNmemoryPool*>(rd<uint64_t>(b, tb::kPool));
}
int64_t nvnTextureBuilderGetMemoryOffset(const NVNtextureBuilder* b) { return rd<int64_t>(b, tb::kOffset); }
void nvnTextureBuilderGetSwizzle(const NVNtextureBuilder* b, int32_t* r, int32_t* g, int32_t* bl, int32_t* a) {
  out(r, rd<int32_t>(b, tb::kSwizzle));
  out(g, rd<int32_t>(b, tb::kSwizzle + 4));
  out(bl, rd<int32_t>(b, tb::kSwizzle + 8));
  out(a, rd<int32_t>(b, tb::kSwizzle + 12));
}
int32_t nvnTextureBuilderGetPackagedTextureLayout(const NVNtextureBuilder* b, uint32_t* layout) {
  // The answer says whether a layout was set. When it was, the low 12 bits of its first 16 are
  // handed out, so 0x5ABC gives 0xABC; otherwise the output gets 0.
  const bool present = rd<int32_t>(b, tb::kPackagedPresent) != 0;
  out(layout, present ? uint32_t{rd<uint16_t>(b, tb::kPackagedLayout)} & 0xFFFu : 0u);
  return present ? 1 : 0;
}

// The flags are tested before the format: if bit 4 or bit 6 is set the answer is 1 whatever the
// format, so flags 0x40 with format 51 give 1 and not 4. Format 52 has no case between its
// neighbours and takes the default, 2.
int32_t raw_storage_class(uint32_t flags, int32_t format) {
  if (flags & 0x50) return 1;
  switch (format) {
    case 0: return 0;
    case 49:
    case 50: return 3;
    case 51:
    case 53: return 4;
    case 54: return 5;
    default: return 2;
  }
}

// Shares raw_storage_class with nvnTextureGetRawStorageClass, so a builder and the texture made
// from it give the same class.
int32_t nvnTextureBuilderGetRawStorageClass(const NVNtextureBuilder* b) {
  if (!b) return 0;
  return raw_storage_class(rd<uint32_t>(b, tb::kFlags), rd<int32_t>(b, tb::kFormat));
}
int64_t nvnTextureBuilderGetViewOffset(const NVNtextureBuilder*, const NVNtextureView*) { return 0; }

// Runs the same layout computation as nvnTextureInitialize, so the size told to the game is the
// one later tested against the pool. It answers 0 when the settings have no valid layout.
uint64_t nvnTextureBuilderGetStorageSize(const NVNtextureBuilder* b) {
  if (!b) return 0;
  const texture::TexLayout l = texture::compute_texture_layout(decode(b));
  return l.valid ? l.storage_size : 0;
}
uint64_t nvnTextureBuilderGetStorageAlignment(const NVNtextureBuilder* b) {
  if (!b) return 0;
  const texture::TexLayout l = texture::compute_texture_layout(decode(b));
  return l.valid ? l.storage_alignment : 0;
}
int32_t nvnTextureBuilderGetStorageClass(const NVNtextureBuilder*) { return 0; }
int64_t nvnTextureBuilderGetZCullStorageSize(const NVNtextureBuilder*) { return 0; }

// The 16 output bytes: tiled levels, then the tile's width, height, depth.
void sparse_tile_layout(const TextureBuilderInfo* info, int32_t* layout) {
  if (!layout) return;
  // Cleared before the early returns, so a null info or a format without a tile shape answers four
  // zeros.
  std::memset(layout, 0, 16);
  if (!info) return;
  int32_t tile[3];
  if (!texture::sparse_tile_shape(info->target, gpu::format_info(info->format), tile)) return;
  layout[1] = tile[0];
  layout[2] = tile[1];
  layout[3] = tile[2];
  // At least one level is examined, and the upper clamp keeps the shifts in the loop at 30 or
  // less, within the width of an int32_t.
  const int32_t levels = std::min(std::max(info->levels, 1), 31);
  int32_t n = 0;
  // Counts levels until one is smaller than a tile; sizes only shrink from there, so the loop can
  // stop. For 1024x512 with 128x128 tiles, levels 0 to 2 pass (the last is 256x128) and level 3 is
  // 128x64, so the count is 3.
  for (int32_t i = 0; i < levels; ++i) {
    if ((info->width >> i) < tile[0] || (info->height >> i) < tile[1]) break;
    // Depth is compared for target 2 alone, the target whose depth is treated as slices throughout
    // this code.
    if (info->target == 2 && (info->depth >> i) < tile[2]) break;
    ++n;
  }
  layout[0] = n;
}

void nvnTextureBuilderGetSparseTileLayout(const NVNtextureBuilder* b, int32_t* layout) {
  if (!b) {
    // Passing null on still clears the game's output, where a plain return would leave it as it
    // was.
    sparse_tile_layout(nullptr, layout);
    return;
  }
  const TextureBuilderInfo info = decode(b);
  sparse_tile_layout(&info, layout);
}

// --- view --------------------------------------------------------------------

// Every setter clears the swizzle word's top bits and the last byte, and
// marks its field set.
void view_touch(NVNtextureView* v, uint8_t bit) {
  // Runs after the setter has written its field, so the swizzle read here is already the new one;
  // 0x0FFF keeps exactly its four 3-bit selectors. Clearing the rest matters to
  // nvnTextureViewCompare, which compares raw bytes. `v` must not be null.
  const uint16_t swizzle = rd<uint16_t>(v, tv::kSwizzle) & 0x0FFF;
  // The uint16_t variable keeps this write at two bytes; passing the masked int expression
  // directly would write four.
  wr(v, tv::kSwizzle, swizzle);
  v->bytes[tv::kZero] = 0;
  v->bytes[tv::kSetMask] |= bit;
}

// With no bit in the set mask, the copy functions pick level 0 and layer 0.
void nvnTextureViewSetDefaults(NVNtextureView* v) {
  if (v) std::memset(v->bytes, 0, sizeof v->bytes);
}
// Both numbers are cut to 16 bits and read back signed, so 40000 returns as -25536. Nothing is
// rejected here; the functions that use the view test the level against the texture.
void nvnTextureViewSetLevels(NVNtextureView* v, int32_t base, int32_t count) {
  if (!v) return;
  wr(v, tv::kBaseLevel, static_cast<int16_t>(base));
  wr(v, tv::kLevelCount, static_cast<int16_t>(count));
  view_touch(v, tv::kLevels);
}
void nvnTextureViewSetLayers(NVNtextureView* v, int32_t first, int32_t count) {
  if (!v) return;
  wr(v, tv::kFirstLayer, static_cast<int16_t>(first));
  wr(v, tv::kLayerCount, static_cast<int16_t>(count));
  view_touch(v, tv::kLayers);
}
// Stored as an unsigned 16-bit value, unlike the levels and layers, so a large format number does
// not turn negative.
void nvnTextureViewSetFormat(NVNtextureView* v, int32_t format) {
  if (!v) return;
  wr(v, tv::kFormat, static_cast<uint16_t>(format));
  view_touch(v, tv::kFormatBit);
}
void nvnTextureViewSetSwizzle(NVNtextureView* v, int32_t r, int32_t g, int32_t b, int32_t a) {
  if (!v) return;
  // Three bits per selector with r lowest: 2, 3, 4, 5 pack to 0xB1A. The bits from 12 up stay 0.
  const uint16_t s = static_cast<uint16_t>((r & 7) | (g & 7) << 3 | (b & 7) << 6 | (a & 7) << 9);
  wr(v, tv::kSwizzle, s);
  view_touch(v, tv::kSwizzleBit);
}
void nvnTextureViewSetDepthStencilMode(NVNtextureView* v, int32_t mode) {
  if (!v) return;
  v->bytes[tv::kDepthStencil] = static_cast<uint8_t>(mode);
  view_touch(v, tv::kDepthStencilBit);
}
void nvnTextureViewSetTarget(NVNtextureView* v, int32_t target) {
  if (!v) return;
  v->bytes[tv::kTarget] = static_cast<uint8_t>(target);
  view_touch(v, tv::kTargetBit);
}

// The view getters return this, so a caller can tell a field set to 0 from one that was not set. A
// null view answers 0.
int32_t view_bit(const NVNtextureView* v, uint8_t bit) { return v && (v->bytes[tv::kSetMask] & bit) ? 1 : 0; }

// The outputs are written whether or not the levels were set; the return value says if they count.
int32_t nvnTextureViewGetLevels(const NVNtextureView* v, int32_t* base, int32_t* count) {
  out(base, int32_t{rd<int16_t>(v, tv::kBaseLevel)});
  out(count, int32_t{rd<int16_t>(v, tv::kLevelCount)});
  return view_bit(v, tv::kLevels);
}
int32_t nvnTextureViewGetLayers(const NVNtextureView* v, int32_t* first, int32_t* count) {
  out(first, int32_t{rd<int16_t>(v, tv::kFirstLayer)});
  out(count, int32_t{rd<int16_t>(v, tv::kLayerCount)});
  return view_bit(v, tv::kLayers);
}
int32_t nvnTextureViewGetFormat(const NVNtextureView* v, int32_t* format) {
  out(format, int32_t{rd<uint16_t>(v, tv::kFormat)});
  return view_bit(v, tv::kFormatBit);
}
int32_t nvnTextureViewGetSwizzle(const NVNtextureView* v, int32_t* r, int32_t* g, int32_t* b, int32_t* a) {
  const uint16_t s = rd<uint16_t>(v, tv::kSwizzle);
  out(r, int32_t{s & 7});
  out(g, int32_t{(s >> 3) & 7});
  out(b, int32_t{(s >> 6) & 7});
  out(a, int32_t{(s >> 9) & 7});
  return view_bit(v, tv::kSwizzleBit);
}
int32_t nvnTextureViewGetDepthStencilMode(const NVNtextureView* v, int32_t* mode) {
  out(mode, int32_t{rd<uint8_t>(v, tv::kDepthStencil)});
  return view_bit(v, tv::kDepthStencilBit);
}
int32_t nvnTextureViewGetTarget(const NVNtextureView* v, int32_t* target) {
  out(target, int32_t{rd<uint8_t>(v, tv::kTarget)});
  return view_bit(v, tv::kTargetBit);
}
// Compares the raw bytes, the set mask included, so a field explicitly set to 0 differs from an
// unset one. Two null views are equal, and a null one differs from any other.
int32_t nvnTextureViewCompare(const NVNtextureView* a, const NVNtextureView* b) {
  if (!a || !b) return a == b ? 1 : 0;
  return std::memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0 ? 1 : 0;
}

// --- texture -------------------------------------------------------------------

void not_created(const char* reason, const TextureBuilderInfo& info) {
  // One counter for the whole process, so after 16 failures of whatever kind this log line goes
  // quiet. Relaxed order is enough because nothing else depends on the count.
  static std::atomic<uint32_t> said{0};
  if (said.fetch_add(1, std::memory_order_relaxed) >= 16) return;
  logf(LogLevel::warning, kApiTextureTag, "nvnTextureInitialize: %s (target %d, format %d, %dx%dx%d, offset %lld): texture not created",
       reason, info.target, info.format, info.width, info.height, info.depth, static_cast<long long>(info.offset));
}

// Retires a texture whose game object goes or gets a new one.
void retire_texture(Texture* t) {
  // Takes the texture out of both registries before marking it finalized and releasing its GPU
  // side. The game's block is left alone; nvnTextureInitialize binds the new texture to it right
  // afterwards.
  texture::texture_registry_remove(t);
  texture::texture_registry_remove_virtual(t);
  t->finalized.store(1, std::memory_order_release);
  texture::release_texture_gpu(t);
}

// Every test comes before the new texture is made, so a failing call returns 0 and leaves a
// texture already in the block working. On success the order is build, retire the old one, bind,
// register.
int32_t nvnTextureInitialize(NVNtexture* block, const NVNtextureBuilder* builder) {
  if (!block || !builder) return 0;
  const TextureBuilderInfo info = decode(builder);
  const texture::TexLayout layout = texture::compute_texture_layout(info);
  if (!layout.valid) {
    not_created("no layout for this target/format/size", info);
    return 0;
  }
  // The builder holds a raw pointer from the game; this lookup turns it into the back-end pool or
  // null.
  MemoryPool* pool = gpu::live<MemoryPool>(reinterpret_cast<const void*>(info.memory_pool));
  if (!pool) {
    not_created("no pool, or a pool that is not ours", info);
    return 0;
  }
  const int64_t offset = static_cast<int64_t>(info.offset);
  // The size is compared with the pool first, so the subtraction cannot wrap, and offset plus size
  // is never computed. With a pool of 0x10000 and storage of 0x4000, offset 0xC000 is the last one
  // accepted. Virtual pools skip this test.
  if (!pool->is_virtual &&
      (offset < 0 || layout.storage_size > pool->size || static_cast<uint64_t>(offset) > pool->size - layout.storage_size)) {
    // Counts apart from the limit in not_created, so this detailed line has 16 messages of its
    // own.
    static std::atomic<uint32_t> said{0};
    if (said.fetch_add(1, std::memory_order_relaxed) < 16) {
      logf(LogLevel::warning, kApiTextureTag,
           "nvnTextureInitialize: storage 0x%llx at offset 0x%llx, pool size 0x%llx (pool flags 0x%x, texture flags "
           "0x%x, levels %d, samples %d)",
           static_cast<unsigned long long>(layout.storage_size), static_cast<unsigned long long>(info.offset),
           static_cast<unsigned long long>(pool->size), pool->flags, info.flags, info.levels, info.samples);
    }
    not_created("storage does not fit in the pool", info);
    return 0;
  }

  auto* t = new Texture;
  // A full copy of the decoded settings: the builder can be changed or reused afterwards without
  // affecting this texture, and the getters below answer from the copy.
  t->info = info;
  t->format = layout.format;
  t->levels = layout.levels;
  t->layers = layout.layers;
  t->storage_size = layout.storage_size;
  t->block_linear = layout.block_linear ? 1 : 0;
  // Taken from level 0; a pitch-linear texture gets 0.
  t->block_height = layout.block_linear ? layout.layout.levels[0].gob_height : 0;
  t->flag0 = info.flags & 1;
  // Three kinds of pool end up here. With an address and no virtual flag, the texture points
  // straight into the pool's memory; this is the one branch that assigns `storage`, which the
  // texel functions require. A virtual pool is referenced instead, and a pool without an address
  // just has the placement noted.
  if (pool->storage != 0 && !pool->is_virtual) {
    t->storage = reinterpret_cast<uint8_t*>(pool->storage + info.offset);
    gpu::pool_note_placement(pool, info.offset, layout.storage_size, "texture", info.width, info.height, info.format);
  } else if (pool->is_virtual) {
    t->held_pool = gpu::Ref<MemoryPool>::share(pool);
    // A negative offset can reach this line because virtual pools skip the bounds test above; it
    // is taken as 0.
    t->held_offset = offset < 0 ? 0 : static_cast<uint64_t>(offset);
  } else {
    gpu::pool_note_placement(pool, info.offset, layout.storage_size, "texture", info.width, info.height, info.format);
  }
  // Gives 1 when the texture has storage and the pool's flags have bit 1 set and bit 0 clear:
  // flags 2 give 1, flags 3 give 0.
  t->pool_condition = t->storage && (pool->flags & 2) && !(pool->flags & 1) ? 1 : 0;
  // Each device numbers its own textures; one the builder does not name
  // takes the process-wide number.
  if (gpu::Device* device = gpu::live<gpu::Device>(reinterpret_cast<const void*>(info.device)))
    t->id = static_cast<uint32_t>(device->next_texture_id.fetch_add(1, std::memory_order_relaxed));
  else
    t->id = g_texture_id.fetch_add(1, std::memory_order_relaxed);
  g_textures_created.add();

  // A block can be initialized again without being finalized. The old texture is then retired, and
  // the live count stays as it is because one texture replaces another.
  if (Texture* old = gpu::live<Texture>(block)) {
    retire_texture(old);
  } else {
    g_textures.add();
  }
  // Binding waits until the fields are filled in, since from here on a lookup of the block can
  // return this texture.
  gpu::bind_guest(block, t);
  texture::texture_registry_add(t);
  texture::texture_registry_add_virtual(t);
  texture::tev(t, "init", info.offset, layout.storage_size);
  texture::tx_mark("tx.init", t);
  // Both counters go up after the texture is bound and registered, and only a successful call gets
  // here.
  gpu::g_tex_scan_epoch.fetch_add(1, std::memory_order_relaxed);
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// Does nothing for a block that has no live texture. The block is unbound last, after the final
// use of `t`, because the texture was reached through that binding.
void nvnTextureFinalize(NVNtexture* block) {
  Texture* t = gpu::live<Texture>(block);
  if (!t) return;
  texture::tev(t, "finalize", 0, 0);
  t->finalized.store(1, std::memory_order_release);
  texture::release_texture_gpu(t);
  texture::texture_registry_remove(t);
  texture::texture_registry_remove_virtual(t);
  g_textures.sub();
  gpu::unbind_guest(block);
}

void nvnTextureSetDebugLabel(NVNtexture*, const char*) {}

// Points into the live texture and is not a copy, so it must not be kept past a finalize or a new
// initialize of the block. Null means the block has no live texture, which the getters turn into
// 0.
const TextureBuilderInfo* info_of(const NVNtexture* block) {
  const Texture* t = gpu::live<Texture>(block);
  return t ? &t->info : nullptr;
}

int32_t nvnTextureGetFlags(const NVNtexture* b) { return info_of(b) ? static_cast<int32_t>(info_of(b)->flags) : 0; }
int32_t nvnTextureGetTarget(const NVNtexture* b) { return info_of(b) ? info_of(b)->target : 0; }
int32_t nvnTextureGetWidth(const NVNtexture* b) { return info_of(b) ? info_of(b)->width : 0; }
int32_t nvnTextureGetHeight(const NVNtexture* b) { return info_of(b) ? info_of(b)->height : 0; }
int32_t nvnTextureGetDepth(const NVNtexture* b) { return info_of(b) ? info_of(b)->depth : 0; }
int32_t nvnTextureGetFormat(const NVNtexture* b) { return info_of(b) ? info_of(b)->format : 0; }
int32_t nvnTextureGetSamples(const NVNtexture* b) { return info_of(b) ? info_of(b)->samples : 0; }
int32_t nvnTextureGetDepthStencilMode(const NVNtexture* b) { return info_of(b) ? info_of(b)->depth_stencil_mode : 0; }
// Answers the level count of the computed layout, not the count the builder asked for, which is in
// `info.levels`.
int32_t nvnTextureGetLevels(const NVNtexture* b) {
  const Texture* t = gpu::live<Texture>(b);
  return t ? static_cast<int32_t>(t->levels) : 0;
}
void nvnTextureGetSwizzle(const NVNtexture* b, int32_t* r, int32_t* g, int32_t* bl, int32_t* a) {
  const TextureBuilderInfo* i = info_of(b);
  out(r, i ? i->swizzle[0] : 0);
  out(g, i ? i->swizzle[1] : 0);
  out(bl, i ? i->swizzle[2] : 0);
  out(a, i ? i->swizzle[3] : 0);
}
int64_t nvnTextureGetStride(const NVNtexture* b) { return info_of(b) ? static_cast<int64_t>(info_of(b)->stride) : 0; }
NVNmemoryPool* nvnTextureGetMemoryPool(const NVNtexture* b) {
  return info_of(b) ? reinterpret_cast<NVNmemoryPool*>(info_of(b)->memory_pool) : nullptr;
}
int64_t nvnTextureGetMemoryOffset(const NVNtexture* b) {
  return info_of(b) ? static_cast<int64_t>(info_of(b)->offset) : 0;
}
// Answers the low 32 bits of the size, whereas nvnTextureBuilderGetStorageSize returns all 64.
int32_t nvnTextureGetStorageSize(const NVNtexture* b) {
  const Texture* t = gpu::live<Texture>(b);
  return t ? static_cast<int32_t>(static_cast<uint32_t>(t->storage_size)) : 0;
}
uint64_t nvnTextureGetDebugID(const NVNtexture* b) {
  const Texture* t = gpu::live<Texture>(b);
  return t ? t->id : 0;
}
// Looks the pool up again on each call instead of keeping an address, so the answer is 0 once the
// pool is no longer live.
uint64_t nvnTextureGetTextureAddress(const NVNtexture* b) {
  const TextureBuilderInfo* i = info_of(b);
  if (!i) return 0;
  const MemoryPool* p = gpu::live<MemoryPool>(reinterpret_cast<const void*>(i->memory_pool));
  return p ? p->gpu_address + i->offset : 0;
}
int32_t nvnTextureGetRawStorageClass(const NVNtexture* b) {
  const TextureBuilderInfo* i = info_of(b);
  return i ? raw_storage_class(i->flags, i->format) : 0;
}
int32_t nvnTextureGetStorageClass(const NVNtexture*) { return 0; }
int64_t nvnTextureGetZCullStorageSize(const NVNtexture*) { return 0; }
void nvnTextureGetSparseTileLayout(const NVNtexture* b, int32_t* layout) { sparse_tile_layout(info_of(b), layout); }

// The level and layer a view selects; 0 and 0 without one.
void view_level_layer(const NVNtextureView* view, int32_t* level, int32_t* layer) {
  // Numbers in a view count only if their set bit is on; otherwise 0 is used whatever the field
  // holds. The level and layer counts of the view play no part. The results are not range-tested,
  // so callers do that.
  const TextureViewInfo v = view ? decode(view) : identity_view();
  *level = v.levels_set ? v.base_level : 0;
  *layer = v.layers_set ? v.first_layer : 0;
}

// The height and depth the layout gives a target: 1D kinds have one row,
// and only volumes have slices.
uint32_t used_height(const TextureBuilderInfo& i) {
  // For targets 0, 3 and 10 the stored height is ignored, so target 3 with height 8 has one row.
  // Other targets use at least 1, which keeps a height of 0 from producing an empty layout.
  return (i.target == 0 || i.target == 3 || i.target == 10) ? 1u : static_cast<uint32_t>(std::max(i.height, 1));
}

int64_t nvnTextureGetViewOffset(const NVNtexture* b, const NVNtextureView* view) {
  const Texture* t = gpu::live<Texture>(b);
  if (!t) return 0;
  const texture::TexLayout l = texture::compute_texture_layout(t->info);
  if (!l.valid) return 0;
  int32_t level = 0, layer = 0;
  view_level_layer(view, &level, &layer);
  // The sign is tested before the unsigned comparison. A level or layer outside the layout answers
  // 0, which is also the offset of the first level of layer 0.
  if (level < 0 || static_cast<uint32_t>(level) >= l.levels || layer < 0 || static_cast<uint32_t>(layer) >= l.layers) {
    return 0;
  }
  if (l.block_linear) {
    // Each layer holds a full chain of levels, so the layer picks the stride and the level the
    // place inside it: stride 0x8000, layer 2 and level offset 0x6000 give 0x16000.
    return static_cast<int64_t>(l.layout.levels[level].tiled_offset + layer * l.layout.layer_stride);
  }
  const uint64_t slices = t->info.target == 2 ? static_cast<uint64_t>(std::max(t->info.depth, 1)) : 1;
  // The size of a layer is counted in rows of blocks, not texels: a height of 10 with 4-high
  // blocks gives 3 rows of `pitch` bytes per slice.
  return static_cast<int64_t>(layer * l.pitch * ceil_div(used_height(t->info), l.format->block_h) * slices);
}

// A texel copy's resolved target.
struct TexelTarget {
  // A plain pointer that owns nothing; resolve fills it in last, once its tests have passed.
  Texture* texture = nullptr;
  // Computed afresh from the texture's settings for each copy, since the texture itself keeps only
  // a few of the layout's numbers.
  texture::TexLayout layout;
  int32_t level = 0, layer = 0;
};

// Finds the texture, layout, level and layer for a copy. It returns false for a block without a
// texture, a texture without CPU-visible storage, an invalid layout or a view outside it; the
// caller must then not use `out`.
bool resolve(const NVNtexture* block, const NVNtextureView* view, TexelTarget* out) {
  Texture* t = gpu::live<Texture>(block);
  if (!t || !t->storage) return false;
  out->layout = texture::compute_texture_layout(t->info);
  if (!out->layout.valid) return false;
  view_level_layer(view, &out->level, &out->layer);
  if (out->level < 0 || static_cast<uint32_t>(out->level) >= out->layout.levels || out->layer < 0 ||
      static_cast<uint32_t>(out->layer) >= out->layout.layers) {
    return false;
  }
  out->texture = t;
  return true;
}

// Checks the region against the level; the strides default to tight rows.
bool check_region(const TexelTarget& tt, const NVNcopyRegion& r, bool strided, int64_t* row_stride,
                  int64_t* image_stride) {
  const TextureBuilderInfo& i = tt.texture->info;
  const gpu::FormatInfo* f = tt.layout.format;
  // Each level halves the size but never goes below one texel: width 5 at level 3 would be 0 and
  // counts as 1.
  const int64_t w = std::max(i.width >> tt.level, 1);
  const int64_t h = std::max(static_cast<int32_t>(used_height(i)) >> tt.level, 1);
  // The sums are made in 64 bits, so a position and size near the int32_t limit cannot wrap round
  // and pass.
  if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || int64_t{r.x} + r.width > w || int64_t{r.y} + r.height > h) {
    return false;
  }
  // The start must lie on a block boundary, while the size need not. With 4x4 blocks, x = 2 is
  // refused, but x = 4 with width 6 is accepted and copies two blocks.
  if (r.x % f->block_w != 0 || r.y % f->block_h != 0) return false;
  if (i.target == 2) {
    const int64_t d = std::max(i.depth >> tt.level, 1);
    if (r.z < 0 || r.depth < 1 || int64_t{r.z} + r.depth > d) return false;
  }
  // Tight strides count whole blocks: a 6x6 region in 4x4 blocks of 16 bytes has rows of 32 bytes
  // and, with two block rows, images of 64.
  const int64_t row = static_cast<int64_t>(ceil_div(static_cast<uint64_t>(r.width), f->block_w) * f->block_bytes);
  const int64_t image = row * static_cast<int64_t>(ceil_div(static_cast<uint64_t>(r.height), f->block_h));
  // Strides from the caller are kept as given and only refused when negative, because copy_rows
  // multiplies them as unsigned numbers. In the other case the caller's variables are overwritten
  // with the tight values.
  if (strided) return *row_stride >= 0 && *image_stride >= 0;
  *row_stride = row;
  *image_stride = image;
  return true;
}

// Moves the region's rows between the caller's data and `base`, whose rows
// lie `pitch` apart and slices `slice` apart.
template <bool kWrite>
void copy_rows(const TexelTarget& tt, const NVNcopyRegion& r, uint8_t* base, uint64_t pitch, uint64_t slice,
               uint8_t* data, int64_t row_stride, int64_t image_stride) {
  // kWrite picks the direction at compile time: true copies from `data` into the texture, false
  // the other way. Nothing is range-tested here; check_region must have accepted the region first.
  const gpu::FormatInfo* f = tt.layout.format;
  const bool volume = tt.texture->info.target == 2;
  const int32_t slices = volume ? r.depth : 1;
  const int32_t z = volume ? r.z : 0;
  const uint64_t bytes = ceil_div(static_cast<uint64_t>(r.width), f->block_w) * f->block_bytes;
  const uint64_t rows = ceil_div(static_cast<uint64_t>(r.height), f->block_h);
  // Byte offset of the first block in a row: x = 8 with 4-wide blocks of 16 bytes gives 2 * 16 =
  // 32. The division is exact because check_region refuses an unaligned start.
  const uint64_t x0 = static_cast<uint64_t>(r.x / f->block_w) * f->block_bytes;
  const uint64_t y0 = static_cast<uint64_t>(r.y / f->block_h);
  for (int32_t s = 0; s < slices; ++s) {
    for (uint64_t row = 0; row < rows; ++row) {
      uint8_t* mem = base + x0 + static_cast<uint64_t>(z + s) * slice + (y0 + row) * pitch;
      // The caller's data begins at the corner of the region, so the position of the region enters
      // only the texture address above.
      uint8_t* d = data + static_cast<uint64_t>(s) * image_stride + row * row_stride;
      if constexpr (kWrite) {
        std::memcpy(mem, d, bytes);
      } else {
        std::memcpy(d, mem, bytes);
      }
    }
  }
}

// The untiled level: the guest layouts pack linear rows tightly (row
// alignment 1), so untiling writes every byte and nothing needs clearing.
// Each game thread keeps its buffer for the next copy, up to a limit, so a
// copy does not fault in fresh pages for every call.
constexpr uint64_t kKeptScratch = 64ull << 20;
// 2 MiB, used both as the alignment and as the rounding unit of the scratch buffer.
constexpr uint64_t kHugePage = 2ull << 20;

// Owns one buffer from the C allocator; the destructor frees it when the thread ends. A copy of
// this struct would free the same buffer twice, so it is used in place.
struct Scratch {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  ~Scratch() { std::free(data); }
  void drop() {
    // The pointer is nulled as it is taken, so the destructor or a second drop() frees nothing
    // twice.
    std::free(std::exchange(data, nullptr));
    size = 0;
  }
};
// One per thread, so it needs no lock, even while threads copy to different textures at once.
thread_local Scratch t_scratch;

// Returns a buffer of at least `bytes`, with whatever an earlier copy left in it. The pointer
// holds until the next scratch_for or release_scratch on this thread.
uint8_t* scratch_for(uint64_t bytes) {
  if (t_scratch.size >= bytes) return t_scratch.data;
  // The old buffer is freed before the larger one is requested, so the two do not exist side by
  // side. If the allocation then fails, the size is already 0 and a later call tries again.
  t_scratch.drop();
  // Large levels sit on huge pages where the host offers them: untiling
  // walks a GOB column down many rows, one page each on small pages.
  const uint64_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  // aligned_alloc wants a size that is a multiple of the alignment, which the rounding above
  // provides: 5 MiB becomes 6 MiB.
  t_scratch.data = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, size));
  if (!t_scratch.data) throw std::bad_alloc();
  if (size >= kHugePage) zwin::advise_huge_pages(t_scratch.data, size);
  t_scratch.size = size;
  return t_scratch.data;
}

// Called after each block-linear copy. A buffer of up to 64 MiB stays for the next one; a larger
// one is returned at once.
void release_scratch() {
  if (t_scratch.size > kKeptScratch) t_scratch.drop();
}

// Block-linear levels go through the scratch buffer, pitch-linear ones are copied straight to or
// from the texture's memory. The target and region must have passed resolve and check_region.
template <bool kWrite>
void texel_copy(const TexelTarget& tt, const NVNcopyRegion& r, uint8_t* data, int64_t row_stride,
                int64_t image_stride) {
  Texture* t = tt.texture;
  // Held for the whole copy, because a block-linear write reads, edits and writes back the entire
  // level. Without it, two threads writing different regions could each put back an old copy of
  // the other's texels.
  std::lock_guard hold(t->texel_mutex);
  if (tt.layout.block_linear) {
    const tegra::LevelLayout& L = tt.layout.layout.levels[static_cast<size_t>(tt.level)];
    uint8_t* base = t->storage + static_cast<uint64_t>(tt.layer) * tt.layout.layout.layer_stride + L.tiled_offset;
    uint8_t* scratch = scratch_for(L.linear_size);
    // Needed for writes as well: tile_level writes the full level back, so the texels outside the
    // region must already be in the buffer.
    tegra::untile_level(tt.layout.desc, L, base, scratch);
    copy_rows<kWrite>(tt, r, scratch, L.pitch, L.pitch * L.blocks_y, data, row_stride, image_stride);
    // Comes after the rows are in place. A read skips it and leaves the texture's memory
    // untouched.
    if constexpr (kWrite) tegra::tile_level(tt.layout.desc, L, scratch, base);
    release_scratch();
    return;
  }
  const TextureBuilderInfo& i = t->info;
  const uint64_t slice = ceil_div(used_height(i), tt.layout.format->block_h) * tt.layout.pitch;
  // In a volume the step between layers spans all its slices; for other targets it is one slice.
  const uint64_t per_layer = i.target == 2 ? static_cast<uint64_t>(std::max(i.depth, 1)) : 1;
  uint8_t* base = t->storage + slice * static_cast<uint64_t>(tt.layer) * per_layer;
  copy_rows<kWrite>(tt, r, base, tt.layout.pitch, slice, data, row_stride, image_stride);
}

// Both write entry points end here. A null argument, an unusable target or a bad region returns
// silently, with nothing copied or marked. The strides are local copies, which check_region may
// replace.
void write_texels(const NVNtexture* b, const NVNtextureView* v, const NVNcopyRegion* r, const void* data,
                  bool strided, int64_t row_stride, int64_t image_stride) {
  TexelTarget tt;
  // The order matters: resolve must succeed before check_region, which reads the texture it found.
  if (!r || !data || !resolve(b, v, &tt) || !check_region(tt, *r, strided, &row_stride, &image_stride)) return;
  // The const_cast only serves the signature shared by both directions; with kWrite true the data
  // is read and not changed.
  texel_copy<true>(tt, *r, static_cast<uint8_t*>(const_cast<void*>(data)), row_stride, image_stride);
  texture::tev(tt.texture, "write_texels", static_cast<uint64_t>(tt.level), static_cast<uint64_t>(tt.layer));
  texture::tx_mark("tx.write", tt.texture);
  // Set after the texels are in memory. With release order, a thread that reads this flag with
  // acquire order and sees 1 also sees the new texels.
  tt.texture->cpu_written.store(1, std::memory_order_release);
  texture::mark_texture_cpu_dirty(tt.texture);
}

void read_texels(const NVNtexture* b, const NVNtextureView* v, const NVNcopyRegion* r, void* data, bool strided,
                 int64_t row_stride, int64_t image_stride) {
  TexelTarget tt;
  if (!r || !data || !resolve(b, v, &tt) || !check_region(tt, *r, strided, &row_stride, &image_stride)) return;
  // The download is requested before the copy, since texel_copy reads only the texture's CPU-side
  // memory. A volume passes 0 and -1 where other targets name their single layer, because its
  // region is chosen by z and not by layer.
  if (tt.texture->info.target == 2) {
    texture::download_texture(tt.texture, tt.level, 1, 0, -1);
  } else {
    texture::download_texture(tt.texture, tt.level, 1, tt.layer, 1);
  }
  texel_copy<false>(tt, *r, static_cast<uint8_t*>(data), row_stride, image_stride);
}

void nvnTextureWriteTexels(const NVNtexture* b, const NVNtextureView* v, const NVNcopyRegion* r, const void* data) {
  // The two zeros are placeholders: with `strided` false, check_region replaces them with tight
  // strides.
  write_texels(b, v, r, data, false, 0, 0);
}
void nvnTextureWriteTexelsStrided(const NVNtexture* b, const NVNtextureView* v, const NVNcopyRegion* r,
                                  const void* data, int64_t row_stride, int64_t image_stride) {
  write_texels(b, v, r, data, true, row_stride, image_stride);
}
void nvnTextureReadTexels(const NVNtexture* b, const NVNtextureView* v, const NVNcopyRegion* r, void* data) {
  read_texels(b, v, r, data, false, 0, 0);
}
void nvnTextureReadTexelsStrided(const NVNtexture* b, const NVNtextureView* v, const NVNcopyRegion* r, void* data,
                                 int64_t row_stride, int64_t image_stride) {
  read_texels(b, v, r, data, true, row_stride, image_stride);
}

// Copies nothing, because the game has written the texture's memory itself. It marks the texture
// as write_texels does, and for the texture as a whole, since the view and region are ignored.
void nvnTextureFlushTexels(const NVNtexture* b, const NVNtextureView*, const NVNcopyRegion*) {
  Texture* t = gpu::live<Texture>(b);
  if (!t || !t->storage) return;
  texture::tev(t, "flush_texels", 0, 0);
  texture::tx_mark("tx.flushtx", t);
  t->cpu_written.store(1, std::memory_order_release);
  texture::mark_texture_cpu_dirty(t);
}

void nvnTextureInvalidateTexels(const NVNtexture* b, const NVNtextureView* view, const NVNcopyRegion*) {
  Texture* t = gpu::live<Texture>(b);
  if (!t || !t->storage) return;
  // Without a view, the request starts at level 0 and layer 0 with -1 for both counts; with one,
  // it names a single level.
  if (!view) {
    texture::download_texture(t, 0, -1, 0, -1);
    return;
  }
  const texture::TexLayout l = texture::compute_texture_layout(t->info);
  int32_t level = 0, layer = 0;
  view_level_layer(view, &level, &layer);
  // The layer of the view is tested, yet the request below passes 0 and -1 for the layers, so it
  // is not narrowed to that one.
  if (!l.valid || level < 0 || static_cast<uint32_t>(level) >= l.levels || layer < 0 ||
      static_cast<uint32_t>(layer) >= l.layers) {
    return;
  }
  texture::download_texture(t, level, 1, 0, -1);
}

int32_t nvnTextureCompare(const NVNtexture* a, const NVNtexture* b) {
  const Texture* x = gpu::live<Texture>(a);
  const Texture* y = gpu::live<Texture>(b);
  // If either block has no live texture, the answer is whether both arguments are the same block.
  if (!x || !y) return a == b ? 1 : 0;
  if (x == y) return 1;
  const TextureBuilderInfo& p = x->info;
  const TextureBuilderInfo& q = y->info;
  // Two textures match when they lie on the same memory with the same shape, format and swizzle.
  // Storage must be non-null, so distinct textures without it do not match. Flags, stride and
  // device are not compared.
  const bool same = x->storage && x->storage == y->storage && x->storage_size == y->storage_size &&
                    p.format == q.format && p.target == q.target && p.width == q.width && p.height == q.height &&
                    p.depth == q.depth && p.levels == q.levels && p.samples == q.samples &&
                    p.depth_stencil_mode == q.depth_stencil_mode &&
                    std::memcmp(p.swizzle, q.swizzle, sizeof p.swizzle) == 0;
  return same ? 1 : 0;
}

}  // namespace

// Takes a snapshot of the packed builder, so the layout code works on plain fields and later
// setter calls do not reach it. A null builder gives zeros throughout.
TextureBuilderInfo decode(const NVNtextureBuilder* b) {
  TextureBuilderInfo i{};
  if (!b) return i;
  i.device = rd<uint64_t>(b, tb::kDevice);
  i.flags = rd<uint32_t>(b, tb::kFlags);
  i.target = rd<int32_t>(b, tb::kTarget);
  i.width = rd<int32_t>(b, tb::kWidth);
  i.height = rd<int32_t>(b, tb::kHeight);
  i.depth = rd<int32_t>(b, tb::kDepth);
  i.levels = rd<int32_t>(b, tb::kLevels);
  i.samples = rd<int32_t>(b, tb::kSamples);
  i.format = rd<int32_t>(b, tb::kFormat);
  for (int k = 0; k < 4; ++k) i.swizzle[k] = rd<int32_t>(b, tb::kSwizzle + 4 * k);
  i.depth_stencil_mode = rd<int32_t>(b, tb::kDepthStencil);
  i.memory_pool = rd<uint64_t>(b, tb::kPool);
  // Read as unsigned although the setter takes a signed offset; nvnTextureInitialize casts it back
  // to detect a negative one.
  i.offset = rd<uint64_t>(b, tb::kOffset);
  i.stride = rd<uint64_t>(b, tb::kStride);
  i.packaged_data = rd<uint64_t>(b, tb::kPackagedData);
  i.packaged_layout = rd<uint64_t>(b, tb::kPackagedLayout);
  i.packaged_layout_present = rd<int32_t>(b, tb::kPackagedPresent) != 0;
  i.gl_name = rd<int32_t>(b, tb::kGlName);
  return i;
}

// A null view decodes as the identity view. Otherwise the numbers are copied even if their set bit
// is clear, so a user must test the matching `_set` field before relying on one.
TextureViewInfo decode(const NVNtextureView* v) {
  if (!v) return identity_view();
  TextureViewInfo i{};
  const uint8_t mask = v->bytes[tv::kSetMask];
  i.levels_set = mask & tv::kLevels;
  i.layers_set = mask & tv::kLayers;
  i.format_set = mask & tv::kFormatBit;
  i.swizzle_set = mask & tv::kSwizzleBit;
  i.depth_stencil_mode_set = mask & tv::kDepthStencilBit;
  i.target_set = mask & tv::kTargetBit;
  i.base_level = rd<int16_t>(v, tv::kBaseLevel);
  i.level_count = rd<int16_t>(v, tv::kLevelCount);
  i.first_layer = rd<int16_t>(v, tv::kFirstLayer);
  i.layer_count = rd<int16_t>(v, tv::kLayerCount);
  i.format = rd<uint16_t>(v, tv::kFormat);
  const uint16_t s = rd<uint16_t>(v, tv::kSwizzle);
  // Undoes the packing of nvnTextureViewSetSwizzle: 0xB1A gives 2, 3, 4 and 5.
  for (int k = 0; k < 4; ++k) i.swizzle[k] = (s >> (3 * k)) & 7;
  i.depth_stencil_mode = v->bytes[tv::kDepthStencil];
  i.target = v->bytes[tv::kTarget];
  return i;
}

// Registers the view entry points and most of those for builders; the builder queries for storage
// and sparse tiles are at the end of the next list.
void register_api_texture_builder() {
  NVN_REGISTER(nvnTextureBuilderSetDevice);
  NVN_REGISTER(nvnTextureBuilderSetDefaults);
  NVN_REGISTER(nvnTextureBuilderSetFlags);
  NVN_REGISTER(nvnTextureBuilderSetTarget);
  NVN_REGISTER(nvnTextureBuilderSetWidth);
  NVN_REGISTER(nvnTextureBuilderSetHeight);
  NVN_REGISTER(nvnTextureBuilderSetDepth);
  NVN_REGISTER(nvnTextureBuilderSetSize1D);
  NVN_REGISTER(nvnTextureBuilderSetSize2D);
  NVN_REGISTER(nvnTextureBuilderSetSize3D);
  NVN_REGISTER(nvnTextureBuilderSetLevels);
  NVN_REGISTER(nvnTextureBuilderSetFormat);
  NVN_REGISTER(nvnTextureBuilderSetSamples);
  NVN_REGISTER(nvnTextureBuilderSetSwizzle);
  NVN_REGISTER(nvnTextureBuilderSetDepthStencilMode);
  NVN_REGISTER(nvnTextureBuilderSetStorage);
  NVN_REGISTER(nvnTextureBuilderSetPackagedTextureData);
  NVN_REGISTER(nvnTextureBuilderSetPackagedTextureLayout);
  NVN_REGISTER(nvnTextureBuilderSetStride);
  NVN_REGISTER(nvnTextureBuilderSetGLTextureName);
  NVN_REGISTER(nvnTextureBuilderGetDevice);
  NVN_REGISTER(nvnTextureBuilderGetFlags);
  NVN_REGISTER(nvnTextureBuilderGetTarget);
  NVN_REGISTER(nvnTextureBuilderGetWidth);
  NVN_REGISTER(nvnTextureBuilderGetHeight);
  NVN_REGISTER(nvnTextureBuilderGetDepth);
  NVN_REGISTER(nvnTextureBuilderGetLevels);
  NVN_REGISTER(nvnTextureBuilderGetFormat);
  NVN_REGISTER(nvnTextureBuilderGetSamples);
  NVN_REGISTER(nvnTextureBuilderGetSwizzle);
  NVN_REGISTER(nvnTextureBuilderGetDepthStencilMode);
  NVN_REGISTER(nvnTextureBuilderGetPackagedTextureData);
  NVN_REGISTER(nvnTextureBuilderGetPackagedTextureLayout);
  NVN_REGISTER(nvnTextureBuilderGetStride);
  NVN_REGISTER(nvnTextureBuilderGetGLTextureName);
  NVN_REGISTER(nvnTextureBuilderGetMemoryPool);
  NVN_REGISTER(nvnTextureBuilderGetMemoryOffset);
  NVN_REGISTER(nvnTextureBuilderGetRawStorageClass);
  NVN_REGISTER(nvnTextureBuilderGetViewOffset);
  NVN_REGISTER(nvnTextureViewSetDefaults);
  NVN_REGISTER(nvnTextureViewSetLevels);
  NVN_REGISTER(nvnTextureViewSetLayers);
  NVN_REGISTER(nvnTextureViewSetFormat);
  NVN_REGISTER(nvnTextureViewSetSwizzle);
  NVN_REGISTER(nvnTextureViewSetDepthStencilMode);
  NVN_REGISTER(nvnTextureViewSetTarget);
  NVN_REGISTER(nvnTextureViewGetLevels);
  NVN_REGISTER(nvnTextureViewGetLayers);
  NVN_REGISTER(nvnTextureViewGetFormat);
  NVN_REGISTER(nvnTextureViewGetSwizzle);
  NVN_REGISTER(nvnTextureViewGetDepthStencilMode);
  NVN_REGISTER(nvnTextureViewGetTarget);
  NVN_REGISTER(nvnTextureViewCompare);
}

// An entry point added for textures needs a line here, since its unnamed namespace hides it from
// other source files.
void register_api_texture() {
  NVN_REGISTER(nvnTextureInitialize);
  NVN_REGISTER(nvnTextureFinalize);
  NVN_REGISTER(nvnTextureSetDebugLabel);
  NVN_REGISTER(nvnTextureGetFlags);
  NVN_REGISTER(nvnTextureGetTarget);
  NVN_REGISTER(nvnTextureGetWidth);
  NVN_REGISTER(nvnTextureGetHeight);
  NVN_REGISTER(nvnTextureGetDepth);
  NVN_REGISTER(nvnTextureGetLevels);
  NVN_REGISTER(nvnTextureGetFormat);
  NVN_REGISTER(nvnTextureGetSamples);
  NVN_REGISTER(nvnTextureGetSwizzle);
  NVN_REGISTER(nvnTextureGetDepthStencilMode);
  NVN_REGISTER(nvnTextureGetStride);
  NVN_REGISTER(nvnTextureGetMemoryPool);
  NVN_REGISTER(nvnTextureGetMemoryOffset);
  NVN_REGISTER(nvnTextureGetStorageSize);
  NVN_REGISTER(nvnTextureGetDebugID);
  NVN_REGISTER(nvnTextureGetTextureAddress);
  NVN_REGISTER(nvnTextureGetViewOffset);
  NVN_REGISTER(nvnTextureGetRawStorageClass);
  NVN_REGISTER(nvnTextureGetStorageClass);
  NVN_REGISTER(nvnTextureGetZCullStorageSize);
  NVN_REGISTER(nvnTextureGetSparseTileLayout);
  NVN_REGISTER(nvnTextureWriteTexels);
  NVN_REGISTER(nvnTextureWriteTexelsStrided);
  NVN_REGISTER(nvnTextureReadTexels);
  NVN_REGISTER(nvnTextureReadTexelsStrided);
  NVN_REGISTER(nvnTextureFlushTexels);
  NVN_REGISTER(nvnTextureInvalidateTexels);
  NVN_REGISTER(nvnTextureCompare);
  // These take a builder, not a texture, so a search for builder entry points has to cover both
  // lists.
  NVN_REGISTER(nvnTextureBuilderGetStorageSize);
  NVN_REGISTER(nvnTextureBuilderGetStorageAlignment);
  NVN_REGISTER(nvnTextureBuilderGetSparseTileLayout);
  NVN_REGISTER(nvnTextureBuilderGetStorageClass);
  NVN_REGISTER(nvnTextureBuilderGetZCullStorageSize);
}

}  // namespace zolt::nvn::front
