// Texture images: the record of a texture's Vulkan image, its format,
// usage and shape, sharing between textures over the same storage, the
// live set, write generations and the render scale.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/atomic_ref.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"
#include "gfx/vk_device.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/keys.h"
#include "nvn/texture/render_state.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::nvn::texture {
namespace tex {
namespace {

constexpr const char* kTexImagesTag = "nvn.tex";

// Every texture's GPU side, which the game's threads end and the render thread uses.
std::mutex g_live_mu;
// Records enter in tex_or_null before their image is made and leave in live_release, so a record
// whose image failed is counted here too.
std::set<TexGpu*> g_live;
GaugeCounter g_live_gauge("nvn.textures_live");

// Once-read settings; -1 until read.
int g_no_d24 = -1;
int64_t g_sparse_max_mb = -1;
int g_sparse_residency = -1;

// A test stand-in answering image support questions in place of the device.
detail::SupportFn g_support;

// The first call latches the setting, so a later change goes unseen until reset_for_tests puts the
// -1 back.
bool no_d24() {
  if (g_no_d24 < 0) g_no_d24 = setting(keys::kNvnTestNoD24) ? 1 : 0;
  return g_no_d24 == 1;
}

// In megabytes. Zero is latched like any other value, and make_image then skips its storage check
// altogether.
int64_t sparse_max_mb() {
  if (g_sparse_max_mb < 0) g_sparse_max_mb = setting(keys::kNvnSparseImageMaxMb);
  return g_sparse_max_mb;
}

bool sparse_residency_on() {
  if (g_sparse_residency < 0) g_sparse_residency = setting(keys::kNvnSparseResidency) ? 1 : 0;
  return g_sparse_residency == 1;
}

bool supported(gfx::Device& dev, const gfx::ImageDesc& desc, std::string* reason) {
  return image_supported_by(dev, desc, reason);
}

// The width and height come apart from the shape because a scaled image differs from the guest
// shape in these two alone; depth, levels, layers and samples are taken from the shape as they
// are.
gfx::ImageDesc desc_of(const Shape& s, VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                       VkImageCreateFlags flags) {
  gfx::ImageDesc d;
  d.type = s.type;
  d.format = format;
  d.width = width;
  d.height = height;
  d.depth = s.depth;
  d.levels = s.levels;
  d.layers = s.layers;
  d.samples = s.samples;
  d.usage = usage;
  d.flags = flags;
  d.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The image brings no view of its own: views live in the record's cache, which rescale empties
  // when it replaces the image.
  d.make_view = false;
  d.name = "nvn texture";
  return d;
}

const char* entry_name(const TexGpu* g) { return g && g->format_entry ? g->format_entry->name : "?"; }

bool d24(VkFormat f) { return f == VK_FORMAT_D24_UNORM_S8_UINT || f == VK_FORMAT_X8_D24_UNORM_PACK32; }

gpu::Counters* counters() { return gpu::counters_if(); }

// The record is kept and marked dead rather than freed. Once attached to the texture it makes
// tex_or_null and live_gpu answer null at once, so a failed image is not tried again at every use.
void fail(gpu::Texture* t, TexGpu* g, const std::string& reason) {
  g->dead = true;
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  if (gpu::Counters* c = counters()) c->textures_failed.fetch_add(1, std::memory_order_relaxed);
  logf(LogLevel::error, kTexImagesTag, "texture %u: no image (%s): the texture is not usable on the GPU", t->id,
       reason.c_str());
}

// The out flag is true for stencil alone as well as for depth. probe_usage uses it to choose the
// kind of attachment to ask for, and rescale to choose the blit filter.
VkImageAspectFlags aspect_of_entry(const gpu::FormatInfo* f, bool* depth_stencil) {
  *depth_stencil = true;
  switch (f->aspect) {
    case gpu::kAspectDepth: return VK_IMAGE_ASPECT_DEPTH_BIT;
    case gpu::kAspectDepthStencil: return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    case gpu::kAspectStencil: return VK_IMAGE_ASPECT_STENCIL_BIT;
    default: *depth_stencil = false; return VK_IMAGE_ASPECT_COLOR_BIT;
  }
}

// Step 12 of making an image: every usage bit is added only when the
// device takes the request with it.
void probe_usage(gpu::Texture* t, TexGpu* g, gfx::Device& dev, const Shape& s, VkImageCreateFlags* flags) {
  // Each question carries the bits accepted so far, so the device is asked about the combination
  // and not about a bit alone. The order therefore matters: where two bits are refused together,
  // the one asked for first is kept.
  auto ok = [&](VkFormat f, VkImageUsageFlags usage, VkImageCreateFlags cf) {
    return supported(dev, desc_of(s, f, s.width, s.height, usage, cf), nullptr);
  };
  VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  if (ok(g->format, usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, *flags)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (ok(g->format, usage | VK_IMAGE_USAGE_TRANSFER_DST_BIT, *flags)) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  const bool compressed = is_block_compressed(g->format);
  bool storage_refused = false;
  // Depth and stencil images are asked for attachment usage only, never storage; block-compressed
  // ones are asked for neither and keep sampling and transfers.
  if (g->depth_stencil) {
    if (ok(g->format, usage | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, *flags))
      usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  } else if (!compressed) {
    if (ok(g->format, usage | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, *flags)) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (ok(g->format, usage | VK_IMAGE_USAGE_STORAGE_BIT, *flags)) {
      usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    } else {
      storage_refused = true;
    }
  }
  // An sRGB image gets storage through its linear partner's view.
  if (storage_refused && (g->format == VK_FORMAT_R8G8B8A8_SRGB || g->format == VK_FORMAT_B8G8R8A8_SRGB) &&
      (*flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT)) {
    // The question is put for the linear format, since the sRGB one was just refused. On success
    // the extended usage flag goes back through `flags`, because the image itself is still created
    // as sRGB with a usage that only its linear views support.
    const VkFormat linear = srgb_partner(g->format);
    if (linear != VK_FORMAT_UNDEFINED && ok(linear, usage | VK_IMAGE_USAGE_STORAGE_BIT, *flags)) {
      usage |= VK_IMAGE_USAGE_STORAGE_BIT;
      *flags |= VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
    }
  }
  // This only warns. The image is still made, without storage usage.
  if ((t->info.flags & 0x4) && !g->depth_stencil && !(usage & VK_IMAGE_USAGE_STORAGE_BIT)) {
    logf(LogLevel::warning, kTexImagesTag,
         "texture %u (%s, image flag set): the GPU refuses storage usage with the other usages (flags 0x%x, usage "
         "0x%x)",
         t->id, entry_name(g), *flags, usage);
  }
  // Both are kept on the record so that rescale can remake the image with the same usage and flags
  // without probing again.
  g->usage = usage;
  g->create_flags = *flags;
}

// Steps 5 to 14 of making an image; false with the reason on failure.
bool make_image(gpu::Texture* t, TexGpu* g, float scale, std::string* reason) {
  LogLines& lines = render_state().lines;
  gfx::Device& dev = *gpu::device();
  // The record takes the guest shape first; the width and height are overwritten further down if
  // the image is made scaled.
  const Shape s = shape_of(t);
  g->image_type = s.type;
  g->width = s.width;
  g->height = s.height;
  g->depth = s.depth;
  g->levels = s.levels;
  g->layers = s.layers;
  g->samples = s.samples;
  g->cube = s.cube;
  g->format_entry = t->format;
  const gpu::FormatInfo* f = t->format;
  if (!f) {
    *reason = "no format";
    return false;
  }

  // Storage in a pool without a host mapping: larger than the limit only
  // with sparse residency.
  const int64_t max_mb = sparse_max_mb();
  // The shift drops the fraction, so with a limit of 256 a storage of 256.9 MB counts as 256 and
  // passes, while 257 MB is over. A limit of zero or less turns the check off.
  if (t->held_pool && max_mb > 0) {
    const uint64_t mb = t->storage_size >> 20;
    // 3D, cube and multisampled textures cannot take the sparse path, so over the limit they fall
    // through to the refusal below, as does everything when the device or the setting lacks sparse
    // residency.
    if (s.type != VK_IMAGE_TYPE_3D && mb > static_cast<uint64_t>(max_mb) && !s.cube &&
        s.samples == VK_SAMPLE_COUNT_1_BIT && dev.sparse_binding && dev.sparse_image2d && sparse_residency_on()) {
      std::string error;
      // Success leaves the function here: the format choice, usage probe and scaling below do not
      // run for a sparse image.
      if (texture::create_sparse_texture(t, g, s, &error)) return true;
      *reason = "sparse residency image: " + error;
      return false;
    }
    if (mb > static_cast<uint64_t>(max_mb)) {
      *reason = strf("sparse texture of %llu MB (%ux%u, %u layers, %u levels, NVN format %u) is over [nvn] "
                     "sparse_image_max_mb; needs sparse residency",
                     static_cast<unsigned long long>(mb), s.width, s.height, s.layers, s.levels, f->id);
      return false;
    }
  }

  // Format choice.
  VkFormat primary = VK_FORMAT_UNDEFINED, fallback = VK_FORMAT_UNDEFINED;
  bool astc_as_bc7 = false;
  if (f->astc && !dev.astc_ldr) {
    if (!dev.bc) {
      *reason = "ASTC is stored as BC7 and the GPU has no BC compression";
      return false;
    }
    astc_as_bc7 = true;
    const VkFormat bc7 = f->srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
    VkFormat chosen = VK_FORMAT_UNDEFINED;
    // Two lookups are tried in turn for a format belonging to this texture's data. A format found
    // by either leads, with BC7 as its fallback; when both come back undefined, BC7 is the only
    // candidate.
    if (!texprep::peek_entry_format(t, &chosen)) chosen = static_cast<VkFormat>(cache_entry_format(t));
    if (chosen != VK_FORMAT_UNDEFINED) {
      primary = chosen;
      fallback = bc7;
    } else {
      primary = bc7;
    }
  } else {
    primary = static_cast<VkFormat>(f->vk);
    fallback = static_cast<VkFormat>(f->vk_fallback);
  }
  *reason = std::string("no Vulkan format for NVN format ") + f->name;

  // The reason set just above stands only when neither format is defined or the test setting drops
  // them; a refusal by the device replaces it with the device's own words.
  VkFormat chosen = VK_FORMAT_UNDEFINED;
  bool dropped = primary == VK_FORMAT_UNDEFINED;
  if (!dropped && no_d24() && d24(primary)) {
    dropped = true;
    if (!lines.no_d24) {
      lines.no_d24 = true;
      logf(LogLevel::info, kTexImagesTag, "texture %u: %s made in its fallback format ([nvn] test_no_d24)", t->id, f->name);
    }
  }
  if (!dropped) {
    std::string why;
    // Only sampling is asked for here, the one usage the image cannot do without. The other usages
    // are optional and are left to probe_usage.
    if (supported(dev, desc_of(s, primary, s.width, s.height, VK_IMAGE_USAGE_SAMPLED_BIT,
                               create_flags_for(primary, s.type, s.cube)),
                  &why)) {
      chosen = primary;
    } else {
      *reason = why;
      dropped = true;
    }
  }
  // The fallback is reached only when the first format is undefined, switched off or refused, and
  // it is itself skipped if the test setting rules out its D24 format.
  if (chosen == VK_FORMAT_UNDEFINED && dropped && fallback != VK_FORMAT_UNDEFINED && !(no_d24() && d24(fallback))) {
    std::string why;
    if (supported(dev, desc_of(s, fallback, s.width, s.height, VK_IMAGE_USAGE_SAMPLED_BIT,
                               create_flags_for(fallback, s.type, s.cube)),
                  &why)) {
      chosen = fallback;
    } else {
      *reason = why;
    }
  }
  if (chosen == VK_FORMAT_UNDEFINED) return false;

  // Float16 for the HDR scene.
  const uint32_t promoted = gfx::hdr_promote_target(static_cast<uint32_t>(chosen), static_cast<int32_t>(t->info.flags),
                                                       s.type != VK_IMAGE_TYPE_3D, s.levels, s.layers,
                                                       static_cast<uint32_t>(s.samples), f->srgb != 0);
  // Zero means no promotion. The wider format must also work as a colour attachment; if the device
  // refuses that, the format chosen above stays and the texture is made as usual.
  if (promoted != 0) {
    const VkFormat p = static_cast<VkFormat>(promoted);
    if (supported(dev,
                  desc_of(s, p, s.width, s.height, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                          create_flags_for(p, s.type, s.cube)),
                  nullptr)) {
      chosen = p;
      g->hdr_promoted = true;
      logf(LogLevel::info, kTexImagesTag, "texture %u: %s %ux%u (flags 0x%x) kept as float16 for the HDR scene", t->id,
           f->name, s.width, s.height, t->info.flags);
    }
  }

  g->format = chosen;
  g->astc_as_bc7 = astc_as_bc7;
  if (astc_as_bc7 && (chosen == VK_FORMAT_R8G8B8A8_UNORM || chosen == VK_FORMAT_R8G8B8A8_SRGB) && astc_quality() == 2)
    note_uncompressed_image(t);
  g->mutable_format = is_mutable_format(chosen);
  g->aspect = aspect_of_entry(f, &g->depth_stencil);

  // Computed from the final format, after any fallback or promotion, because the flags depend on
  // it. probe_usage may add to them before the image is created.
  VkImageCreateFlags flags = create_flags_for(chosen, s.type, s.cube);
  probe_usage(t, g, dev, s, &flags);
  fresh_gens(*g);

  uint32_t width = s.width, height = s.height;
  // Block-compressed and ASTC-backed images keep the guest size whatever scale was asked for. For
  // the rest, 1280x720 at 1.5 becomes 1920x1080. If either side rounds to zero or passes the
  // device limit, the image is made unscaled and the record's scale stays 1, so callers must read
  // the scale back rather than assume it.
  if (scale != 1.0f && !astc_as_bc7 && !is_block_compressed(chosen)) {
    const uint32_t w = scaled(scale, s.width), h = scaled(scale, s.height);
    const uint32_t limit = dev.props.limits.maxImageDimension2D;
    if (w && h && w <= limit && h <= limit) {
      g->scale = scale;
      g->width = width = w;
      g->height = height = h;
      if (lines.scale < 60) {
        ++lines.scale;
        logf(LogLevel::info, kTexImagesTag,
             "texture %u: %s %ux%u (flags 0x%x, %u levels, %u layers, %u samples) rendered at %ux%u (scale %.3f)",
             t->id, f->name, s.width, s.height, t->info.flags, s.levels, s.layers, static_cast<uint32_t>(s.samples),
             w, h, static_cast<double>(scale));
      }
    }
  }

  std::string error;
  if (dev.create_image(desc_of(s, chosen, width, height, g->usage, flags), &g->image, &error) != VK_SUCCESS) {
    *reason = "create_image: " + error;
    return false;
  }
  if (gpu::Counters* c = counters()) c->textures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Answers from the cheapest source first: the texture's own record, then the image of another
// texture over the same storage, then a new image. The scale counts only in the last case; a
// record that already exists is returned at the scale it has.
TexGpu* tex_or_null(gpu::Texture* t, float scale) {
  LogLines& lines = render_state().lines;
  if (!t || !gpu::installed()) return nullptr;
  // A dead record answers null here, before the alias search, so a failed texture does not pick up
  // a shared image later.
  if (t->gpu) return t->gpu->dead ? nullptr : t->gpu;

  // The reference keeps the other texture alive while its record is taken over.
  if (gpu::Ref<gpu::Texture> other = texture_registry_find_alias(t)) {
    TexGpu* shared = other->gpu;
    if (shared && !shared->dead) {
      attach_gpu(t, shared);
      gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
      // Pairs with the decrement in live_release: the record goes only when the last texture
      // sharing it lets go.
      ++shared->refs;
      // The shared image already holds the contents, so the joining texture's own flag is cleared;
      // left set, it would send the next tex_ensure_current to its slow path. The release store
      // pairs with the acquire load there.
      if (shared->content_valid || shared->gpu_written) t->cpu_written.store(0, std::memory_order_release);
      if (lines.share < 20) {
        ++lines.share;
        logf(LogLevel::info, kTexImagesTag, "texture %u shares the image of texture %u (the same storage)", t->id, other->id);
      }
      return shared;
    }
  }

  static const uint16_t zone = ft::zone_id("tex.create");
  ft::Scope timed(zone, t->id, 30000);
  auto* g = new TexGpu;
  {
    std::lock_guard hold(g_live_mu);
    g_live.insert(g);
  }
  g_live_gauge.add();
  std::string reason;
  // A failure does not stop the function: the dead record is still attached below, which is what
  // makes the failure remembered.
  if (!make_image(t, g, scale, &reason)) fail(t, g, reason);
  // Named by the texture only once made: the game's thread may read a
  // texture back (through the users' lock) while this one builds it.
  attach_gpu(t, g);
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);
  return g->dead ? nullptr : g;
}

// Eligibility of a render target for the render scale.
float eligible_scale(const gpu::Texture* t) {
  const float x = render_scale_now();
  if (x == 1.0f) return 1.0f;
  const gpu::FormatInfo* f = t->format;
  // Only formats whose block is a single texel can be scaled.
  if (!f || f->compressed || f->block_w != 1 || f->block_h != 1) return 1.0f;
  const int target = t->info.target;
  // Targets 0, 2 and 3, which shape_of makes one row high or 3D, are among those left unscaled
  // here.
  if (target != 1 && target != 4 && target != 5 && target != 6 && target != 7) return 1.0f;
  if (t->info.flags & (0x2 | 0x10)) return 1.0f;
  const int32_t w = t->info.width, h = t->info.height;
  if (w < 32 || h < 32) return 1.0f;
  // A square power-of-two target stays unscaled: for 1024, 1024 & 1023 is 0. A 1024x512 target
  // passes because it is not square, and 1080x1080 because 1080 & 1079 is not 0.
  if (w == h && (w & (w - 1)) == 0) return 1.0f;
  // A target the device cannot make that large stays unscaled.
  if (gpu::installed()) {
    const uint32_t limit = gpu::device()->props.limits.maxImageDimension2D;
    if (scaled(x, static_cast<uint32_t>(w)) > limit || scaled(x, static_cast<uint32_t>(h)) > limit) return 1.0f;
  }
  return x;
}

}  // namespace

// Once a positive scale is worked out it is kept in the render state and returned at once, so
// later changes to either setting have no effect until it is reset.
float render_scale_now() {
  RenderState& rs = render_state();
  if (rs.render_scale > 0.0f) return rs.render_scale;
  // Unset, it is read again once a recording: a setting that arrives later
  // takes effect at the next one, and the passes of one do not take the
  // settings' lock each.
  const uint64_t serial = gpu::recording_serial();
  // A serial of zero never matches, so in that case the settings are read again on each call.
  if (serial != 0 && rs.render_scale_unset_at == serial) return 1.0f;
  const std::string key = setting(keys::kGfxRenderScale);
  double v = 0;
  if (!key.empty()) {
    v = std::strtod(key.c_str(), nullptr);
  } else {
    v = gfx::tuning()->render_scale.load(std::memory_order_relaxed);
    // Only the serial is noted, not a scale of 1, so that a setting arriving later can still be
    // taken up.
    if (v <= 0) {
      rs.render_scale_unset_at = serial;
      return 1.0f;
    }
  }
  // A config value that does not parse gives 0 and counts as 1 here.
  const double t = v > 0 ? v : 1.0;
  // Clamped to 0.25 to 4 and snapped to a 1080th, so that 1080 rows scale to a whole number:
  // 0.6667 becomes 720/1080. Values within 0.01 of 1 become exactly 1, because the other methods
  // compare with 1.0 exactly; 0.995 snaps to 1075/1080 and then to 1.
  double s = t < 0.25 ? 0.25 : std::round(std::min(t, 4.0) * 1080.0) / 1080.0;
  if (std::fabs(s - 1.0) < 0.01) s = 1.0;
  rs.render_scale = static_cast<float>(s);
  logf(LogLevel::info, kTexImagesTag, "render scale %.3f (%s)", s, key.empty() ? "play settings" : "[gfx] render_scale");
  return rs.render_scale;
}

// Sizes of zero or below become 1, as Vulkan accepts no empty image. Depth counts only for target
// 2, and targets 0 and 3 are one row high whatever height they carry.
Shape shape_of(const gpu::Texture* t) {
  Shape s;
  const gpu::TextureBuilderInfo& i = t->info;
  s.type = i.target == 2 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  s.width = static_cast<uint32_t>(std::max(i.width, 1));
  s.height = (i.target == 0 || i.target == 3) ? 1 : static_cast<uint32_t>(std::max(i.height, 1));
  s.depth = i.target == 2 && i.depth > 1 ? static_cast<uint32_t>(i.depth) : 1;
  s.levels = std::max(t->levels, 1u);
  s.layers = std::max(t->layers, 1u);
  s.cube = gpu::target_is_cube(i.target);
  if (i.samples > 1 || gpu::target_is_multisample(i.target)) {
    s.samples = gpu::vk_sample_count(i.samples);
    // Vulkan allows a multisampled image one mip level only, so the texture's own count is
    // overridden.
    s.levels = 1;
  }
  return s;
}

VkExtent3D level_extent(VkExtent3D e, uint32_t level) {
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such levels are answered
  // directly. Below that each side halves and stops at 1: 1280x720 is 160x90 at level 3 and 1x1 at
  // level 10.
  if (level >= 32) return {1, 1, 1};
  return {std::max(e.width >> level, 1u), std::max(e.height >> level, 1u), std::max(e.depth >> level, 1u)};
}

void bump_gen(TexGpu& g, int level) {
  RenderState& rs = render_state();
  if (level < 0) {
    fresh_gens(g);
    return;
  }
  // Levels from 15 up share the last slot, so a write to level 17 also renews the number seen for
  // level 15.
  g.write_gens[std::min<uint32_t>(static_cast<uint32_t>(level), kGenSlots - 1)] = ++rs.gen_counter;
}

void fresh_gens(TexGpu& g) {
  RenderState& rs = render_state();
  // Each slot gets its own number: with the counter at 100 the slots take 101 to 116, the counter
  // moves to 116, and the next bump_gen hands out 117.
  for (uint32_t i = 0; i < kGenSlots; ++i) g.write_gens[i] = rs.gen_counter + 1 + i;
  rs.gen_counter += kGenSlots;
}

// The product is taken in double, so it is not rounded to float before std::round sees it: 333 at
// 1.5 is 499.5 and gives 500. A small size can give 0, as 1 at 0.25 does, which is why make_image
// and rescale check for it.
uint32_t scaled(float scale, uint32_t size) {
  return static_cast<uint32_t>(std::round(static_cast<double>(scale) * size));
}

bool image_supported_by(gfx::Device& dev, const gfx::ImageDesc& desc, std::string* reason) {
  if (g_support) return g_support(desc, reason);
  return dev.image_supported(desc, reason);
}

// True only for the caller that dropped the last reference. Membership is tested before the count
// is touched, so a pointer already gone from the set is not dereferenced.
bool live_release(TexGpu* g) {
  std::lock_guard hold(g_live_mu);
  if (!g_live.count(g) || --g->refs > 0) return false;
  g_live.erase(g);
  g_live_gauge.sub();
  return true;
}

// The list is a copy made under the lock and takes no references, so it does not keep its records
// alive once the lock is released.
std::vector<TexGpu*> live_list() {
  std::lock_guard hold(g_live_mu);
  return {g_live.begin(), g_live.end()};
}

size_t live_count() {
  std::lock_guard hold(g_live_mu);
  return g_live.size();
}

// The live set and the support function are left as they are.
void reset_for_tests() {
  RenderState& rs = render_state();
  LogLines& lines = render_state().lines;
  rs.render_scale = 0.0f;
  rs.render_scale_unset_at = 0;
  g_no_d24 = -1;
  g_sparse_max_mb = -1;
  g_sparse_residency = -1;
  lines.no_d24 = false;
  lines.share = lines.scale = lines.rescale = 0;
}

namespace detail {
// An empty function hands the questions back to the device, since image_supported_by tests for one
// first.
void set_support(SupportFn fn) { g_support = std::move(fn); }
}  // namespace detail

// The replacement is made before the old image is touched, so a failure leaves the texture usable
// at its old scale. After that the contents are blitted across if possible, the old image is
// queued for destruction and the record is switched over. Every texture sharing the record sees
// the change. Returns true only when the image was replaced.
bool rescale(gpu::Texture* t, gpu::Frame& frame, float s, const char* reason) {
  LogLines& lines = render_state().lines;
  TexGpu* g = tex_or_null(t, 1.0f);
  if (!g || s == g->scale) return false;
  // Its memory is bound tile by tile; an ordinary remake would carry the
  // sparse flags without any binding.
  if (g->sparse) return false;
  // The new size always starts from the guest shape, not from the present image, so repeated
  // rescales do not pile up rounding.
  Shape shape = shape_of(t);
  // The way back to scale 1 stays open even for a pinned record; the refusals apply only to other
  // scales.
  if (s != 1.0f) {
    if (g->scale_pinned || g->astc_as_bc7 || is_block_compressed(g->format)) return false;
    shape.width = scaled(s, shape.width);
    shape.height = scaled(s, shape.height);
  }
  gfx::Device& dev = *gpu::device();
  // The stored flags are preferred because the stored usage may depend on them: storage on an sRGB
  // image was accepted only together with the extended usage flag.
  const VkImageCreateFlags flags = g->create_flags ? g->create_flags : create_flags_for(g->format, shape.type, shape.cube);
  gfx::Image made;
  std::string error;
  if (shape.width == 0 || shape.height == 0) {
    error = "a zero image dimension";
  } else if (dev.create_image(desc_of(shape, g->format, shape.width, shape.height, g->usage, flags), &made, &error) ==
             VK_SUCCESS) {
    error.clear();
  } else if (error.empty()) {
    error = "create_image failed";
  }
  if (!made.image) {
    logf(LogLevel::warning, kTexImagesTag, "texture %u: cannot remake it at %ux%u (%s): it keeps scale %.3f", t->id,
         shape.width, shape.height, error.c_str(), static_cast<double>(g->scale));
    // Any failed rescale pins: retrying at every attach only repeats it.
    g->scale_pinned = true;
    return false;
  }
  if (lines.rescale < 60) {
    ++lines.rescale;
    logf(LogLevel::info, kTexImagesTag, "texture %u: %s %dx%d now rendered at %ux%u (%s)", t->id, entry_name(g), t->info.width,
         t->info.height, shape.width, shape.height, reason ? reason : "");
  }

  VkImageLayout new_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkFormatProperties fp{};
  vkGetPhysicalDeviceFormatProperties(dev.physical, g->format, &fp);
  const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
  const VkImageUsageFlags xfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // An undefined layout means there is nothing to carry over, and vkCmdBlitImage needs
  // single-sampled images, blit support in the format and both transfer usages. If any of these is
  // missing, no copy is recorded and the new image starts in the undefined layout.
  if (g->layout != VK_IMAGE_LAYOUT_UNDEFINED && g->samples == VK_SAMPLE_COUNT_1_BIT &&
      (fp.optimalTilingFeatures & blit) == blit && (g->usage & xfer) == xfer) {
    move_layout(*g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, -1);
    gpu::image_barrier(frame.cmd, made.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       g->aspect, 0, g->levels, 0, VK_REMAINING_ARRAY_LAYERS);
    std::vector<VkImageBlit> regions;
    const VkExtent3D from{g->width, g->height, g->depth}, to{shape.width, shape.height, shape.depth};
    // Each level is blitted from its own counterpart rather than rebuilt from level 0, which keeps
    // mips with contents of their own. From 1280x720 to 1920x1080, level 1 goes from 640x360 to
    // 960x540.
    for (uint32_t level = 0; level < g->levels; ++level) {
      const VkExtent3D a = level_extent(from, level), b = level_extent(to, level);
      VkImageBlit r{};
      r.srcSubresource = {g->aspect, level, 0, g->layers};
      r.dstSubresource = {g->aspect, level, 0, g->layers};
      r.srcOffsets[1] = {static_cast<int32_t>(a.width), static_cast<int32_t>(a.height), 1};
      r.dstOffsets[1] = {static_cast<int32_t>(b.width), static_cast<int32_t>(b.height), 1};
      regions.push_back(r);
    }
    // Vulkan permits only nearest filtering when blitting depth or stencil; colour gets linear.
    vkCmdBlitImage(frame.cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, made.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(regions.size()), regions.data(),
                   g->depth_stencil ? VK_FILTER_NEAREST : VK_FILTER_LINEAR);
    new_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  }

  // Destruction has to wait because the blit just recorded still reads the old image, and earlier
  // commands may use its views. The handles are copied into the callback since the record is about
  // to name the new image, and the callback does nothing if the device is gone by then.
  gfx::Image old = g->image;
  std::vector<VkImageView> views = take_image_views(*g);
  gpu::defer_destroy([old, views]() mutable {
    gfx::Device* d = gpu::installed() ? gpu::device() : nullptr;
    if (!d) return;
    destroy_view_list(*d, views);
    d->destroy_image(old);
  });
  gpu::g_bind_gen.fetch_add(1, std::memory_order_relaxed);

  {
    // The handle, extents and scale change together under this lock, so that a readback holding it
    // cannot pair the new image with the old size.
    std::lock_guard hold(g->readback.shape_mu);
    g->image = made;
    g->width = shape.width;
    g->height = shape.height;
    g->depth = shape.depth;
    g->scale = s;
  }
  zolt::AtomicRef(g->layout).store(new_layout, std::memory_order_relaxed);  // read back from other threads
  // All levels get new numbers, so anything remembered against the old image's numbers no longer
  // matches.
  fresh_gens(*g);
  // Going back to 1 is final: later requests for another scale are refused above, and scale_wanted
  // answers 1 from then on.
  if (s == 1.0f) g->scale_pinned = true;
  return true;
}

TexGpu* make_or_get(gpu::Texture* t, float scale) { return tex_or_null(t, scale); }

// Gives a scale only to a texture about to get a new image. With a record or an alias in place,
// tex_or_null would ignore the scale anyway.
float scale_for_attachment(gpu::Texture* t) {
  if (!t || t->gpu || !gpu::installed()) return 1.0f;
  if (gpu::Ref<gpu::Texture> other = texture_registry_find_alias(t)) return 1.0f;
  return eligible_scale(t);
}

float scale_wanted(gpu::Texture* t) {
  TexGpu* g = tex_or_null(t, 1.0f);
  if (!g) return 1.0f;
  // A record that cannot change reports the scale it has, so passing the answer on to rescale does
  // nothing.
  if (g->scale_pinned || g->astc_as_bc7 || is_block_compressed(g->format)) return g->scale;
  return eligible_scale(t);
}

}  // namespace tex


TexGpu* detail::tex_gpu_unmade(gpu::Texture* t) { return tex::make_or_get(t, 1.0f); }
TexGpu* tex_gpu_scaled(gpu::Texture* t, float scale) { return tex::make_or_get(t, scale); }
// The scale is settled before the image exists, so an eligible attachment is made at its final
// size at once instead of being made at 1 and remade.
TexGpu* detail::tex_gpu_attachment_unmade(gpu::Texture* t) { return tex::make_or_get(t, tex::scale_for_attachment(t)); }
float render_scale() { return tex::render_scale_now(); }

// Makes nothing: a texture with no record, or a dead one, answers 1.
float tex_scale(gpu::Texture* t) {
  const TexGpu* g = tex::live_gpu(t);
  return g ? g->scale : 1.0f;
}

float tex_scale_wanted(gpu::Texture* t) { return tex::scale_wanted(t); }

bool tex_rescale(gpu::Texture* t, gpu::Frame& frame, float scale, const char* reason) {
  return tex::rescale(t, frame, scale, reason);
}

// The guest's size, whatever the render scale, and no image is made for it. A texture of 1280x720
// rendered at 1.5 answers 640x360 for level 1 here, but 960x540 from tex_image_extent.
VkExtent3D tex_extent(gpu::Texture* t, uint32_t level) {
  if (!t) return {1, 1, 1};
  const tex::Shape s = tex::shape_of(t);
  return tex::level_extent({s.width, s.height, s.depth}, level);
}

// Unlike tex_extent this may create the image, as tex_gpu makes one on first use. When there is
// none to be had, the guest size is the answer.
VkExtent3D tex_image_extent(gpu::Texture* t, uint32_t level) {
  if (const TexGpu* g = tex_gpu(t)) return tex::level_extent({g->width, g->height, g->depth}, level);
  return tex_extent(t, level);
}

}  // namespace zolt::nvn::texture
