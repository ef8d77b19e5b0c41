/*
 * Turns a program's binding list and the guest's current buffers and textures into Vulkan
 * descriptor sets, and binds them for a draw or dispatch. bind_sets asks for each used set; an
 * unchanged set of sampled textures is answered from its reuse slot, while any other has its
 * bindings resolved and is then looked for among the sets kept across frames, in the frame's own
 * cache, and at last allocated and written. Resolving has effects besides its result: it notes the
 * ranges a shader may write, collects the dynamic offsets the bind reads afterwards, and raises
 * set_transient when a descriptor must not outlive the frame. That flag, cleared as each build
 * starts, decides whether the set may enter the lasting cache. Bindings that find nothing usable
 * fall back to dummy objects, so that most failures cost a wrong picture and not the draw.
 */
#include "nvn/replay/sets.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "nvn/gpu/nvn_gpu.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/unsupported.h"

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/driver_banks.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_table.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/prepare.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/replay/set_cache.h"
#include "nvn/replay/shadows.h"
#include "nvn/replay/texture_calls.h"
#include "nvn/replay/upscale_seams.h"
#include "gfx/frame_limiter.h"
#include "nvn/replay/pool_seams_extra.h"
#include "nvn/gpu/pool_mirror.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

// Start value and multiplier of the 64-bit FNV-1a hash, used by fold for the keys of frame sets,
// driver banks and the nearest inputs.
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// The index of compute in the guest's per-stage arrays; the graphics stages are 0 to 4.
constexpr int kComputeStage = 5;
constexpr int32_t kTarget3d = 2, kTargetBuffer = 10;
// A set with more textures than this never gets a reuse slot: build_set_compared builds it
// outright, since a slot could not hold all the handles to compare.
constexpr uint32_t kMaxHandles = kMaxSetHandles;

// kRpSet0, kRpMiss0 and kRpSame0 are each the first of four zones, one per set index: set 2 is
// timed as zone 13, its misses are counted in 17 and its repeats in 24. A new zone must stay out
// of 11 to 18 and 22 to 25.
constexpr int kRpBuild = 2, kRpWrite = 3, kRpBind = 4, kRpSet0 = 11, kRpMiss0 = 15, kRpBuf = 19, kRpTex = 20,
              kRpTexel = 21, kRpSame0 = 22, kRpReuse = 26;
// kSplitMergedAway counts the bind calls spared by merging: a run of three sets bound in one call
// adds 2 to it.
constexpr int kSplitBindCalls = 1, kSplitReuseHit = 7, kSplitReuseMiss = 8, kSplitMergedAway = 11;

// Settings read once at the first build; tests read them again after
// detail::sets_reset.
int g_set_reuse = -1;
// Kept apart from the string because an empty setting is a valid answer, which the string alone
// could not tell from one not read yet.
int g_null_format_read = 0;
std::string g_null_format;

// One count of a zone that measures nothing but how often it happens.
// The check inline and the count out of line: the unchanged set's whole
// cost is a few loads besides.
[[gnu::noinline]] void rp_count_on(int zone) { RpScope once(zone); }
[[gnu::always_inline]] inline void rp_count(int zone) {
  if (ft::on()) [[unlikely]]
    rp_count_on(zone);
}

// The fine zones around one binding are timed only with [prof] replay_fine.
bool fine_zones() {
  RenderContext& rc = render_context();
  return rc.replay.replay_fine && rc.replay.tracing;
}

// One FNV-1a step taken over a whole 64-bit word where the standard hash takes a byte. The steps
// chain, so the order counts: the same two handles folded the other way round make another key.
uint64_t fold(uint64_t h, uint64_t v) { return (h ^ v) * kFnvPrime; }
template <class H>
uint64_t fold_handle(uint64_t h, H handle) {
  return fold(h, reinterpret_cast<uint64_t>(handle));
}

// The frame set cache's key: the set and pipeline layout, then what each
// write names, in the writes' order.
uint64_t writes_key(const pipeline::ProgLayout& layout, unsigned set, const std::vector<VkWriteDescriptorSet>& writes) {
  // The set index goes into the start value, so that two sets of one pipeline layout with the same
  // writes do not share a key and hand each other's set out.
  uint64_t key = fold_handle(kFnvBasis + set, layout.pipeline_layout);
  for (const VkWriteDescriptorSet& w : writes) {
    switch (w.descriptorType) {
      case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
      case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER:
        key = fold_handle(key, *w.pTexelBufferView);
        break;
      case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        key = fold(fold_handle(fold_handle(key, w.pImageInfo->imageView), w.pImageInfo->sampler), w.pImageInfo->imageLayout);
        break;
      case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
        // The view is all that varies here: storage_image gives every such write a null sampler
        // and the general layout, so folding them would tell nothing apart.
        key = fold_handle(key, w.pImageInfo->imageView);
        break;
      default:
        // A dynamic uniform buffer arrives here with offset 0, its real offset being passed at the
        // bind, so draws that differ in that offset alone come to the same key.
        key = fold(fold(fold_handle(key, w.pBufferInfo->buffer), w.pBufferInfo->offset), w.pBufferInfo->range);
        break;
    }
  }
  return key;
}

// Asks for the setting once and keeps 0 or 1. build_set reads g_set_reuse directly for speed;
// while it is still negative, build_set goes through build_set_checked, which ends up here, so the
// setting is known from the first build on.
bool set_reuse() {
  if (g_set_reuse < 0) g_set_reuse = gpu::set_reuse_on() ? 1 : 0;
  return g_set_reuse != 0;
}

VkDevice vkdev_for_sets() { return gpu::installed() ? gpu::vkdev() : VK_NULL_HANDLE; }

// The format name whose textures are to be treated as unbound, empty for none. The flag is set
// after the string is filled and cleared by sets_reset, which makes the next call read the setting
// again.
const std::string& null_format() {
  if (!g_null_format_read) {
    g_null_format = setting(keys::kNvnDebugNullFormat);
    g_null_format_read = 1;
  }
  return g_null_format;
}

// Where sets that are not kept across frames come from: the allocator put in by
// detail::set_allocator if there is one, else the current frame. Null when neither exists or can
// give one; build_set_with passes that null on.
VkDescriptorSet allocate(VkDescriptorSetLayout layout, unsigned set) {
  RenderContext& rc = render_context();
  if (rc.replay.set_allocator) return rc.replay.set_allocator(layout, set);
  return rc.replay.cur_frame ? rc.replay.cur_frame->alloc_set(layout) : VK_NULL_HANDLE;
}

const char* shader_key(const pipeline::BindingDesc& b) { return b.shader ? b.shader->key.c_str() : "-"; }

// The Vulkan view type the shader's declaration asks for: dim 0 to 3 are 1D, 2D, 3D and cube. A 3D
// binding ignores `arrayed`, as Vulkan has no arrayed 3D view, and any other dim counts as plain
// 2D.
VkImageViewType view_type(const shader_cache::DescriptorBinding& d) {
  switch (d.dim) {
    case 0:
      return d.arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case 1:
      return d.arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    case 2:
      return VK_IMAGE_VIEW_TYPE_3D;
    case 3:
      return d.arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    default:
      return VK_IMAGE_VIEW_TYPE_2D;
  }
}

// SPIR-V image formats 1 to 39 as Vulkan formats.
VkFormat storage_format(uint32_t f) {
  // The position is the format number itself, so the order must not change: 4 gives R8G8B8A8_UNORM
  // and 33 gives R32_UINT. Number 0 and those from 40 up give UNDEFINED, which storage_image takes
  // to mean that the shader names no format and the view request keeps its own.
  static constexpr VkFormat kTable[40] = {
      VK_FORMAT_UNDEFINED,           VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT,
      VK_FORMAT_R32_SFLOAT,          VK_FORMAT_R8G8B8A8_UNORM,      VK_FORMAT_R8G8B8A8_SNORM,
      VK_FORMAT_R32G32_SFLOAT,       VK_FORMAT_R16G16_SFLOAT,       VK_FORMAT_B10G11R11_UFLOAT_PACK32,
      VK_FORMAT_R16_SFLOAT,          VK_FORMAT_R16G16B16A16_UNORM,  VK_FORMAT_A2B10G10R10_UNORM_PACK32,
      VK_FORMAT_R16G16_UNORM,        VK_FORMAT_R8G8_UNORM,          VK_FORMAT_R16_UNORM,
      VK_FORMAT_R8_UNORM,            VK_FORMAT_R16G16B16A16_SNORM,  VK_FORMAT_R16G16_SNORM,
      VK_FORMAT_R8G8_SNORM,          VK_FORMAT_R16_SNORM,           VK_FORMAT_R8_SNORM,
      VK_FORMAT_R32G32B32A32_SINT,   VK_FORMAT_R16G16B16A16_SINT,   VK_FORMAT_R8G8B8A8_SINT,
      VK_FORMAT_R32_SINT,            VK_FORMAT_R32G32_SINT,         VK_FORMAT_R16G16_SINT,
      VK_FORMAT_R8G8_SINT,           VK_FORMAT_R16_SINT,            VK_FORMAT_R8_SINT,
      VK_FORMAT_R32G32B32A32_UINT,   VK_FORMAT_R16G16B16A16_UINT,   VK_FORMAT_R8G8B8A8_UINT,
      VK_FORMAT_R32_UINT,            VK_FORMAT_A2B10G10R10_UINT_PACK32, VK_FORMAT_R32G32_UINT,
      VK_FORMAT_R16G16_UINT,         VK_FORMAT_R8G8_UINT,           VK_FORMAT_R16_UINT,
      VK_FORMAT_R8_UINT,
  };
  return f < 40 ? kTable[f] : VK_FORMAT_UNDEFINED;
}

// The handle a reusable set depends on; false for a binding that makes
// the set not reusable this way.
bool reuse_handle(const pipeline::BindingDesc& b, uint64_t* handle) {
  const shader_cache::DescriptorBinding* d = reflected(b);
  if (!d || b.slot < 0 || b.slot >= kStages) return false;
  // A sampled texture is known by the handle word the guest bound, an index outside 0 to 63
  // counting as handle 0 so that the table is not read past its end. Image handles and those
  // stored in buffers come from binding_handle. Buffer bindings answer false, since no single
  // handle describes what they hold.
  switch (d->meaning) {
    case shader_cache::BindingMeaning::texture:
      *handle = d->meaning_index >= 0 && d->meaning_index < 64
                    ? render_context().guest.texture_handles[b.slot][d->meaning_index]
                    : 0;
      return true;
    case shader_cache::BindingMeaning::image:
    case shader_cache::BindingMeaning::texture_in_buffer:
      *handle = binding_handle(b, false);
      return true;
    default:
      return false;
  }
}

// --- buffers -------------------------------------------------------------------------

VkDescriptorBufferInfo dummy_info() { return {dummy_buffer(), 0, 65536}; }

// Never below 1. With 0 the mask in aligned_to would become all ones, and every offset but 0 would
// pass for misaligned and cost a copy.
uint64_t uniform_align() { return std::max<uint64_t>(render_context().replay.facts.min_uniform_align, 1); }

// x is a multiple of a: by its mask for a power of two (every device limit
// on offsets is one), which spares every draw a division.
bool aligned_to(uint64_t x, uint64_t a) { return (a & (a - 1)) == 0 ? (x & (a - 1)) == 0 : x % a == 0; }

// Copies n guest bytes into the frame's upload memory; false when it fails.
bool upload_copy(uint64_t address, uint64_t n, VkDescriptorBufferInfo* out, void** host = nullptr) {
  RenderContext& rc = render_context();
  if (!rc.replay.cur_frame || n == 0) return false;
  const gpu::UploadSlice up =
      rc.replay.cur_frame->upload(n, std::max<uint64_t>(rc.replay.facts.min_uniform_align, 256));
  if (!up.buffer || !up.ptr) return false;
  std::memcpy(up.ptr, reinterpret_cast<const void*>(address), n);
  *out = {up.buffer, up.offset, n};
  // The copy lies in the frame's upload memory, so a set naming it must not be kept for later
  // frames. build_set_with and find_plain test this flag after the buffers are resolved and before
  // they turn to the lasting sets.
  rc.replay.set_transient = true;
  if (host) *host = up.ptr;
  return true;
}

// The tuning's factor for this shader's uniform slot; 1 for every other.
float tuning_scale(const pipeline::BindingDesc& b, int slot) {
  // Runs for every uniform buffer that resolves, so the cheap tests come first: no shader chosen,
  // another stage than 1, another slot, or a factor of 1 all leave before the shader's key string
  // is parsed.
  const gfx::Tuning& t = *gfx::tuning();
  const uint64_t key = t.constant_shader.load(std::memory_order_relaxed);
  if (key == 0 || b.slot != 1 || !b.shader) return 1.0f;
  const float scale = t.constant_factor.load(std::memory_order_relaxed);
  if (static_cast<int64_t>(t.constant_word0.load(std::memory_order_relaxed)) != slot || scale == 1.0f) return 1.0f;
  char* end = nullptr;
  // The key string is read as a hexadecimal number and matches only if it was used up whole: "1f"
  // gives 31, while "1fz" stops at the z and is turned away, as is an empty key.
  const uint64_t own = std::strtoull(b.shader->key.c_str(), &end, 16);
  if (b.shader->key.empty() || *end != 0 || own != key) return 1.0f;
  return scale;
}

// Ends in one of three ways: the guest's memory bound in place, a copy in upload memory, or the
// dummy buffer. The copy is made when the constants must be altered (tuning factor or jitter) or
// when the offset breaks the device's alignment; it marks the set transient, so a buffer bound in
// place is what allows its set to be kept.
VkDescriptorBufferInfo uniform_buffer(const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d) {
  RenderContext& rc = render_context();
  const int stage = b.slot;
  // The dummy is looked up only for a binding that falls back to it.
  if (d.meaning_index < 0 || d.meaning_index >= 16 || stage < 0 || stage >= kStages) return dummy_info();
  const BufferRange& u = rc.guest.uniform_buffers[stage][d.meaning_index];
  if (u.address == 0) return dummy_info();
  // A size of 0 means the slot was bound without one: it is taken as 64 KiB here and cut down to
  // what the pool holds when n is worked out below.
  const uint64_t want = u.size ? u.size : 65536;
  const uint64_t a = uniform_align();
  if (stage == kComputeStage || !gpu::out_lazy()) out_draw_read(u.address, want, aligned_to(u.address, a), kWhyDrawRead);
  const gpu::BufRef r = gpu::resolve_read(u.address, u.size, 2);
  if (!r.buffer || !r.covered) return dummy_info();
  const float scale = tuning_scale(b, d.meaning_index);
  // Jitter alters the constants in slot 0 of stage 0 alone, and only for a draw with a depth
  // texture bound. It gives way to the tuning factor: the two are never applied to one buffer,
  // since a factor other than 1 turns jitter off.
  const bool jitter = stage == 0 && d.meaning_index == 0 && scale == 1.0f && want >= 64 && rc.guest.depth_texture &&
                      temporal_wanted_now();
  // Never past what the pool holds: near a pool's end a whole 64 KiB
  // would read past its memory.
  const uint64_t n = std::min<uint64_t>({want, r.range, 65536});
  // Vulkan requires a uniform buffer's offset to be a multiple of the device's limit. With a limit
  // of 256, offset 0x1000 is bound where it lies, while 0x1040 leaves 0x40 over and goes on to the
  // copy.
  if (scale == 1.0f && !jitter && aligned_to(r.offset, a)) return {r.buffer, r.offset, n};
  VkDescriptorBufferInfo copy = dummy_info();
  void* host = nullptr;
  if (!upload_copy(u.address, n, &copy, &host)) return dummy_info();
  if (jitter || scale != 1.0f) {
    auto* words = static_cast<uint32_t*>(host);
    // Tested again on n because the first test was made on the wanted size: a range cut short at
    // the pool's end can be smaller. With 40 bytes left, the copy is bound without jitter.
    if (jitter && n >= 64) tsr_jitter(words, n / 4);
    if (scale != 1.0f) {
      const uint32_t mask = gfx::tuning()->constant_word1.load(std::memory_order_relaxed);
      // Bit i of the mask picks the i-th 32-bit word, so the first 128 bytes can be reached at
      // most. A word that would end past the copy is passed over: with mask 0x5 and n = 8, word 0
      // is scaled, but word 2 would end at byte 12 and is left out. The memcpy pair reads and
      // writes the word as a float without breaking aliasing rules.
      for (uint32_t i = 0; i < 32; ++i) {
        if (!(mask >> i & 1u) || 4ull * i + 4 > n) continue;
        float f;
        std::memcpy(&f, words + i, 4);
        f *= scale;
        std::memcpy(words + i, &f, 4);
      }
    }
  }
  return copy;
}

// Gives the shader memory it may write, so no upload copy is made here: what it wrote there would
// not reach the guest. For a range the pool covers, gpu_wrote is told of it whichever buffer is
// bound, as the binding alone does not say whether the shader writes. An unresolved address gets
// the dummy, and an uncovered one is bound without being noted.
VkDescriptorBufferInfo storage_buffer(int stage, const shader_cache::DescriptorBinding& d) {
  VkDescriptorBufferInfo info = dummy_info();
  const BufferRange sb = storage_slot_range(stage, d);
  if (sb.address == 0) return info;
  const gpu::BufRef r = gpu::resolve_buffer(sb.address, sb.size);
  if (!r.buffer) return info;
  // A size of 0, or one larger than what the pool holds from this address, becomes all that is
  // left: 0x1000 asked for with 0x800 remaining binds 0x800.
  const uint64_t range = sb.size != 0 && sb.size <= r.range ? sb.size : r.range;
  info = {r.buffer, r.offset, range};
  if (!r.covered) return info;
  if (!shadows_active() && gpu::out_lazy() && gpu::out_overlaps(sb.address, range)) {
    // The pending result is held elsewhere: the draw writes it in place,
    // and the tracker learns the range so it still reaches guest memory.
    const gpu::BufRef h = held_or_pool(sb.address, range, kWhyDrawStorage, false);
    if (h.buffer && h.buffer != r.buffer) {
      gpu_wrote(sb.address, range, 0);
      gpu::out_add(sb.address, range, h.buffer, h.offset, r);
      return {h.buffer, h.offset, range};
    }
  }
  if (shadows_active()) {
    // A set naming a shadow may be kept: shadows, mirror chunks and held
    // results note their deaths, which drop the sets naming them.
    gpu::BufRef in = r;
    // The resolved range can reach beyond the binding, so it is narrowed first and the shadow is
    // asked for the bound bytes alone.
    in.range = range;
    const gpu::BufRef shadowed = shadow_of(sb.address, range, in, true);
    info = {shadowed.buffer, shadowed.offset, range};
  }
  gpu_wrote(sb.address, range, 0);
  return info;
}

// Binds the range in a uniform buffer slot as it stands, without the 64 KiB limit, the alignment
// test or the upload copy of uniform_buffer. held_or_pool chooses the buffer; when it has none, or
// the slot is empty or out of range, the dummy is bound.
VkDescriptorBufferInfo compute_range(int stage, const shader_cache::DescriptorBinding& d) {
  VkDescriptorBufferInfo info = dummy_info();
  if (d.meaning_index < 0 || d.meaning_index >= 16 || stage < 0 || stage >= kStages) return info;
  const BufferRange& u = render_context().guest.uniform_buffers[stage][d.meaning_index];
  if (u.address == 0) return info;
  const gpu::BufRef r = gpu::resolve_buffer(u.address, u.size);
  if (!r.buffer) return info;
  const uint64_t range = u.size != 0 && u.size <= r.range ? u.size : r.range;
  const gpu::BufRef h = held_or_pool(u.address, range, kWhyDispatch, true);
  return h.buffer ? VkDescriptorBufferInfo{h.buffer, h.offset, range} : info;
}

// What driver_bank falls back to for a stage it fills no bank for, or when upload memory cannot be
// had: the pipeline's shared constants buffer from its start, or the dummy if there is none.
VkDescriptorBufferInfo whole_driver_bank() {
  uint64_t size = 0;
  if (const VkBuffer whole = pipeline::driver_constants_buffer(&size)) return {whole, 0, size};
  return dummy_info();
}

// Fills the bank on the stack from the guest's buffer ranges, hashes it and uploads it only if no
// bank of the same key is cached yet, so that draws with equal ranges share one upload. Stages 0
// to 4 are filled the graphics way; the compute stage only for a shader whose control marks
// layout_201 and stage 5.
VkDescriptorBufferInfo driver_bank(const pipeline::BindingDesc& b) {
  RenderContext& rc = render_context();
  const int stage = b.slot;
  const bool compute_bank =
      stage == kComputeStage && b.shader && b.shader->control.layout_201 && b.shader->control.stage == 5;
  if (!(stage >= 0 && stage <= 4) && !compute_bank) return whole_driver_bank();
  uint8_t bank[2048];
  gpu::DriverRange ranges[16], uniforms[16];
  for (int i = 0; i < 16; ++i) {
    ranges[i] = {rc.guest.storage_buffers[stage][i].address, rc.guest.storage_buffers[stage][i].size};
    uniforms[i] = {rc.guest.uniform_buffers[stage][i].address, rc.guest.uniform_buffers[stage][i].size};
  }
  const uint32_t n = compute_bank
                         ? gpu::fill_driver_bank_nvn2_compute(bank, b.shader->control, uniforms, ranges,
                                                              rc.guest.texture_handles[5], rc.guest.image_handles[5])
                         : gpu::fill_driver_bank_graphics(bank, stage, ranges,
                                                         static_cast<uint32_t>(rc.replay.draw_base_instance));
  // The length goes into the start value and then each filled byte is folded, so a short bank and
  // a longer one that begins with the same bytes get different keys.
  uint64_t key = kFnvBasis ^ n;
  for (uint32_t i = 0; i < n && i < sizeof bank; ++i) key = fold(key, bank[i]);
  // Raised before the lookup, because a bank found in the cache lies in upload memory just as a
  // new one does.
  rc.replay.set_transient = true;
  if (const auto it = rc.replay.driver_bank_cache.find(key); it != rc.replay.driver_bank_cache.end())
    return {it->second.buffer, it->second.offset, 2048};
  if (!rc.replay.cur_frame) return whole_driver_bank();
  const gpu::UploadSlice up =
      rc.replay.cur_frame->upload(2048, std::max<uint64_t>(rc.replay.facts.min_uniform_align, 256));
  if (!up.buffer || !up.ptr) return whole_driver_bank();
  std::memcpy(up.ptr, bank, 2048);
  rc.replay.driver_bank_cache.emplace(key, up);
  return {up.buffer, up.offset, 2048};
}

VkDescriptorBufferInfo buffer_info(const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d) {
  RenderContext& rc = render_context();
  switch (d.meaning) {
    case shader_cache::BindingMeaning::support_buffer: {
      // support_cur is used when it has a buffer, support_block otherwise. In either case the set
      // is marked transient and stays out of the lasting cache.
      const UploadAlloc& block = rc.replay.support_cur.buffer ? rc.replay.support_cur : rc.replay.support_block;
      rc.replay.set_transient = true;
      return block.buffer ? VkDescriptorBufferInfo{block.buffer, block.offset, shader_cache::kSupportBufferBytes} : dummy_info();
    }
    case shader_cache::BindingMeaning::driver_bank:
      return driver_bank(b);
    case shader_cache::BindingMeaning::constant_data: {
      uint64_t size = 0;
      const VkBuffer c1 = pipeline::constant_data_buffer(b.shader, &size);
      return c1 ? VkDescriptorBufferInfo{c1, 0, size} : dummy_info();
    }
    case shader_cache::BindingMeaning::uniform_buffer:
      return uniform_buffer(b, d);
    case shader_cache::BindingMeaning::storage_buffer:
      return storage_buffer(b.slot, d);
    case shader_cache::BindingMeaning::compute_range:
      return compute_range(b.slot, d);
    default:
      gpu::note_unsupported("shader buffer binding of an unknown NVN source");
      return dummy_info();
  }
}

// --- images ---------------------------------------------------------------------------

bool shares_image(gpu::Texture* a, gpu::Texture* b) {
  // Two texture objects may stand on one VkImage, so the images are compared besides the pointers.
  // A null image matches nothing: two different textures that both lack one are not taken for the
  // same.
  if (a == b) return true;
  if (!a || !b) return false;
  const VkImage ia = texture::tex_image(a);
  return ia != VK_NULL_HANDLE && ia == texture::tex_image(b);
}

// Which colour target slot of the guest state holds t; -1 for none.
int color_target_slot(gpu::Texture* t) {
  // Other texture objects on the same image count as the target too (shares_image), while a target
  // with no GPU texture of either kind is passed over. The index is also the one for color_levels
  // and the other per-target arrays.
  RenderContext& rc = render_context();
  for (uint32_t i = 0; i < rc.guest.color_count && i < 8; ++i) {
    gpu::Texture* c = rc.guest.color_textures[i].get();
    if (!c) continue;
    if (!texture::tex_gpu(c) && !texture::tex_gpu_attachment(c)) continue;
    if (shares_image(c, t)) return static_cast<int>(i);
  }
  return -1;
}

// Whether the open pass marks t's image as an attachment that may be sampled while it is drawn to.
// The mask has a bit per colour slot: with mask 0b10, a texture in slot 1 answers true and one in
// slot 0 false. With no pass open the answer is false.
bool attached_for_feedback(gpu::Texture* t) {
  RenderContext& rc = render_context();
  if (!rc.replay.pass.open || rc.replay.pass.feedback_mask == 0) return false;
  for (uint32_t i = 0; i < rc.replay.pass.color_count && i < 8; ++i)
    if ((rc.replay.pass.feedback_mask & (1u << i)) && shares_image(rc.replay.pass.color[i].texture, t)) return true;
  return false;
}

// The sampler left null where none was found; sampled_texture_or_none
// puts in the dummy.
VkDescriptorImageInfo sampled_texture_found(const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d) {
  RenderContext& rc = render_context();
  VkDescriptorImageInfo info{VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const TexResolved& tr = resolve_texture(b);
  gpu::Texture* t = tr.texture;

  if (d.meaning == shader_cache::BindingMeaning::image) {
    // An image handle through a combined sampler: the shader only asks its size.
    if (!t || !texture::tex_gpu(t)) return info;
    const texture::ViewRequest r = make_request(d, tr);
    if (!(t->info.target == kTarget3d && d.dim != 2)) {
      if (const VkImageView v = texture::tex_sampled_view(t, r)) {
        info.imageView = v;
        info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        return info;
      }
    }
    const VkExtent3D e = texture::tex_extent(t, r.base_level);
    const uint32_t all = texture::tex_layers(t);
    // A 3D texture gives its depth as the layer count. Others give the count asked for or, if that
    // is 0, the layers from the base to the end: base 2 of 6 leaves 4. The base is capped first,
    // so base 8 of 6 leaves 0 and does not wrap round.
    const uint32_t layers = t->info.target == kTarget3d ? e.depth : r.layer_count ? r.layer_count : all - std::min(r.base_layer, all);
    const VkImageView sized = texture::dummy_view_sized(static_cast<VkImageViewType>(r.view_type), e.width, e.height, layers);
    if (sized) info.imageView = sized;
    if (log_key_once(strf("image-size %s %s %u", shader_key(b), d.name.c_str(), t->id)))
      logf(LogLevel::info, "nvn.replay", "compute %s binding %s: size query on image %u (%s, target %d, %ux%ux%u) through a %s stand-in of %ux%u (x%u)",
           shader_key(b), d.name.c_str(), t->id, t->format ? t->format->name : "?", t->info.target, e.width, e.height,
           e.depth, sized ? "black" : "missing (dummy)", e.width, e.height, layers);
    return info;
  }

  // Empty but while a feedback copy stands in for a target: asked only then.
  if (t && !rc.replay.fb_subst.empty()) {
    if (const auto it = rc.replay.fb_subst.find(t); it != rc.replay.fb_subst.end()) t = it->second;
  }
  bool one_slice = false;
  // The shader samples a volume but the texture is neither 3D nor a buffer: if a volume copy of it
  // exists, that is sampled in its place.
  if (t && d.dim == 2 && t->info.target != kTarget3d && t->info.target != kTargetBuffer) {
    if (gpu::Texture* copy = vol3d_copy_for(t)) {
      t = copy;
      // The copy is one slice: the view's layer selection no longer applies.
      one_slice = true;
    }
  }
  if (t && !null_format().empty() && t->format) {
    const std::string& f = null_format();
    if (f == t->format->name || f == strf("%s:%dx%d", t->format->name, t->info.width, t->info.height)) t = nullptr;
  }
  if (!t) return info;

  const bool graphics = b.slot != kComputeStage;
  // A draw whose textures were all found settled samples no target.
  const int target_slot = graphics && !rc.replay.draw_settled ? color_target_slot(t) : -1;
  const bool feedback = target_slot >= 0 && attached_for_feedback(t);
  const bool has_gpu = texture::tex_gpu(t) != nullptr;
  bool depth_stand_in = false;
  // A comparison sampler needs a depth view, which a colour texture cannot give. If dcmp_view has
  // no view either, the null one stays and sampled_texture puts the dummy in. The set is marked
  // transient either way, so it is not kept.
  if (d.depth && !texture::tex_is_depth(t)) {
    const VkImageViewType type = view_type(d);
    depth_stand_in = true;
    log_once("shadow-colour", "a depth-comparison sampler is bound to a colour texture: a depth stand-in with its red value is bound");
    if (const VkImageView v = texture::dcmp_view(t, type)) info.imageView = v;
    rc.replay.set_transient = true;
    if (tr.has_sampler) info.sampler = texture::sampler_for(tr.sampler);
  }
  if (target_slot >= 0 && (!feedback || !has_gpu || depth_stand_in)) {
    log_once("color-feedback", "a texture is sampled while it is a colour attachment of the pass: the dummy texture is bound");
    if (rc.replay.set_feedback_logs < 40) {
      ++rc.replay.set_feedback_logs;
      const gpu::TextureViewInfo& v = tr.view;
      const bool has = tr.has_view;
      logf(LogLevel::info, "nvn.replay",
           "feedback: %s binding %s vs %s fs %s | attachment level %u layer %u layers %u | sampled view levels %d+%d "
           "layers %d+%d",
           texture_label(t).c_str(), d.name.c_str(),
           rc.guest.stage_shaders[0] ? rc.guest.stage_shaders[0]->key.c_str() : "-",
           rc.guest.stage_shaders[1] ? rc.guest.stage_shaders[1]->key.c_str() : "-", rc.guest.color_levels[target_slot],
           rc.guest.color_base_layers[target_slot], rc.guest.color_layer_counts[target_slot],
           has && v.levels_set ? v.base_level : -1, has && v.levels_set ? v.level_count : -1,
           has && v.layers_set ? v.first_layer : -1, has && v.layers_set ? v.layer_count : -1);
    }
    return {texture::dummy_sampler(), texture::dummy_view(view_type(d), d.depth != 0), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  }
  if (depth_stand_in || !has_gpu) return info;

  const VkImageView v = sampled_view(b, d, tr, t, one_slice);
  if (!v) {
    if (log_key_once(strf("dummy-view %s %s %u", shader_key(b), d.name.c_str(), t->id)))
      logf(LogLevel::warning, "nvn.replay",
           "sampled texture %u (%s, target %d, %dx%dx%d) has no view of the shader's type %d: shader %s binding %s (NVN "
           "slot %d, set %u binding %u) gets the dummy view",
           t->id, t->format ? t->format->name : "?", t->info.target, t->info.width, t->info.height, t->info.depth,
           static_cast<int>(view_type(d)), shader_key(b), d.name.c_str(), d.meaning_index, b.set, b.binding);
    return info;
  }
  info.imageView = v;
  // The layout written here must be the one the image is in when it is sampled, so an image that
  // is also an attachment is named in the feedback loop layout.
  info.imageLayout = feedback ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : texture::tex_sampled_layout(t);
  if (tr.has_sampler) info.sampler = texture::sampler_for(tr.sampler, t);
  if (rc.replay.scene_subst.texture == t && rc.replay.scene_subst.view) {
    // The upscaler's output stands in for the scene it was made from.
    info.imageView = rc.replay.scene_subst.view;
    info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    rc.replay.set_transient = true;
  } else if (std::find(rc.replay.nearest_inputs, rc.replay.nearest_inputs + std::min(rc.replay.nearest_count, 8u), t) !=
             rc.replay.nearest_inputs + std::min(rc.replay.nearest_count, 8u)) {
    // A texture on the nearest_inputs list is read through the dummy sampler whatever sampler the
    // guest bound. The search stops at 8 entries even if nearest_count is larger.
    info.sampler = texture::dummy_sampler();
  }
  return info;
}

// The dummy sampler asked only for a binding without a sampler of its own.
VkDescriptorImageInfo sampled_texture_or_none(const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d) {
  VkDescriptorImageInfo info = sampled_texture_found(b, d);
  if (!info.sampler) info.sampler = texture::dummy_sampler();
  return info;
}

// Without a view of its own the binding gets the dummy view of its type,
// looked up only then.
VkDescriptorImageInfo sampled_texture(const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d) {
  VkDescriptorImageInfo info = sampled_texture_or_none(b, d);
  if (!info.imageView) info.imageView = texture::dummy_view(view_type(d), d.depth != 0);
  return info;
}

// Answers false only when neither the texture nor the dummy gives a view; `out` is then untouched
// and the caller leaves the binding without a write. The descriptor has no sampler and is in the
// general layout, the one Vulkan allows for storage images besides shared present.
bool storage_image(const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d, VkDescriptorImageInfo* out) {
  const VkFormat f = storage_format(d.format);
  const TexResolved tr = resolve_image(b);
  gpu::Texture* t = tr.texture;
  VkImageView v = VK_NULL_HANDLE;
  if (t && texture::tex_gpu(t) && texture::tex_has_storage(t)) {
    texture::ViewRequest r = make_request(d, tr);
    // Vulkan accepts only the identity swizzle for a storage image, so the one the texture's view
    // asks for is dropped.
    r.swizzle = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                 VK_COMPONENT_SWIZZLE_IDENTITY};
    // A format declared by the shader replaces the one of the view request; tex_storage_format
    // then has the last word, whichever of the two it is given.
    if (f) r.view_format = f;
    r.view_format = texture::tex_storage_format(t, r.view_format);
    v = texture::tex_sampled_view(t, r);
  }
  // Every build: the set is built again only when what it binds changed.
  if (t && !v)
    logf(LogLevel::warning, "nvn.replay", "storage image: texture %u (%s %dx%dx%d) has no storage view (gpu %d, storage usage %d)",
         t->id, t->format ? t->format->name : "?", t->info.width, t->info.height, t->info.depth, texture::tex_gpu(t) ? 1 : 0,
         texture::tex_has_storage(t) ? 1 : 0);
  if (!v) {
    log_once("storage-image-dummy", "a storage image binding has no usable texture: a dummy storage image is bound");
    v = texture::dummy_storage_view(view_type(d), f);
  }
  if (!v) {
    gpu::note_unsupported("storage image descriptor without any view (the binding stays unwritten)");
    return false;
  }
  *out = {VK_NULL_HANDLE, v, VK_IMAGE_LAYOUT_GENERAL};
  return true;
}

// Takes a buffer view over the texture's memory, then moves it if the current bytes lie elsewhere:
// in a shadow or, for a pending result, in the mirror. A view made for the moved bytes marks the
// set transient. As with storage_image, false means that even the dummy view was missing and that
// the binding gets no write.
bool texel_buffer(const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d, bool storage, VkBufferView* out) {
  RenderContext& rc = render_context();
  const TexResolved tr = storage ? resolve_image(b) : resolve_texture(b);
  gpu::Texture* t = tr.texture;
  const VkFormat format = storage ? storage_format(d.format) : VK_FORMAT_UNDEFINED;
  const int scalar = !storage && d.sampled_scalar >= 1 && d.sampled_scalar <= 3 ? d.sampled_scalar : 0;
  VkBufferView v = VK_NULL_HANDLE;
  uint64_t address = 0, size = 0;
  VkFormat view_format = VK_FORMAT_UNDEFINED;
  if (t) v = texture::tex_buffer_view(t, tr.has_view ? &tr.view : nullptr, scalar, format, storage, &address, &size, &view_format);
  if (v && t->info.target != kTargetBuffer &&
      log_key_once(strf("texel-nonbuf %s %s %u", shader_key(b), d.name.c_str(), t->id)))
    logf(LogLevel::info, "nvn.replay",
         "texture %u (%s %dx%dx%d, target %d) is read as a texel buffer by %s binding %s: it gets a buffer view over "
         "its storage (%llu bytes)",
         t->id, t->format ? t->format->name : "?", t->info.width, t->info.height, t->info.depth, t->info.target,
         shader_key(b), d.name.c_str(), static_cast<unsigned long long>(size));
  if (v && shadows_active()) {
    const gpu::BufRef r = gpu::resolve_buffer(address, size);
    const gpu::BufRef h = shadow_of(address, size, r, storage);
    // Another buffer means that the shadow is the one to use, so a view of the same size and
    // format is made over it. If that fails the first view stays, and the set is transient all the
    // same.
    if (h.buffer != r.buffer) {
      if (const VkBufferView sv = texture::make_buffer_view(h.buffer, h.offset, size, view_format)) v = sv;
      rc.replay.set_transient = true;
    }
  } else if (v && gpu::out_lazy() && gpu::out_overlaps(address, size)) {
    bool served = false;
    // The mirror is used only if it can serve the whole range, has a span for it and a view can be
    // made over that span. When one of these fails, the view over the pool stays bound and the log
    // says so once.
    if (gpu::out_servable(address, size)) {
      const gpu::MirrorSpan m = gpu::mirror_span(address, size);
      if (m.buffer) {
        if (const VkBufferView mv = texture::make_buffer_view(m.buffer, m.offset, size, view_format)) {
          v = mv;
          rc.replay.set_transient = true;
          served = true;
        }
      }
    }
    if (!served)
      log_once("out-texel",
               "a draw reads a compute result held in the pool copy as a texel buffer the copy cannot serve: it reads "
               "the pool");
  }
  // Noted by guest address, so it holds whichever buffer the view was moved to.
  if (v && storage) gpu_wrote(address, size, 0);
  if (v) {
    *out = v;
    return true;
  }
  if (t && log_key_once(strf("texel-buffer %s %s %u", shader_key(b), d.name.c_str(), t->id)))
    logf(LogLevel::warning, "nvn.replay",
         "texel buffer: texture %u (%s, target %d, %dx%dx%d, storage %llu bytes at %p) has no buffer view: shader %s "
         "binding %s (NVN slot %d, set %u binding %u)",
         t->id, t->format ? t->format->name : "?", t->info.target, t->info.width, t->info.height, t->info.depth,
         static_cast<unsigned long long>(t->storage_size), static_cast<void*>(t->storage), shader_key(b),
         d.name.c_str(), d.meaning_index, b.set, b.binding);
  log_once("texel-buffer-dummy", "a texel buffer binding has no usable buffer texture: a dummy buffer view is bound");
  v = texture::dummy_buffer_view(format, storage);
  if (!v) {
    gpu::note_unsupported("texel buffer descriptor without any view (the binding stays unwritten)");
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// Takes the reflected index when there is one, else works the slot out from the source offset, 16
// bytes a slot from the stage's base: stage 0 with offset 304 gives (304 - 272) >> 4 = 2. A stage
// outside 0 to 5, or an offset below the base, gives slot 0. The result is not capped;
// storage_slot_range does that.
int storage_slot(int stage, const shader_cache::DescriptorBinding& d) {
  static constexpr int32_t kBase[6] = {272, 1296, 1040, 528, 784, 784};
  if (d.meaning_index >= 0) return d.meaning_index;
  if (stage >= 0 && stage < 6 && d.sb_source_offset >= kBase[stage]) return (d.sb_source_offset - kBase[stage]) >> 4;
  return 0;
}

// Tests the slot before it reads the table, since storage_slot can answer 16 or more: stage 0 with
// offset 528 comes to exactly 16. Such a slot, or an unknown stage, gives an empty range.
BufferRange storage_slot_range(int stage, const shader_cache::DescriptorBinding& d) {
  const int slot = storage_slot(stage, d);
  if (slot >= 16 || stage < 0 || stage >= kStages) return {};
  return render_context().guest.storage_buffers[stage][slot];
}

// True the first time a key is seen, false after. Once 4096 keys are held it answers false for new
// ones too, so those messages stop and the set does not grow without end.
bool log_key_once(const std::string& key) {
  RenderContext& rc = render_context();
  if (rc.replay.set_logged_keys.size() >= 4096) return false;
  return rc.replay.set_logged_keys.insert(key).second;
}

namespace {

// The reflection of a binding of `set` that gets a write; null for one of
// another set, or one left unwritten (which still owes the bind an offset
// if it is dynamic).
const shader_cache::DescriptorBinding* written_binding(const pipeline::BindingDesc& b, unsigned set,
                                                       DynamicOffsets& offsets) {
  if (b.set != set) return nullptr;
  const shader_cache::DescriptorBinding* d = reflected(b);
  // The bind passes the offsets by position, one for each dynamic buffer of the set. Leaving this
  // one out would move every later offset on to the buffer before it.
  if (!d && b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) offsets.add(0);
  return d;
}

// A buffer binding's descriptor, a dynamic one's offset moved to the bind
// (the set holds the buffer from 0).
[[gnu::always_inline]] inline VkDescriptorBufferInfo set_buffer(const pipeline::BindingDesc& b,
                                                                 const shader_cache::DescriptorBinding& d,
                                                                 DynamicOffsets& offsets) {
  // The reason is a global that the resolving code below buffer_info can read, so it is set for
  // this call alone and the former value put back.
  const int saved = gpu::t_pool_reason;
  gpu::t_pool_reason = b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? 4 : 3;
  VkDescriptorBufferInfo info = buffer_info(b, d);
  gpu::t_pool_reason = saved;
  // With the offset moved out, draws that step through one buffer share a set: offsets 0x100 and
  // 0x300 both leave the same buffer, offset 0 and range in the key, and so find the same kept
  // set.
  if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
    offsets.add(static_cast<uint32_t>(info.offset));
    info.offset = 0;
  }
  return info;
}

// Where a plain set's write finds its descriptor, made only for a set not
// kept yet.
struct PlainWrite {
  uint32_t binding;
  VkDescriptorType type;
  uint32_t info;  // in images or buffers
};

// Whether a plain set may be found by what its bindings hold: its textures
// all settled (so none is a target, a copy or a stand-in) and no upscaler
// input to stand in for one.
[[gnu::always_inline]] inline bool inputs_answer(const RenderContext& rc) {
  return rc.replay.draw_settled && !rc.replay.scene_subst.texture && rc.replay.nearest_count == 0 &&
         rc.replay.fb_subst.empty() && rc.replay.vol3d_bound.empty() && !rc.replay.set_allocator && !shadows_active();
}

// What a texture handle resolves to while it stands: the registrations
// (a new pool is one too), the pools, and the tuning every sampler is
// made under.
InputsStamp inputs_stamp(const RenderContext& rc) {
  const gfx::Tuning& t = *gfx::tuning();
  const float bias = t.lod_bias.load(std::memory_order_relaxed);
  uint32_t bias_bits;
  std::memcpy(&bias_bits, &bias, 4);
  // A change in any of these five words makes lasting_set_by_inputs forget all it has noted. The
  // bias goes in by its bits, as the stamp compares whole words.
  return {{gpu::g_bind_gen.load(std::memory_order_acquire), reinterpret_cast<uint64_t>(rc.guest.texture_pool.get()),
           reinterpret_cast<uint64_t>(rc.guest.sampler_pool.get()),
           static_cast<uint64_t>(static_cast<uint32_t>(t.anisotropy.load(std::memory_order_relaxed))), bias_bits}};
}

// The key of inputs a plain set's build made, and whether the set it comes
// to is to be noted by it (the lookup by inputs missed).
struct PlainInputs {
  LastingKey key;
  bool noted = false;
};

// A set of sampled textures and the program's uniform buffers: its kept
// set is looked up first by the texture handles and buffer descriptors
// its bindings hold, then by what they resolve to, before any write is made,
// the descriptors held on the stack till then. Null, with the writes
// made, when none is kept or the set may not be kept; `inputs` then
// holds the key the set made may be noted by.
// Inline in its one caller: every draw of a plain set passes through both.
// With a plan (set 0 only) its bindings are taken as the plan has them.
[[gnu::always_inline]] inline VkDescriptorSet find_plain(const pipeline::ProgLayout& layout, unsigned set,
                                                         DynamicOffsets& offsets, PlainInputs& inputs,
                                                         const SetPlan* plan) {
  // Relies on what set_plain promises: the written bindings are combined samplers or buffers, and
  // no more than the kMaxWrites that size these arrays and both keys. The steps are to note the
  // bindings, look up by inputs, resolve the textures, look up by the result, and make the writes
  // only if both lookups miss.
  RenderContext& rc = render_context();
  PlainWrite writes[LastingKey::kMaxWrites];
  const pipeline::BindingDesc* sampled[LastingKey::kMaxWrites];
  const shader_cache::DescriptorBinding* sampled_desc[LastingKey::kMaxWrites];
  VkDescriptorImageInfo images[LastingKey::kMaxWrites];
  VkDescriptorBufferInfo buffers[LastingKey::kMaxWrites];
  uint32_t write_count = 0, image_count = 0, buffer_count = 0;
  bool by_inputs = inputs_answer(rc);
  // A texture is only noted at this stage. Resolving it is the work that a hit by inputs saves, so
  // that waits until the first lookup has missed.
  auto put_texture = [&](const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding* d, uint64_t handle,
                         uint64_t shape) {
    const auto type = static_cast<VkDescriptorType>(b.type);
    writes[write_count++] = {b.binding, type, image_count};
    // The key of inputs only while it may answer: a draw it cannot pays nothing for it.
    if (by_inputs) inputs.key.handle(b.binding, type, handle, shape);
    sampled[image_count] = &b;
    sampled_desc[image_count++] = d;
  };
  // Each buffer resolved once: their descriptors are inputs too.
  auto put_buffer = [&](const pipeline::BindingDesc& b, const shader_cache::DescriptorBinding& d) {
    // Resolved at once, unlike a texture, for two reasons: the descriptor is part of the key of
    // inputs, and the dynamic offset must be collected even when a kept set answers, since the
    // bind needs it either way.
    const auto type = static_cast<VkDescriptorType>(b.type);
    writes[write_count++] = {b.binding, type, buffer_count};
    buffers[buffer_count] = set_buffer(b, d, offsets);
    if (by_inputs) inputs.key.buffer(b.binding, type, buffers[buffer_count]);
    buffer_count += 1;
  };
  if (plan) {
    // The plan holds its entries in the order of the bindings, so the dynamic offsets come out in
    // the same order as from the walk below.
    for (uint32_t i = 0; i < plan->count; ++i) {
      const PlanEntry& e = plan->entries[i];
      if (e.kind == PlanEntry::texture)
        put_texture(*e.binding, e.desc, *e.handle, e.shape);
      else if (e.kind == PlanEntry::buffer)
        put_buffer(*e.binding, *e.desc);
      else
        offsets.add(0);
    }
  } else {
    for (const pipeline::BindingDesc& b : layout.bindings) {
      const shader_cache::DescriptorBinding* d = written_binding(b, set, offsets);
      if (!d) continue;
      if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
        put_buffer(b, *d);
        continue;
      }
      uint64_t handle = 0;
      // One binding that no handle describes, or an image handle asked only for its size, turns
      // the lookup by inputs off for the whole set. The key begun so far is then left unused,
      // because `noted` stays false.
      if (by_inputs && !(reuse_handle(b, &handle) && d->meaning != shader_cache::BindingMeaning::image)) by_inputs = false;
      put_texture(b, d, handle, by_inputs ? view_shape(*d) : 0);
    }
  }
  // set_transient is tested here and not before the walk, because resolving a buffer may just have
  // raised it: a uniform buffer copied for alignment, for instance, lies in upload memory that a
  // kept set must not name.
  if (by_inputs && !rc.replay.set_transient && !rc.replay.set_allocator) {
    if (const VkDescriptorSet kept =
            lasting_set_by_inputs(rc.replay.lasting_sets, layout.set_layouts[set], inputs.key, inputs_stamp(rc)))
      return kept;
    // Set only after a miss, since lasting_note_inputs inserts without looking for an equal key.
    // Whoever comes to the set then notes it: the second lookup below, or build_set_with once it
    // has made one.
    inputs.noted = true;
  }
  LastingKey key;
  for (uint32_t i = 0; i < write_count; ++i) {
    const PlainWrite& p = writes[i];
    if (p.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
      images[p.info] = sampled_texture(*sampled[p.info], *sampled_desc[p.info]);
      key.image(p.binding, p.type, images[p.info]);
    } else {
      key.buffer(p.binding, p.type, buffers[p.info]);
    }
  }
  // Tested again, since resolving the textures can raise the flag as well, for instance for an
  // upscaled scene.
  if (!rc.replay.set_transient && !rc.replay.set_allocator) {
    if (const VkDescriptorSet kept = lasting_set_find(rc.replay.lasting_sets, layout.set_layouts[set], key)) {
      if (inputs.noted) lasting_note_inputs(rc.replay.lasting_sets, layout.set_layouts[set], inputs.key, kept);
      return kept;
    }
  }
  // The writes point into these, filled whole before any is made.
  rc.replay.set_image_infos.assign(images, images + image_count);
  rc.replay.set_buffer_infos.assign(buffers, buffers + buffer_count);
  rc.replay.set_writes.clear();
  for (uint32_t i = 0; i < write_count; ++i) {
    const PlainWrite& p = writes[i];
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = p.binding;
    w.descriptorCount = 1;
    w.descriptorType = p.type;
    if (p.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER)
      w.pImageInfo = &rc.replay.set_image_infos[p.info];
    else
      w.pBufferInfo = &rc.replay.set_buffer_infos[p.info];
    rc.replay.set_writes.push_back(w);
  }
  return VK_NULL_HANDLE;
}

// Appends a set's dynamic offsets for its bind, one per dynamic uniform
// buffer, 0 for one left unwritten.
void take_offsets(const pipeline::ProgLayout& layout, unsigned set, uint32_t* to, uint32_t* count) {
  // The layout's count decides how many offsets are added, because Vulkan wants exactly one per
  // dynamic descriptor: with 3 declared and 2 collected, the third is 0. The values are those of
  // the set's last build. A reuse slot's hit skips the build, which is fine as such a set holds
  // sampled textures alone and has no dynamic offset.
  const DynamicOffsets& o = render_context().replay.set_offsets[set];
  for (uint32_t k = 0; k < layout.dynamic_uniforms[set]; ++k) to[(*count)++] = k < o.count ? o.values[k] : 0;
}

// The next bind of the set's first texture starts the kept set's lines early.
void note_kept(const pipeline::ProgLayout& layout, unsigned set, const SetPlan* plan) {
  const LastingSets& c = render_context().replay.lasting_sets;
  if (plan) {
    // Without a texture in the plan, first_texture is kMaxEntries, which no count exceeds, so
    // nothing is noted.
    if (plan->first_texture < plan->count)
      note_handle_hints(*plan->entries[plan->first_texture].handle, c.last_slot_hint, c.last_words_hint);
    return;
  }
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.set != set || b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
    note_set_hints(b, c.last_slot_hint, c.last_words_hint);
    break;
  }
}

// build_set_resolved, and with a plan its set 0 as the plan has it.
[[gnu::always_inline]] inline VkDescriptorSet build_set_with(const pipeline::ProgLayout& layout, unsigned set,
                                                            const SetPlan* plan) {
  RenderContext& rc = render_context();
  RpScope set_zone(kRpSet0 + static_cast<int>(set & 3));
  RpScope build_zone(kRpBuild);
  rc.replay.sets_resolved += 1;
  // Must be cleared before any binding is resolved: the helpers only ever raise it, and one left
  // over from the last set would keep this one out of the lasting cache.
  rc.replay.set_transient = false;
  PlainInputs inputs;
  DynamicOffsets& offsets = rc.replay.set_offsets[set & 3];
  offsets.count = 0;

  // While tracing, even a plain set takes the general path, which has a zone for each kind of
  // binding and leaves the writes filled for the comparison below.
  if (layout.set_plain[set & 3] && !rc.replay.tracing) {
    if (const VkDescriptorSet kept = find_plain(layout, set, offsets, inputs, plan)) {
      note_kept(layout, set, plan);
      return kept;
    }
  } else {
    const size_t n = layout.bindings.size();
    rc.replay.set_writes.clear();
    rc.replay.set_buffer_infos.clear();
    rc.replay.set_image_infos.clear();
    rc.replay.set_texel_views.clear();
    // The writes point into these: none may reallocate while the set is built.
    rc.replay.set_writes.reserve(n);
    rc.replay.set_buffer_infos.reserve(n);
    rc.replay.set_image_infos.reserve(n);
    rc.replay.set_texel_views.reserve(n);
    for (const pipeline::BindingDesc& b : layout.bindings) {
      const shader_cache::DescriptorBinding* d = written_binding(b, set, offsets);
      if (!d) continue;
      VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstBinding = b.binding;
      w.descriptorCount = 1;
      w.descriptorType = static_cast<VkDescriptorType>(b.type);
      const int saved = gpu::t_pool_reason;
      switch (b.type) {
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER: {
          std::optional<RpScope> zone;
          if (fine_zones()) zone.emplace(kRpBuf);
          w.pBufferInfo = &rc.replay.set_buffer_infos.emplace_back(set_buffer(b, *d, offsets));
          break;
        }
        case VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER: {
          gpu::t_pool_reason = 5;
          std::optional<RpScope> zone;
          if (fine_zones()) zone.emplace(kRpTexel);
          VkBufferView view = VK_NULL_HANDLE;
          if (!texel_buffer(b, *d, b.type == VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, &view)) {
            // This way out passes by the restore at the end of the loop body, so the reason is put
            // back here; otherwise the bindings after it would be resolved under the texel
            // buffers' reason.
            gpu::t_pool_reason = saved;
            continue;
          }
          w.pTexelBufferView = &rc.replay.set_texel_views.emplace_back(view);
          break;
        }
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER: {
          std::optional<RpScope> zone;
          if (fine_zones()) zone.emplace(kRpTex);
          const VkDescriptorImageInfo& info = rc.replay.set_image_infos.emplace_back(sampled_texture(b, *d));
          w.pImageInfo = &info;
          break;
        }
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: {
          VkDescriptorImageInfo info{};
          if (!storage_image(b, *d, &info)) continue;
          w.pImageInfo = &rc.replay.set_image_infos.emplace_back(info);
          break;
        }
        default:
          gpu::note_unsupported("descriptor of an unhandled type (the binding stays unwritten)");
          continue;
      }
      gpu::t_pool_reason = saved;
      rc.replay.set_writes.push_back(w);
    }
  }

  // Counts the builds that came to the same writes as the set's build before, which shows how much
  // work was spent on sets that had not changed.
  if (rc.replay.tracing) {
    const uint64_t key = writes_key(layout, set, rc.replay.set_writes);
    if (rc.replay.last_set_key[set & 3] == key) rp_count(kRpSame0 + static_cast<int>(set & 3));
    rc.replay.last_set_key[set & 3] = key;
  }
  // Only descriptors that outlast the frame get here. lasting_set compares whole keys, makes and
  // writes the set when none is kept and says so in `written`, which is counted as a miss. If it
  // can make none, the build goes on to the frame's own cache and allocation.
  if (!rc.replay.set_transient && !rc.replay.set_allocator) {
    bool written = false;
    const VkDescriptorSet kept =
        lasting_set(rc.replay.lasting_sets, layout.set_layouts[set], rc.replay.set_writes.data(),
                    static_cast<uint32_t>(rc.replay.set_writes.size()), &written);
    if (written) rp_count(kRpMiss0 + static_cast<int>(set & 3));
    if (kept && inputs.noted) lasting_note_inputs(rc.replay.lasting_sets, layout.set_layouts[set], inputs.key, kept);
    if (kept) {
      note_kept(layout, set, plan);
      return kept;
    }
  }
  // A kept set answers most builds: only the others hash their writes.
  const uint64_t key = writes_key(layout, set, rc.replay.set_writes);
  // Serves the transient sets, so that draws with equal writes share one. The set's dynamic
  // offsets were collected above in any case, so a hit here can be bound straight away.
  if (const auto it = rc.replay.set_cache.find(key); it != rc.replay.set_cache.end()) return it->second;
  RpScope write_zone(kRpWrite);
  rp_count(kRpMiss0 + static_cast<int>(set & 3));
  const VkDescriptorSet result = allocate(layout.set_layouts[set], set);
  // Nothing is cached for a failed allocation, so the next build with these writes tries again.
  if (!result) return VK_NULL_HANDLE;
  for (VkWriteDescriptorSet& w : rc.replay.set_writes) w.dstSet = result;
  if (!rc.replay.set_writes.empty())
    vkUpdateDescriptorSets(vkdev_for_sets(), static_cast<uint32_t>(rc.replay.set_writes.size()),
                           rc.replay.set_writes.data(), 0, nullptr);
  rc.replay.set_cache.emplace(key, result);
  return result;
}

}  // namespace

VkDescriptorSet build_set_resolved(const pipeline::ProgLayout& layout, unsigned set) {
  return build_set_with(layout, set, nullptr);
}

namespace {

// Everything a slot was checked under but its handles.
[[gnu::always_inline]] inline bool reuse_slot_state_same(const SetReuseSlot& o, const pipeline::ProgLayout& layout, uint64_t bind_gen,
                           uint64_t nearest) {
  RenderContext& rc = render_context();
  // Each of these can change what the same handle resolves to: a new registration or pool, or
  // another picture standing in for the scene. The layout is compared by address.
  return o.layout == &layout && o.set_epoch == rc.replay.set_epoch && o.bind_gen == bind_gen &&
         o.texture_pool == rc.guest.texture_pool.get() && o.sampler_pool == rc.guest.sampler_pool.get() &&
         o.scene_texture == rc.replay.scene_subst.texture && o.scene_view == rc.replay.scene_subst.view &&
         o.nearest_hash == nearest;
}

[[gnu::always_inline]] inline VkDescriptorSet reuse_hit(const SetReuseSlot& slot) {
  rp_count(kRpReuse);
  split_count(kSplitReuseHit);
  return slot.result;
}

// Nothing a list binds has changed since the slot was checked: its
// handles are the ones it holds.
[[gnu::always_inline]] inline bool slot_answers(const SetReuseSlot& slot, const pipeline::ProgLayout& layout,
                                                uint64_t bind_gen, uint64_t nearest) {
  // A handle read out of a buffer can change without a bind, which handle_serial would not show.
  // Slots with such a handle have from_bindings false and go on to build_set_compared, which reads
  // the handles again.
  return slot.result && slot.from_bindings && slot.handle_serial == render_context().replay.handle_serial &&
         reuse_slot_state_same(slot, layout, bind_gen, nearest);
}

// The slot's handles read again and compared, or the set built; out of
// line so that the unchanged set in front of it costs its checks alone.
[[gnu::noinline]] VkDescriptorSet build_set_compared(const pipeline::ProgLayout& layout, unsigned set,
                                                     SetReuseSlot& slot, uint64_t bind_gen, uint64_t nearest) {
  RenderContext& rc = render_context();
  // A set holding more than sampled textures is built before a candidate is
  // kept: the layout says so (build_set), and the walk below leaves at its
  // first other binding.
  if (layout.set_mixed[set & 3]) return build_set_resolved(layout, set);
  // The candidate takes down the present state and handles first and replaces the slot only once
  // the set is built. The early returns on the way leave the slot as it was.
  SetReuseSlot cand;
  cand.layout = &layout;
  cand.set_epoch = rc.replay.set_epoch;
  cand.bind_gen = bind_gen;
  cand.texture_pool = rc.guest.texture_pool.get();
  cand.sampler_pool = rc.guest.sampler_pool.get();
  cand.scene_texture = rc.replay.scene_subst.texture;
  cand.scene_view = rc.replay.scene_subst.view;
  cand.nearest_hash = nearest;
  cand.from_bindings = true;
  cand.handle_serial = rc.replay.handle_serial;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.set != set) continue;
    if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || cand.handle_count == kMaxHandles)
      return build_set_resolved(layout, set);
    uint64_t handle = 0;
    if (!reuse_handle(b, &handle)) return build_set_resolved(layout, set);
    if (const shader_cache::DescriptorBinding* d = reflected(b); d && d->meaning == shader_cache::BindingMeaning::texture_in_buffer)
      cand.from_bindings = false;
    cand.handles[cand.handle_count++] = handle;
  }
  // With no texture there is nothing to compare, and an empty list would match any other empty
  // one, so the set is built.
  if (cand.handle_count == 0) return build_set_resolved(layout, set);
  if (slot.result && reuse_slot_state_same(slot, layout, bind_gen, nearest) && slot.handle_count == cand.handle_count &&
      std::equal(cand.handles, cand.handles + cand.handle_count, slot.handles)) {
    // The serial moved but the handles came out the same, as when a texture is bound again or
    // changed and changed back. Taking over the new serial lets the next build answer from the
    // short check in build_set.
    slot.from_bindings = cand.from_bindings;
    slot.handle_serial = cand.handle_serial;
    return reuse_hit(slot);
  }
  split_count(kSplitReuseMiss);
  cand.result = build_set_resolved(layout, set);
  // Stored even if the build failed: both checks ask for a result first, so a slot holding null
  // answers nothing and the set is tried again.
  slot = cand;
  return cand.result;
}

[[gnu::noinline]] VkDescriptorSet build_set_checked(const pipeline::ProgLayout& layout, unsigned set) {
  RenderContext& rc = render_context();
  if (!set_reuse() || rc.replay.tracing || shadows_active()) return build_set_resolved(layout, set);
  SetReuseSlot& slot = rc.replay.set_slots[set & 3];
  const uint64_t bind_gen = gpu::g_bind_gen.load(std::memory_order_acquire);
  // Stays 0 without nearest inputs, the same value build_set passes in its inline check, so a slot
  // filled here can answer there. Otherwise the count and then up to 8 texture pointers are folded
  // in order.
  uint64_t nearest = 0;
  if (rc.replay.nearest_count != 0) {
    nearest = rc.replay.nearest_count;
    for (uint32_t i = 0; i < rc.replay.nearest_count && i < 8; ++i)
      nearest = fold_handle(nearest, rc.replay.nearest_inputs[i]);
  }
  if (slot_answers(slot, layout, bind_gen, nearest)) return reuse_hit(slot);
  return build_set_compared(layout, set, slot, bind_gen, nearest);
}

}  // namespace

// Sorts each request by cost: a mixed set is built at once, an unchanged one is answered from its
// slot after a few comparisons, and the rest go out of line. The slot read here is the one that
// build_set_compared fills.
VkDescriptorSet build_set(const pipeline::ProgLayout& layout, unsigned set) {
  RenderContext& rc = render_context();
  // A set holding more than sampled textures is never kept in a slot:
  // once the setting is read it is built at once.
  if (layout.set_mixed[set & 3] && g_set_reuse >= 0) return build_set_resolved(layout, set);
  // The unchanged set without an upscaler input, inline; everything else
  // (the settings read, tracing, shadows, a handle read again) out of line.
  const SetReuseSlot& slot = rc.replay.set_slots[set & 3];
  if (g_set_reuse > 0 && !rc.replay.tracing && !shadows_active() && rc.replay.nearest_count == 0 &&
      slot_answers(slot, layout, gpu::g_bind_gen.load(std::memory_order_acquire), 0))
    return reuse_hit(slot);
  return build_set_checked(layout, set);
}

// Works out ahead of the draws what find_plain would otherwise find by walking the bindings, for
// programs that use set 0 alone. `usable` turns true only at the end, so a return on the way
// leaves a plan that must not be used. The entries point at the layout's own bindings, so the
// layout must stay in place as long as the plan.
void make_set_plan(const pipeline::ProgLayout& layout, SetPlan* plan) {
  plan->layout = &layout;
  plan->usable = false;
  plan->count = 0;
  plan->first_texture = SetPlan::kMaxEntries;
  // A mixed plain set is always built whole (build_set), so no reuse slot
  // is passed by.
  if (!layout.set_used[0] || layout.set_used[1] || layout.set_used[2] || layout.set_used[3] || !layout.set_plain[0] ||
      !layout.set_mixed[0])
    return;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (b.set != 0 || plan->count == SetPlan::kMaxEntries) return;
    const shader_cache::DescriptorBinding* d = reflected(b);
    PlanEntry e;
    e.binding = &b;
    e.desc = d;
    if (!d) {
      // Without a reflection the binding gets no write. A dynamic one still owes the bind an
      // offset and so gets an entry; any other is left out.
      if (b.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) continue;
      e.kind = PlanEntry::zero_offset;
    } else if (b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
      // Textures the bound handle words name, of shapes the settled check answers.
      e.handle = texture_handle_word(b);
      // The address of the handle word is stored, not its value, so each draw reads the handle
      // bound at that time. A binding without such a word, or one that samples a volume (dim 2),
      // makes the whole plan unusable.
      if (!e.handle || d->dim == 2) return;
      e.kind = PlanEntry::texture;
      e.shape = view_shape(*d);
      if (plan->first_texture == SetPlan::kMaxEntries) plan->first_texture = plan->count;
    } else if (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) {
      e.kind = PlanEntry::buffer;
    } else {
      return;
    }
    plan->entries[plan->count++] = e;
  }
  plan->usable = true;
}

// False tells the caller to skip the draw or dispatch: no frame is current, or a set could not be
// made. Each set is built before its offsets are taken, because the build is what collects them.
// The plan is used only when set 0 is the single set of the layout.
bool bind_sets(const pipeline::ProgLayout& layout, VkPipelineBindPoint bind_point, const SetPlan* plan) {
  RenderContext& rc = render_context();
  if (!rc.replay.cur_frame) return false;
  const VkCommandBuffer cmd = rc.replay.cur_frame->cmd;
  // Most programs use set 0 alone: one bind, whether runs are merged or not.
  if (layout.set_used[0] && !layout.set_used[1] && !layout.set_used[2] && !layout.set_used[3]) {
    const VkDescriptorSet s = plan ? build_set_with(layout, 0, plan) : build_set(layout, 0);
    if (!s) {
      log_once("set-alloc", "a descriptor set could not be allocated: the draw or dispatch is skipped");
      return false;
    }
    RpScope zone(kRpBind);
    uint32_t offsets[pipeline::kMaxDynamicUniforms];
    uint32_t n = 0;
    take_offsets(layout, 0, offsets, &n);
    vkCmdBindDescriptorSets(cmd, bind_point, layout.pipeline_layout, 0, 1, &s, n, offsets);
    split_count(kSplitBindCalls);
    return true;
  }
  bool all = true;
  VkDescriptorSet run[4];
  uint32_t first = 0, count = 0;
  // The run's dynamic offsets, set after set.
  uint32_t offsets[pipeline::kMaxDynamicUniforms];
  uint32_t offset_count = 0;
  // Binds the sets gathered so far in one call. Vulkan numbers them upward from `first`, so a run
  // may hold only neighbouring indices. With sets 0, 1 and 3 used, the gap at 2 binds 0 and 1
  // together, and the last flush binds 3 alone: two calls for three sets.
  auto flush = [&] {
    if (count == 0) return;
    RpScope zone(kRpBind);
    vkCmdBindDescriptorSets(cmd, bind_point, layout.pipeline_layout, first, count, run, offset_count, offsets);
    split_count(kSplitBindCalls);
    if (count > 1) split_count(kSplitMergedAway, count - 1);
    count = 0;
    offset_count = 0;
  };
  const bool coalesce = bind_coalesce_on();
  for (unsigned i = 0; i < 4; ++i) {
    if (!layout.set_used[i]) {
      flush();
      continue;
    }
    const VkDescriptorSet s = build_set(layout, i);
    // A failed set ends the run, as an unused one does, so the sets after it keep their right
    // indices. They are still built and bound, but the answer is false.
    if (!s) {
      all = false;
      flush();
      continue;
    }
    // Without merging, each set is bound as soon as it is built and the run stays empty, so the
    // calls to flush do nothing.
    if (!coalesce) {
      RpScope zone(kRpBind);
      take_offsets(layout, i, offsets, &offset_count);
      vkCmdBindDescriptorSets(cmd, bind_point, layout.pipeline_layout, i, 1, &s, offset_count, offsets);
      offset_count = 0;
      split_count(kSplitBindCalls);
      continue;
    }
    if (count == 0) first = i;
    run[count++] = s;
    take_offsets(layout, i, offsets, &offset_count);
  }
  flush();
  if (!all) log_once("set-alloc", "a descriptor set could not be allocated: the draw or dispatch is skipped");
  return all;
}

void detail::set_allocator(SetAllocator allocator) { render_context().replay.set_allocator = std::move(allocator); }
uint64_t detail::sets_resolved() { return render_context().replay.sets_resolved; }
// Puts the reuse slots, the log memory, the allocator and the counters back to their first state,
// and has both settings read again at the next build. The kept sets and the frame's set cache are
// not touched.
void detail::sets_reset() {
  RenderContext& rc = render_context();
  for (SetReuseSlot& s : rc.replay.set_slots) s = SetReuseSlot{};
  rc.replay.set_logged_keys.clear();
  rc.replay.set_allocator = nullptr;
  rc.replay.sets_resolved = 0;
  g_set_reuse = -1;
  g_null_format_read = 0;
  g_null_format.clear();
  for (uint64_t& k : rc.replay.last_set_key) k = 0;
  rc.replay.set_feedback_logs = 0;
}

}  // namespace zolt::nvn::replay
