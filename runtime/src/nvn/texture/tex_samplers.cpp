// Samplers cached by their whole guest description, the dummy sampler,
// and texel-buffer views over guest memory, cached by buffer range and
// format. Samplers are the render thread's; the buffer views have their
// own lock, since the pools forget buffers from wherever they free them.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/gauge.h"
#include "core/log.h"
#include "gfx/frame_limiter.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_view.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_guard.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pools.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::texture {
namespace tex {
namespace {

constexpr const char* kTexSamplersTag = "nvn.tex";
constexpr uint64_t kDummyViewBytes = 0xffe0;

// Test stand-ins for the device's sampler facts and the description hash.
const detail::SamplerFacts* g_facts = nullptr;
uint64_t (*g_hash_override)(const uint32_t* words) = nullptr;

// The buffer comes first in the ordering, so all views of one buffer are neighbours in the map.
// take_views depends on that: it finds the first one and walks forward. Another field ahead of the
// buffer would break the walk.
struct BufViewKey {
  VkBuffer buffer;
  uint64_t offset;
  uint64_t range;
  VkFormat format;
  bool operator<(const BufViewKey& o) const {
    return std::tie(buffer, offset, range, format) < std::tie(o.buffer, o.offset, o.range, o.format);
  }
};

// Texel-buffer views: the pools forget buffers from whichever thread frees them.
std::mutex g_bv_mu;
// A null value is a remembered failure, not an absent view.
std::map<BufViewKey, VkBufferView> g_bv;

// The device's buffer-format answers, once a format, for any thread that asks.
std::mutex g_caps_mu;
// Entries are added and not removed, so an answer is that of the device present when the format
// was first asked about.
std::map<VkFormat, VkFormatFeatureFlags> g_caps;

// A test stand-in for resolving guest memory to a pool buffer.
std::mutex g_resolver_mu;
detail::ResolveFn g_resolver;

// Without test facts this dereferences gpu::device(); sampler_for gets here only after
// gpu::installed() has answered true.
detail::SamplerFacts device_facts() {
  if (g_facts) return *g_facts;
  const gfx::Device& d = *gpu::device();
  return {d.custom_border_color, d.mirror_clamp_to_edge, d.sampler_anisotropy, d.props.limits.maxSamplerAnisotropy,
          d.sampler_lod_bias};
}

// Picks the nearest of Vulkan's three fixed border colours by squared distance over four channels,
// for devices without custom ones. A float border of (0.9, 0.9, 0.9, 1) is 3.43 from transparent
// black, 2.43 from opaque black and 0.03 from white, so it becomes white.
VkBorderColor standard_border(const gpu::SamplerInfo& s) {
  float c[4];
  for (int i = 0; i < 4; ++i) {
    // The same 16 bytes are read as floats for kind 0, as signed integers for kind 1 and as
    // unsigned ones otherwise. memcpy avoids any aliasing or alignment assumption.
    if (s.border_kind == 0) {
      std::memcpy(&c[i], s.border + 4 * i, 4);
    } else if (s.border_kind == 1) {
      int32_t v;
      std::memcpy(&v, s.border + 4 * i, 4);
      c[i] = static_cast<float>(v);
    } else {
      uint32_t v;
      std::memcpy(&v, s.border + 4 * i, 4);
      c[i] = static_cast<float>(v);
    }
  }
  // For the integer kinds white is 1 in each channel, not the largest integer, as in Vulkan's
  // integer border colours.
  static constexpr float kChoices[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1, 1}};
  // A NaN in any channel makes all three distances NaN. The first choice is taken unconditionally
  // and no later comparison succeeds, so the result is transparent black.
  int best = 0;
  float best_d = 0;
  for (int k = 0; k < 3; ++k) {
    float d = 0;
    for (int i = 0; i < 4; ++i) d += (c[i] - kChoices[k][i]) * (c[i] - kChoices[k][i]);
    // A NaN distance never wins; a tie keeps the earlier.
    if (k == 0 || d < best_d) {
      best = k;
      best_d = d;
    }
  }
  const bool f = s.border_kind == 0;
  switch (best) {
    case 0: return f ? VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK : VK_BORDER_COLOR_INT_TRANSPARENT_BLACK;
    case 1: return f ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK : VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    default: return f ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE : VK_BORDER_COLOR_INT_OPAQUE_WHITE;
  }
}

// Turns a description into a Vulkan sampler, replacing or dropping what the device cannot do, and
// returns null if creation fails. It does not touch the cache: sampler_for stores the result and
// chooses the fallback.
VkSampler make_sampler(const gpu::SamplerInfo& s) {
  Samplers& samplers = render_state().samplers;
  const detail::SamplerFacts facts = device_facts();
  const int min = static_cast<int>(s.min_filter);
  const bool mips = gpu::min_filter_uses_mips(min);
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = gpu::vk_mag_filter(static_cast<int>(s.mag_filter));
  info.minFilter = gpu::vk_min_filter(min);
  // A filter without mips has no mipmap part to translate. NEAREST here, together with the zero
  // LOD limits set further down, keeps sampling on the view's base level.
  info.mipmapMode = mips ? gpu::vk_mipmap_mode(min) : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  // Mirror-clamp is a device feature of its own. Mirrored repeat gives the same texels for
  // coordinates from -1 to 1 and differs beyond that, where it goes on mirroring instead of
  // holding the edge.
  auto mode = [&](uint32_t wrap) {
    const VkSamplerAddressMode m = gpu::vk_address_mode(static_cast<int>(wrap));
    return m == VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE && !facts.mirror_clamp
               ? VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT
               : m;
  };
  info.addressModeU = mode(s.wrap_s);
  info.addressModeV = mode(s.wrap_t);
  info.addressModeW = mode(s.wrap_r);
  info.mipLodBias = s.lod_bias;
  // A device that cannot bias samples the levels its own LOD picks: the
  // picture is sharper or blurrier than the game asked, so it is said once.
  if (s.lod_bias != 0.0f && !facts.lod_bias) {
    info.mipLodBias = 0.0f;
    if (!samplers.lod_bias_noted) {
      // The flag lives in the render state's Samplers, which shutdown_samplers resets, so the
      // warning can appear once more after a shutdown.
      samplers.lod_bias_noted = true;
      logf(LogLevel::warning, texture::tex::kTexSamplersTag,
           "sampler LOD bias %.2f: the device cannot bias samplers; sampled without it", static_cast<double>(s.lod_bias));
    }
  }
  info.minLod = mips ? s.min_lod : 0.0f;
  info.maxLod = mips ? s.max_lod : 0.0f;
  // Vulkan rejects a value above the device limit, so a request for 16 on a device that stops at 8
  // becomes 8. At 1 or below, anisotropy stays off.
  if (s.max_anisotropy > 1.0f && facts.anisotropy) {
    info.anisotropyEnable = VK_TRUE;
    info.maxAnisotropy = std::min(s.max_anisotropy, facts.max_anisotropy);
  }
  if (s.compare_mode == 1) {
    info.compareEnable = VK_TRUE;
    info.compareOp = gpu::vk_compare_op(static_cast<int>(s.compare_func));
  }
  // The value is ignored for the Vulkan sampler but is still among the hashed words, so
  // descriptions that differ in it alone normally get separate samplers.
  if (s.reduction != 0 && !samplers.reduction_noted) {
    samplers.reduction_noted = true;
    gpu::note_unsupported("sampler reduction (min/max filtering): not enabled on the device, ignored");
  }
  // Declared outside the branch because info.pNext may point at it until vkCreateSampler returns.
  VkSamplerCustomBorderColorCreateInfoEXT custom{};
  custom.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
  if (facts.custom_border) {
    // The Vulkan colour is a union, so the raw bytes go in unconverted; borderColor below says
    // whether they are floats or integers.
    std::memcpy(custom.customBorderColor.uint32, s.border, 16);
    // An undefined format leaves the sampler usable with views of different formats. Vulkan allows
    // that only with customBorderColorWithoutFormat, so facts.custom_border has to cover that
    // feature too.
    custom.format = VK_FORMAT_UNDEFINED;
    info.pNext = &custom;
    info.borderColor = s.border_kind == 0 ? VK_BORDER_COLOR_FLOAT_CUSTOM_EXT : VK_BORDER_COLOR_INT_CUSTOM_EXT;
  } else {
    info.borderColor = standard_border(s);
  }
  VkSampler sampler = VK_NULL_HANDLE;
  if (vkCreateSampler(gpu::vkdev(), &info, nullptr, &sampler) != VK_SUCCESS) return VK_NULL_HANDLE;
  // The gauge counts live samplers: this add and the one in make_dummy_sampler are balanced by the
  // subs in shutdown_samplers.
  vk_gauge_samplers().add();
  return sampler;
}

// The lock is held across the driver query, so two threads asking about one new format cannot both
// miss and query it.
VkFormatFeatureFlags buffer_features(VkFormat f) {
  std::lock_guard hold(g_caps_mu);
  if (auto it = g_caps.find(f); it != g_caps.end()) return it->second;
  VkFormatProperties p{};
  vkGetPhysicalDeviceFormatProperties(gpu::device()->physical, f, &p);
  g_caps.emplace(f, p.bufferFeatures);
  return p.bufferFeatures;
}

bool buffer_format_ok(VkFormat f, bool storage) {
  const VkFormatFeatureFlags want =
      storage ? VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT : VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT;
  // The undefined test comes first, which keeps that value out of the driver query and out of
  // g_caps.
  return f != VK_FORMAT_UNDEFINED && (buffer_features(f) & want) == want;
}

// Bytes of one texel of the uncompressed colour formats a texel buffer
// can have; 0 for any other.
uint32_t texel_bytes(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UNORM: case VK_FORMAT_R8_SNORM: case VK_FORMAT_R8_UINT: case VK_FORMAT_R8_SINT:
      return 1;
    case VK_FORMAT_R8G8_UNORM: case VK_FORMAT_R8G8_SNORM: case VK_FORMAT_R8G8_UINT: case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R16_UNORM: case VK_FORMAT_R16_SNORM: case VK_FORMAT_R16_UINT: case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16_SFLOAT: case VK_FORMAT_R5G6B5_UNORM_PACK16: case VK_FORMAT_B5G6R5_UNORM_PACK16:
      return 2;
    case VK_FORMAT_R8G8B8A8_UNORM: case VK_FORMAT_R8G8B8A8_SNORM: case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT: case VK_FORMAT_R8G8B8A8_SRGB: case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB: case VK_FORMAT_A2B10G10R10_UNORM_PACK32: case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32: case VK_FORMAT_R16G16_UNORM: case VK_FORMAT_R16G16_SNORM:
    case VK_FORMAT_R16G16_UINT: case VK_FORMAT_R16G16_SINT: case VK_FORMAT_R16G16_SFLOAT: case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT: case VK_FORMAT_R32_SFLOAT:
      return 4;
    case VK_FORMAT_R16G16B16A16_UNORM: case VK_FORMAT_R16G16B16A16_SNORM: case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT: case VK_FORMAT_R16G16B16A16_SFLOAT: case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT: case VK_FORMAT_R32G32_SFLOAT:
      return 8;
    case VK_FORMAT_R32G32B32_UINT: case VK_FORMAT_R32G32B32_SINT: case VK_FORMAT_R32G32B32_SFLOAT:
      return 12;
    case VK_FORMAT_R32G32B32A32_UINT: case VK_FORMAT_R32G32B32A32_SINT: case VK_FORMAT_R32G32B32A32_SFLOAT:
      return 16;
    default:
      // Zero is not a refusal: tex_buffer_view then tries the block size from the format table.
      return 0;
  }
}

gpu::BufRef resolve(uint64_t address, uint64_t size) {
  {
    std::lock_guard hold(g_resolver_mu);
    if (g_resolver) return g_resolver(address, size);
  }
  return gpu::resolve_buffer(address, size);
}

// Takes the views of `buffer` out of the cache; the caller holds the lock.
std::vector<VkBufferView> take_views(VkBuffer buffer) {
  std::vector<VkBufferView> views;
  // Zero offset, zero range and the undefined format, which is 0, sort no later than any real key
  // of this buffer, so the search lands on its first entry.
  auto it = g_bv.lower_bound({buffer, 0, 0, VK_FORMAT_UNDEFINED});
  while (it != g_bv.end() && it->first.buffer == buffer) {
    // Remembered failures are erased as well, which lets their keys be tried again, but they have
    // no handle to destroy.
    if (it->second) views.push_back(it->second);
    it = g_bv.erase(it);
  }
  return views;
}

void destroy_buffer_views(const std::vector<VkBufferView>& views) {
  if (views.empty() || !gpu::installed()) return;
  // Reported while the handles still name these views; once destroyed, a driver may give the same
  // value to a new view.
  gpu::note_destroyed(views);
  for (VkBufferView v : views) vkDestroyBufferView(gpu::vkdev(), v, nullptr);
}

}  // namespace

// Mixes all 18 words. A multiply carries bits upward only, so the shift by 29 brings high bits
// back down before the next word. Collisions are harmless, since sampler_for compares whole
// descriptions. The words are raw bits: 0.0f and -0.0f hash differently.
uint64_t sampler_hash(const uint32_t* w) {
  if (g_hash_override) return g_hash_override(w);
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t h = (0x14650fb0739d0383ull ^ w[0]) * kPrime;
  for (int i = 1; i < 18; ++i) h = (h ^ (h >> 29) ^ w[i]) * kPrime;
  return h ^ (h >> 29);
}

// Destroys the samplers at once, not through defer_destroy, so the GPU must have finished with
// them. If the device is gone, the handles are dropped without a Vulkan call. The reset at the end
// also clears the dummy and the once-only notes.
void shutdown_samplers() {
  Samplers& samplers = render_state().samplers;
  if (gpu::installed()) {
    const VkDevice dev = gpu::vkdev();
    for (auto& [hash, list] : samplers.cache)
      for (const SamplerEntry& e : list) {
        vkDestroySampler(dev, e.sampler, nullptr);
        vk_gauge_samplers().sub();
      }
    if (samplers.dummy) {
      vkDestroySampler(dev, samplers.dummy, nullptr);
      vk_gauge_samplers().sub();
    }
  }
  samplers = Samplers{};
}

VkFormat shader_partner(VkFormat f, int sample_kind);

namespace detail {
// Keeps the pointer, not a copy: the facts must outlive their use, until null is set again.
// Samplers already in the cache stay as they were made.
void set_sampler_facts(const SamplerFacts* facts) { g_facts = facts; }
void set_sampler_hash(uint64_t (*hash)(const uint32_t* words)) { g_hash_override = hash; }
void set_resolver(ResolveFn fn) {
  std::lock_guard hold(g_resolver_mu);
  g_resolver = std::move(fn);
}
// Adds up the lists rather than counting hashes, so colliding descriptions count separately. The
// dummy sampler is not included.
size_t sampler_count() {
  Samplers& samplers = render_state().samplers;
  size_t n = 0;
  for (const auto& [hash, list] : samplers.cache) n += list.size();
  return n;
}
}  // namespace detail

}  // namespace tex


namespace {
// Out of line, so that the made sampler asked for on every draw costs its check alone.
[[gnu::noinline]] VkSampler make_dummy_sampler(Samplers& samplers) {
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = info.minFilter = VK_FILTER_NEAREST;
  info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkSampler s = VK_NULL_HANDLE;
  if (vkCreateSampler(gpu::vkdev(), &info, nullptr, &s) != VK_SUCCESS) return VK_NULL_HANDLE;
  vk_gauge_samplers().add();
  // Stored only on success, so a failed creation is tried again at the next request.
  samplers.dummy = s;
  return s;
}
}  // namespace

// Null means either that there is no device or that creation failed.
VkSampler dummy_sampler() {
  Samplers& samplers = render_state().samplers;
  if (samplers.dummy || !gpu::installed()) [[likely]] return samplers.dummy;
  return make_dummy_sampler(samplers);
}

// Finds or makes the sampler for a description after applying the user's tuning. The tuning goes
// in before the key is built, so a changed setting leads to a new sampler while older ones stay
// until shutdown_samplers. A failed creation is not cached: the dummy is returned and the next
// call tries again.
VkSampler sampler_for(const gpu::SamplerInfo& given) {
  Samplers& samplers = render_state().samplers;
  if (!gpu::installed()) return VK_NULL_HANDLE;
  gpu::SamplerInfo s = given;
  // Comparison samplers keep the game's exact values, since extra anisotropy or bias would change
  // the outcome of depth comparisons.
  if (s.compare_mode != 1) {
    const gfx::Tuning& tuning = *gfx::tuning();
    const int32_t level = tuning.anisotropy.load(std::memory_order_relaxed);
    const float bias = tuning.lod_bias.load(std::memory_order_relaxed);
    const int min = static_cast<int>(s.min_filter);
    const bool mips = gpu::min_filter_uses_mips(min);
    // Raises the game's value and does not lower it: 4 with a level of 16 becomes 16, while 16
    // with a level of 8 stays 16. Samplers with a nearest filter or without mips are left alone;
    // make_sampler applies the device limit later.
    if (mips && level >= 2 && gpu::vk_min_filter(min) == VK_FILTER_LINEAR &&
        gpu::vk_mag_filter(static_cast<int>(s.mag_filter)) == VK_FILTER_LINEAR)
      s.max_anisotropy = std::max(s.max_anisotropy, static_cast<float>(level));
    if (bias != 0.0f && mips) s.lod_bias += bias;
  }
  uint32_t words[18];
  // The array is 72 bytes. A field added to SamplerInfo stops the build here until this array and
  // the loop in sampler_hash grow with it. Padding would be hashed too, so the struct must have
  // none.
  static_assert(sizeof words == sizeof s);
  std::memcpy(words, &s, sizeof words);
  // The reference is still good after make_sampler, which changes only the noted flags of the
  // render state's Samplers.
  std::vector<SamplerEntry>& list = samplers.cache[tex::sampler_hash(words)];
  for (const SamplerEntry& e : list)
    if (e.info == s) [[likely]]
      return e.sampler;
  const VkSampler made = texture::tex::make_sampler(s);
  if (!made) {
    logf(LogLevel::warning, texture::tex::kTexSamplersTag, "vkCreateSampler failed: the dummy sampler is used");
    return dummy_sampler();
  }
  list.push_back({s, made});
  return made;
}

// Applies the limits of the texture's image format before the tuning. If that turns a filter to
// nearest, the linear test in the other overload keeps the tuning from raising anisotropy again.
VkSampler sampler_for(const gpu::SamplerInfo& given, gpu::Texture* t) {
  const TexGpu* g = tex_gpu(t);
  if (!g) return sampler_for(given);
  gpu::SamplerInfo s = given;
  int min = static_cast<int>(s.min_filter), mag = static_cast<int>(s.mag_filter);
  float aniso = s.max_anisotropy;
  if (gpu::format_guard().limit_sampler(g->format, &min, &mag, &aniso)) {
    s.min_filter = static_cast<uint32_t>(min);
    s.mag_filter = static_cast<uint32_t>(mag);
    s.max_anisotropy = aniso;
  }
  return sampler_for(s);
}

// The lock is held through the creation, so two threads that want the same range and format share
// one view instead of making two.
VkBufferView make_buffer_view(VkBuffer buffer, uint64_t offset, uint64_t range, VkFormat format) {
  std::lock_guard hold(texture::tex::g_bv_mu);
  const texture::tex::BufViewKey key{buffer, offset, range, format};
  if (auto it = texture::tex::g_bv.find(key); it != texture::tex::g_bv.end()) return it->second;
  VkBufferView view = VK_NULL_HANDLE;
  if (buffer && gpu::installed()) {
    VkBufferViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO;
    info.buffer = buffer;
    info.format = format;
    info.offset = offset;
    info.range = range;
    if (vkCreateBufferView(gpu::vkdev(), &info, nullptr, &view) != VK_SUCCESS) view = VK_NULL_HANDLE;
  }
  // A failure is kept too: the key is not tried again until the buffer goes.
  texture::tex::g_bv.emplace(key, view);
  return view;
}

// Shows a texture's guest bytes as a texel buffer: chooses the format, finds the address, counts
// texels, resolves the pool buffer and checks the device's limits. A null return before the end
// leaves the out parameters untouched; they are set once all checks pass, even if the view itself
// then cannot be made.
VkBufferView tex_buffer_view(gpu::Texture* t, const gpu::TextureViewInfo* view, int sample_kind, VkFormat format, bool storage,
                             uint64_t* out_address, uint64_t* out_size, VkFormat* out_format) {
  if (!t || !t->format || t->info.width < 1 || !gpu::installed()) return VK_NULL_HANDLE;
  const gpu::FormatInfo* entry = t->format;
  if (view && view->format_set)
    if (const gpu::FormatInfo* own = gpu::format_info(static_cast<int>(view->format))) entry = own;
  // A format given by the caller counts for storage views only; a sampled view takes the one from
  // the table entry.
  VkFormat f = storage && format ? format : static_cast<VkFormat>(entry->vk);
  if (f == VK_FORMAT_UNDEFINED) return VK_NULL_HANDLE;
  if (sample_kind) f = tex::shader_partner(f, sample_kind);
  // Pool buffers carry both texel-buffer usages, and a view of such a
  // buffer is valid only in a format that serves both.
  if (!texture::tex::buffer_format_ok(f, storage) || !texture::tex::buffer_format_ok(f, !storage)) return VK_NULL_HANDLE;

  uint64_t address = reinterpret_cast<uint64_t>(t->storage);
  if (!address && t->held_pool && t->held_pool->storage) address = t->held_pool->storage + t->held_offset;
  if (!address) return VK_NULL_HANDLE;

  // Measured on f and not on the table entry, because the caller's storage format or
  // shader_partner may have replaced the entry's format.
  uint64_t texel = texture::tex::texel_bytes(f);
  if (!texel) texel = entry->block_bytes;
  if (!texel) return VK_NULL_HANDLE;
  uint64_t count;
  // For this target the width is the texel count. Otherwise the storage size decides, in whole
  // texels: 1000 bytes at 16 each give 62. The product of the dimensions serves when the storage
  // size is below one texel.
  if (t->info.target == 10) {
    count = static_cast<uint64_t>(t->info.width);
  } else if (t->storage_size >= texel) {
    count = t->storage_size / texel;
  } else {
    count = static_cast<uint64_t>(std::max(t->info.width, 1)) * static_cast<uint64_t>(std::max(t->info.height, 1)) *
            static_cast<uint64_t>(std::max(t->info.depth, 1));
  }
  count = std::min<uint64_t>(count, gpu::device()->props.limits.maxTexelBufferElements);
  const uint64_t bytes = count * texel;

  const gpu::BufRef r = texture::tex::resolve(address, bytes);
  // The dummy buffer counts as no answer, so the caller gets null rather than a view of unrelated
  // bytes.
  if (!r.buffer || r.buffer == gpu::dummy_buffer()) return VK_NULL_HANDLE;
  const uint64_t align = std::max<uint64_t>(gpu::device()->props.limits.minTexelBufferOffsetAlignment, 1);
  // Refused instead of rounded down: a view that began earlier would shift each texel the shader
  // reads.
  if (r.offset % align) return VK_NULL_HANDLE;
  // Cut to what the buffer has from this offset, then to whole texels: 1000 bytes at 12 each
  // become 996, or 83 texels. Less than one texel gives 0.
  const uint64_t range = std::min(r.range, bytes) / texel * texel;
  if (!range) return VK_NULL_HANDLE;
  if (out_address) *out_address = address;
  if (out_size) *out_size = range;
  if (out_format) *out_format = f;
  return make_buffer_view(r.buffer, r.offset, range, f);
}

VkBufferView dummy_buffer_view(VkFormat format, bool storage) {
  if (!gpu::installed()) return VK_NULL_HANDLE;
  const VkBuffer buffer = gpu::dummy_buffer();
  if (!buffer) return VK_NULL_HANDLE;
  // The dummy buffer has both texel-buffer usages, so its views' formats
  // must serve both.
  VkFormat f = format;
  // Vulkan guarantees both texel-buffer uses for R32_SFLOAT, so it can stand in. The view's format
  // may therefore differ from the one asked for.
  if (f == VK_FORMAT_UNDEFINED || !texture::tex::buffer_format_ok(f, storage) || !texture::tex::buffer_format_ok(f, !storage))
    f = VK_FORMAT_R32_SFLOAT;
  return make_buffer_view(buffer, 0, texture::tex::kDummyViewBytes, f);
}

// The entries leave the cache at once, so no later lookup finds them, while the handles wait in
// defer_destroy because submitted work may still read through them.
void forget_buffer_views(VkBuffer buffer) {
  std::vector<VkBufferView> views;
  {
    std::lock_guard hold(texture::tex::g_bv_mu);
    views = texture::tex::take_views(buffer);
  }
  if (views.empty()) return;
  gpu::defer_destroy([views = std::move(views)] { texture::tex::destroy_buffer_views(views); });
}

// The immediate form: the views are destroyed before it returns, so no GPU work may still be using
// them. forget_buffer_views is the one to call otherwise.
void buffer_views_forget(VkBuffer buffer) {
  std::lock_guard hold(texture::tex::g_bv_mu);
  texture::tex::destroy_buffer_views(texture::tex::take_views(buffer));
}

}  // namespace zolt::nvn::texture
