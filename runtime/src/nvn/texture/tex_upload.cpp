// Keeping a texture image equal to what the CPU wrote into its storage:
// the cheapest way that works (a streaming re-read, the GPU reading the
// storage in place, background data, preparation here), else zeros.
#include "nvn/texture/tex_upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "nvn/texture/keys.h"
#include "nvn/texture/render_state.h"
#include "core/ftrace.h"
#include "core/hitch.h"
#include "core/log.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/format_table.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_gpu.h"
#include "nvn/texture/tex_internal.h"
#include "nvn/texture/tex_sparse.h"
#include "nvn/texture/texprep.h"
#include "nvn/texture/texture.h"
#include "nvn/texture/texture_registry.h"
#include "win/exception.h"

namespace zolt::nvn::texture {
namespace {

constexpr const char* kTexUploadTag = "nvn.tex";

uint32_t (*g_present_count)() = nullptr;
void (*g_after_exchange)(gpu::Texture*) = nullptr;

// Once-read settings (-1 unread).
int g_stream_on = -1;
int g_prep_log = -1;

// Reads the setting on first use and keeps it in the slot, so later changes have no effect until
// the slot is set back to -1.
bool setting_once(int& slot, const BoolKey& key) {
  if (slot < 0) slot = setting(key) ? 1 : 0;
  return slot == 1;
}

// The hook comes first, then the GPU counters. With neither the count stays 0, and a streamed
// texture with valid content is then not read again.
uint32_t present_count() {
  if (g_present_count) return g_present_count();
  const gpu::Counters* c = gpu::counters_if();
  return c ? static_cast<uint32_t>(c->presents.load(std::memory_order_relaxed)) : 0;
}

// Callers pass 0 bytes when no staged data size is to be counted; the upload itself still counts.
void count_upload(uint64_t bytes, bool converted) {
  gpu::Counters* c = gpu::counters_if();
  if (!c) return;
  c->texture_uploads.fetch_add(1, std::memory_order_relaxed);
  if (bytes) c->texture_upload_bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (converted) c->bc7_transcodes.fetch_add(1, std::memory_order_relaxed);
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Streaming: a successful GPU re-read of the storage.
bool stream_read(gpu::Texture* t, TexGpu& g, gpu::Frame& frame, uint32_t present) {
  t->cpu_written.exchange(0, std::memory_order_acq_rel);
  if (gpu_untile(t, g, frame)) {
    g.content_valid = true;
    g.gpu_written = false;
    g.streamed_present = present;
    return true;
  }
  g.streaming = false;
  t->cpu_written.store(1, std::memory_order_release);
  return false;
}

// The upload proper: the dirty flag taken, then the GPU, background data,
// preparation here, or zeros.
void upload(gpu::Texture* t, TexGpu& g, gpu::Frame& frame, uint8_t dirty) {
  LogLines& lines = render_state().lines;
  t->cpu_written.exchange(0, std::memory_order_acq_rel);
  const bool async_arm = tex_ww_async_on() && tex_ww_wanted(t, g.gpu_written);
  if (!async_arm) tex_ww_arm(t, g.gpu_written);
  if (g_after_exchange) g_after_exchange(t);
  if (g.gpu_written && lines.gpu_wrote < 20) {
    ++lines.gpu_wrote;
    logf(LogLevel::warning, kTexUploadTag,
         "texture %u: the GPU wrote it, the game flushed memory it overlaps: its storage replaces the image content",
         t->id);
  }

  g.gpu_untiled = false;
  bool hashed = false;
  uint64_t hash = 0;
  const gpu::FormatInfo* entry = t->format;
  // Repeats some of the conditions of gpu_untile_impl, so that textures it would refuse on these
  // grounds are not hashed here. The hash comes before the read, so it describes content no newer
  // than what the image gets.
  if (async_arm && t->levels == 1 && t->layers == 1 && t->storage_size >= 65536 && !g.astc_as_bc7 && entry &&
      g.format == static_cast<VkFormat>(entry->vk))
    hashed = texprep::hash_storage(*t, hash);

  if (gpu_untile(t, g, frame)) {
    if (async_arm) tex_ww_arm_later(t, &g, hashed, hash);
    g.gpu_untiled = true;
    ft::mark("tex.untile", t->id);
    tx_mark("tx.use", t);
    g.content_valid = true;
    g.gpu_written = false;
    texprep::note_uploaded(t);
    count_upload(0, false);
    return;
  }

  const auto t0 = std::chrono::steady_clock::now();
  gfx::Device* dev = gpu::device();
  TexCaps caps;
  caps.bcn = dev->bc;
  caps.astc = dev->astc_ldr;
  caps.bc7_ok = true;
  caps.image_format = static_cast<uint32_t>(g.format);
  caps.upgrade_ok = true;
  PreparedTexture prep;
  gfx::Buffer staged{};
  bool ok = false;
  const char* source = "render thread";
  uint64_t taken_hash = 0;
  // Background data counts only if it was made for the format the image has now. Its hash replaces
  // any made above, as it belongs to the data being uploaded.
  if (texprep::take(t, prep, &staged, &taken_hash) && prep.format == static_cast<uint32_t>(g.format)) {
    ok = true;
    hashed = true;
    hash = taken_hash;
    source = "background";
  } else {
    // Data may have been taken but in another format; the staging buffer is then ours to destroy,
    // and prep must be emptied before it is filled again.
    if (staged.buffer) dev->destroy_buffer(staged);
    staged = {};
    prep = PreparedTexture{};
    static const uint16_t zone = ft::zone_id("tex.prepare");
    ft::Scope scope(zone, t->id, 30000);
    if (async_arm && !hashed) hashed = texprep::hash_storage(*t, hash);
    caps.provisional = texprep::wants_provisional(t);
    bool faulted = false;
    ok = prepare_guarded(*t, caps, prep, faulted);
    // The storage can vanish while it is read. What was prepared up to then is dropped, and the
    // image ends up cleared below.
    if (faulted) {
      prep = PreparedTexture{};
      prep.error = "the storage could not be read";
      ok = false;
    }
  }
  tx_mark("tx.use", t);
  if (setting_once(g_prep_log, keys::kNvnTexPrepLog)) {
    logf(LogLevel::info, kTexUploadTag, "upload t%u %s %ux%ux%u L%u storage %llu KB%s sched 0x%x gen %u: %s %.2f ms", t->id,
         entry ? entry->name : "?", t->info.width, t->info.height, t->info.depth, t->levels,
         static_cast<unsigned long long>(t->storage_size / 1024), (t->held_pool || !t->storage) ? " sparse" : "",
         t->pipe_state, static_cast<uint32_t>(t->pipe_value), source, ms_since(t0));
  }

  if (ok && prep.format == static_cast<uint32_t>(g.format) && (g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
    uint64_t first = 0;
    if (!prep.data.empty()) std::memcpy(&first, prep.data.data(), std::min<size_t>(8, prep.data.size()));
    tev(t, "upload", first, dirty);
    gpu::UploadSlice stage{};
    uint64_t bytes = prep.data.size();
    // Background data may already lie in a staging buffer, which passes to the frame. Emptying
    // staged afterwards marks that it is no longer ours to destroy.
    if (staged.buffer) {
      bytes = staged.size;
      stage = frame.adopt_staging(staged);
      staged = {};
    } else {
      stage = frame.staging(prep.data.size());
      if (stage.buffer && stage.ptr) std::memcpy(stage.ptr, prep.data.data(), prep.data.size());
    }
    // With no staging memory the flag is raised again, so the next check of this texture tries
    // once more and the write is not forgotten.
    if (!stage.buffer) {
      t->cpu_written.store(1, std::memory_order_release);
      return;
    }
    std::vector<VkBufferImageCopy> regions;
    regions.reserve(prep.levels.size());
    for (uint32_t i = 0; i < prep.levels.size(); ++i) {
      const PreparedLevel& l = prep.levels[i];
      VkBufferImageCopy r{};
      // Level offsets count from the start of the prepared data, which itself begins at
      // stage.offset in the buffer.
      r.bufferOffset = stage.offset + l.offset;
      // One region covers all layers of a level, so the layers must lie one after another in the
      // prepared data.
      r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, g.layers};
      r.imageExtent = {l.width, l.height, l.depth};
      regions.push_back(r);
    }
    copy_regions_to_image(frame, g, stage.buffer, regions);
    if (async_arm) tex_ww_arm_later(t, &g, hashed, hash);
    g.content_valid = true;
    g.gpu_written = false;
    texprep::note_uploaded(t);
    if (prep.provisional) {
      texprep::provisional_uploaded(t);
    } else {
      texprep::final_uploaded(t);
    }
    count_upload(bytes, prep.converted);
    return;
  }

  logf(LogLevel::error, kTexUploadTag, "texture %u: not uploaded (%s): the image is cleared", t->id,
       !ok ? prep.error.c_str() : "the image format differs from the storage format or the image cannot be written");
  if (staged.buffer) dev->destroy_buffer(staged);
  if (async_arm) tex_ww_arm_later(t, &g, hashed, hash);
  // Zeros are better defined than whatever the memory held. The content then counts as valid, so a
  // texture that cannot be prepared is not tried again until its storage is marked dirty.
  fill_zero(frame, g);
  g.content_valid = true;
  g.gpu_written = false;
}

}  // namespace

// Records one copy between two layout moves and leaves the image ready for sampling. The caller
// must have made the buffer's content visible to the transfer, as no buffer barrier is recorded
// here.
void copy_regions_to_image(gpu::Frame& frame, TexGpu& g, VkBuffer buffer, const std::vector<VkBufferImageCopy>& regions) {
  tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, -1);
  // move_layout does nothing without an image, so the layout tells whether there is one to copy
  // into.
  if (g.layout != VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) return;  // no image
  vkCmdCopyBufferToImage(frame.cmd, buffer, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<uint32_t>(regions.size()), regions.data());
  tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, -1);
}

// Plain formats are cleared by command. Vulkan does not allow that for block-compressed formats,
// so they get a copy from a zeroed staging buffer instead. An image without transfer destination
// usage is left as it is.
void fill_zero(gpu::Frame& frame, TexGpu& g) {
  if (!(g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) || !g.image.image) return;
  if (!tex::is_block_compressed(g.format)) {
    tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, -1);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                      VK_REMAINING_ARRAY_LAYERS};
    vkCmdClearColorImage(frame.cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &all);
    tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, -1);
    return;
  }
  uint32_t bw = 4, bh = 4, bytes = 16;
  // Images that hold ASTC content as BC7 use the 4x4 blocks of 16 bytes set above; the others take
  // the block size from their format entry, if it matches the image.
  if (!g.astc_as_bc7) {
    const gpu::FormatInfo* e = g.format_entry;
    if (!e || g.format != static_cast<VkFormat>(e->vk)) return;
    bw = e->block_w;
    bh = e->block_h;
    bytes = e->block_bytes;
  }
  if (!bw || !bh || !bytes) return;
  std::vector<VkBufferImageCopy> regions;
  uint64_t offset = 0;
  const VkExtent3D base{g.width, g.height, g.image_type == VK_IMAGE_TYPE_3D ? g.depth : 1};
  for (uint32_t i = 0; i < g.levels; ++i) {
    const VkExtent3D e = tex::level_extent(base, i);
    VkBufferImageCopy r{};
    r.bufferOffset = offset;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, g.layers};
    r.imageExtent = e;
    regions.push_back(r);
    // Partial blocks count as whole ones. A 256x256 level with 4x4 blocks of 16 bytes takes 64 *
    // 16 * 64 = 65536 bytes, the next level 16384, and a 1x1 level still takes 16.
    offset += uint64_t{(e.width + bw - 1) / bw} * bytes * ((e.height + bh - 1) / bh) * e.depth * g.layers;
  }
  const gpu::UploadSlice stage = frame.staging(offset);
  if (!stage.buffer || !stage.ptr) return;
  std::memset(stage.ptr, 0, offset);
  // The offsets were laid out from 0 to learn the total size; they move to the slice's place once
  // it is known.
  for (VkBufferImageCopy& r : regions) r.bufferOffset += stage.offset;
  copy_regions_to_image(frame, g, stage.buffer, regions);
}

// Uploads a CPU write into an image whose format differs from the storage's: the data is prepared
// in the storage's format, staged, and converted by tex_copy_buffer_converted. It handles one
// level and one layer, and returns false if a step fails.
bool upload_promoted(gpu::Texture* t, TexGpu& g, gpu::Frame& frame) {
  LogLines& lines = render_state().lines;
  const gpu::FormatInfo* entry = t->format;
  if (!entry || t->levels != 1 || g.layers != 1 || !(g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) return false;
  const char* why = "?";
  bool done = false;
  TexCaps caps;
  caps.bcn = true;
  caps.bc7_ok = true;
  // The preparation is asked for the storage's format, not that of the image as in upload, because
  // the conversion comes after it.
  caps.image_format = entry->vk;
  PreparedTexture prep;
  bool faulted = false;
  if (prepare_guarded(*t, caps, prep, faulted) && !faulted && prep.format == entry->vk && !prep.levels.empty()) {
    const gpu::UploadSlice stage = frame.staging(prep.data.size());
    if (stage.buffer && stage.ptr) {
      std::memcpy(stage.ptr, prep.data.data(), prep.data.size());
      tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, -1);
      VkBufferImageCopy r{};
      r.bufferOffset = stage.offset + prep.levels[0].offset;
      r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      r.imageExtent = {prep.levels[0].width, prep.levels[0].height, 1};
      done = tex_copy_buffer_converted(t, frame, stage.buffer, r, true, &why);
      // Done whether or not the conversion worked, so the image is left ready for sampling in both
      // cases.
      tex::move_layout(g, frame.cmd, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, -1);
    }
  }
  if (done) {
    t->cpu_written.store(0, std::memory_order_release);
    g.content_valid = true;
    g.gpu_written = false;
    count_upload(0, false);
    return true;
  }
  if (lines.promoted < 10) {
    ++lines.promoted;
    logf(LogLevel::warning, kTexUploadTag, "texture %u: the CPU wrote an HDR float16 target, not uploaded (%s): it is cleared",
         t->id, why ? why : "?");
  }
  return false;
}

// Everything but a current texture, out of line so that the check before it
// saves no registers and makes no frame.
void detail::ensure_current_slow(gpu::Texture* t, gpu::Frame& frame) {
  LogLines& lines = render_state().lines;
  static const uint16_t zone = ft::zone_id("tex.ensure");
  ft::Scope scope(zone, 0, 30000);
  TexGpu* g = tex_gpu(t);
  if (!g || g->depth_stencil || t->info.samples > 1 || gpu::target_is_multisample(t->info.target)) return;
  const bool stream_on = setting_once(g_stream_on, keys::kNvnTexStream);
  const uint32_t present = present_count();

  if (g->streaming) {
    // Several uses within one present share a single read, so a write later in the same present
    // shows up in the next one.
    if (g->streamed_present == present && g->content_valid) return;
    if (stream_read(t, *g, frame, present)) return;
  }

  const uint8_t dirty = t->cpu_written.load(std::memory_order_acquire);
  // A valid image with no pending write needs nothing. Invalid content goes on even when the flag
  // is 0, which covers the first upload.
  if (g->content_valid && dirty == 0) return;
  HitchTimer timer{kHitchUploads, hitch_ticks()};

  if (dirty == 1 && g->content_valid && stream_on && t->pool_condition) {
    // Dirty uses fewer than 5 presents apart build up the streak. Writes seen at presents 10, 12,
    // 14 and so on reach 8 at present 24; after a gap from 15 to 20 the count starts again at 1.
    // Unsigned subtraction keeps the distance right when the counter wraps.
    if (present - g->last_dirty_present >= 5) {
      g->dirty_streak = 1;
    } else {
      ++g->dirty_streak;
    }
    g->last_dirty_present = present;
    // Streaming relies on the GPU reading the storage in place, so the last upload must have gone
    // that way.
    if (g->dirty_streak >= 8 && g->gpu_untiled) {
      g->streaming = true;
      g->streamed_present = present;
      logf(LogLevel::info, kTexUploadTag,
           "texture %u (%ux%u, %llu KiB): rewritten by the CPU every frame: read once per present, no longer "
           "write-watched",
           t->id, g->width, g->height, static_cast<unsigned long long>(t->storage_size / 1024));
      if (stream_read(t, *g, frame, present)) return;
    }
  }

  // The GPU has drawn into the image and the CPU has written nothing since, so the storage is
  // older and must not replace it.
  if (dirty == 0 && g->gpu_written) return;
  if (g->sparse) {
    // Taken before the update, so a write made meanwhile is seen next time.
    t->cpu_written.exchange(0, std::memory_order_acq_rel);
    sparse_update(t, *g, frame);
    return;
  }
  if (g->scale != 1.0f && dirty == 1 && (g->gpu_written || g->content_valid) && lines.scaled < 20) {
    ++lines.scaled;
    logf(LogLevel::warning, kTexUploadTag, "texture %u: the CPU wrote a scaled render target: the write is not uploaded", t->id);
  }
  if (g->hdr_promoted && dirty && upload_promoted(t, *g, frame)) return;
  // The storage no longer matches these images in format or size, so the ordinary upload cannot
  // serve them. The pending write is taken and dropped; an image with valid content keeps it, and
  // one without is zeroed.
  if (g->hdr_promoted || g->scale != 1.0f) {
    t->cpu_written.exchange(0, std::memory_order_acq_rel);
    if (!g->content_valid) fill_zero(frame, *g);
    g->content_valid = true;
    return;
  }
  upload(t, *g, frame, dirty);
}

// False while a CPU write is pending, and also for streamed textures, whose storage may have
// changed without the flag being raised.
bool tex_current_on_gpu(gpu::Texture* t) {
  const TexGpu* g = tex::live_gpu(t);
  if (!g || t->cpu_written.load(std::memory_order_acquire) || g->streaming) return false;
  return g->gpu_written || g->content_valid;
}

namespace detail {
void set_present_count(uint32_t (*fn)()) { g_present_count = fn; }
void set_after_exchange(void (*fn)(gpu::Texture*)) { g_after_exchange = fn; }
// The settings are read again on next use and the log limits start over; the two hooks stay as
// they were set.
void reset_upload_for_tests() {
  LogLines& lines = render_state().lines;
  g_stream_on = g_prep_log = -1;
  lines.scaled = lines.gpu_wrote = lines.promoted = 0;
}
}  // namespace detail

}  // namespace zolt::nvn::texture
