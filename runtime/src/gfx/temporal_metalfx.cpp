/*
 * Runs MetalFX temporal scaling in the middle of a Vulkan frame, on images whose memory both APIs
 * share. make_image() creates and records those images, and evaluate() looks them up, cuts the
 * frame's recording in two and has encode() build a Metal command buffer to run between the
 * halves. One timeline semaphore orders it: the first half of frame n signals 2n - 1, and the
 * second half waits for 2n. Either the GPU follows those values through a shared event, or a
 * bridge thread and the Metal completion handlers carry them across on the host. The first failure
 * latches a reason and a broken flag, after which evaluate() returns false and the game's own path
 * stays. shutdown() has to stop the bridge, the buffers, the handlers and the helper threads
 * before the semaphore they all use is destroyed.
 */
#include "gfx/temporal_metalfx.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "gfx/keys.h"

namespace zolt::gfx {
namespace {

constexpr const char* kTemporalMetalfxTag = "metalfx";
// Longest single wait on the semaphore. Between slices the waiting threads look at device loss and
// at stopping_, so shutdown is noticed after about 100 ms at most.
constexpr uint64_t kSliceNs = 100'000'000;
// Age of a wait at which bridge_loop() logs its warning. The slices before it are 100, 100 and
// about 50 ms.
constexpr uint64_t kLateNs = 250'000'001;

// The reason used by each MetalFx that is given none of its own; temporal_metalfx_available() and
// temporal_metalfx_why() read this one.
MetalFxWhy g_why;
// Read once, when temporal_metalfx() builds the instance. It has to be set by then: with a null
// source make() fails, and there is no second attempt.
std::atomic<RecordingSplitter (*)()> g_splitter_source{nullptr};
// Guards the two variables below, and is held through make(), report() and shutdown() of the
// shared instance.
std::mutex g_instance_mu;
MetalFx* g_instance = nullptr;
bool g_instance_tried = false;

// Steady clock, so a change of the wall clock cannot bend the intervals. account() subtracts these
// from the GPU times of the seam, which has a meaning only if both share a time base.
uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}


// Covers the formats the temporal images use. make_image() turns `invalid` into a failure, so a
// new image format needs its case here first.
metal::PixelFormat twin(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R16G16B16A16_SFLOAT:
      return metal::PixelFormat::rgba16_float;
    case VK_FORMAT_R32_SFLOAT:
      return metal::PixelFormat::r32_float;
    case VK_FORMAT_R16G16_SFLOAT:
      return metal::PixelFormat::rg16_float;
    default:
      return metal::PixelFormat::invalid;
  }
}

// A seam for processes without Metal: nothing can be made.
metal::MetalSeam* g_seam = nullptr;

// Decodes an IEEE 754 half without needing hardware support. 0x3c00 has exponent 15 and mantissa
// 0: 1024 * 2^(15 - 25) = 1.
double half_value(uint16_t h) {
  const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  const double sign = (h & 0x8000) ? -1 : 1;
  if (exponent == 0x1f) return mantissa ? std::nan("") : sign * INFINITY;
  // Subnormals have no implicit leading 1, so the mantissa stands alone: 0x0001 is 2^-24. Both
  // zeros land here too, and -0 still compares equal to 0.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// Called from the completion handler, once the GPU has filled the buffer. Null contents are
// skipped without a line in the log.
void log_check(uint64_t n, const char* what, const void* data, uint32_t width, uint32_t height) {
  if (!data) return;
  const TexelCheck c = texel_check(data, width, height);
  logf(LogLevel::info, kTemporalMetalfxTag,
       "check frame %llu, %s %ux%u: NaN %llu, Inf %llu, negative %llu, black texels %llu (%.2f%%), black rows %llu, "
       "mean %.4f, max %.1f",
       static_cast<unsigned long long>(n), what, width, height, static_cast<unsigned long long>(c.nan),
       static_cast<unsigned long long>(c.inf), static_cast<unsigned long long>(c.negative),
       static_cast<unsigned long long>(c.black_texels), double(c.black_texels) * 100.0 / (double(width) * height),
       static_cast<unsigned long long>(c.black_rows), c.mean, c.max);
}

}  // namespace

// Expects tightly packed rows, 8 bytes per texel. NaN, Inf and negative counts are per channel,
// the black counts per texel and row. For a 2 x 1 image of (0, 0, 0) and (3, 0, 0): one black
// texel, no black row, mean 3 / 6 = 0.5.
TexelCheck texel_check(const void* rgba16f, uint32_t width, uint32_t height) {
  TexelCheck c;
  const auto* texels = static_cast<const uint16_t*>(rgba16f);
  double sum = 0;
  for (uint32_t y = 0; y < height; ++y) {
    bool row_black = true;
    for (uint32_t x = 0; x < width; ++x) {
      const uint16_t* t = texels + (size_t{y} * width + x) * 4;
      bool black = true;
      // Alpha is left out: a texel with zero colour counts as black whatever its alpha.
      for (int ch = 0; ch < 3; ++ch) {
        const double v = half_value(t[ch]);
        if (std::isnan(v)) {
          ++c.nan;
          black = false;
          // Non-finite channels stay out of the sum, as a single NaN or Inf would swallow the mean
          // of the whole image.
          continue;
        }
        if (std::isinf(v)) {
          ++c.inf;
          black = false;
          continue;
        }
        if (v < 0) ++c.negative;
        // Black means exactly zero in all three channels; a tiny or negative value already clears
        // it.
        if (v != 0) black = false;
        sum += v;
        c.max = std::max(c.max, v);
      }
      c.black_texels += black;
      row_black = row_black && black;
    }
    c.black_rows += row_black;
  }
  // The divisor counts all the colour channels, including the non-finite ones the sum left out. An
  // empty image gives 0 instead of a division by zero.
  c.mean = width && height ? sum / (double(width) * 3 * height) : 0;
  return c;
}

// The first reason wins and is logged once. Later failures are often only consequences of the
// first, and keeping the text fixed is what lets temporal_metalfx_why() hand out a pointer to it.
void MetalFxWhy::set(const char* reason) {
  std::lock_guard hold(mu);
  if (!text.empty()) return;
  text = reason;
  logf(LogLevel::warning, kTemporalMetalfxTag, "MetalFX off: %s", reason);
}

// Returns a copy made under the lock, so the caller can keep it while another thread sets a
// reason.
std::string MetalFxWhy::get() {
  std::lock_guard hold(mu);
  return text;
}

namespace metal {
MetalSeam* seam() { return g_seam; }
// A plain pointer without a lock. Install the seam before the first call of temporal_metalfx() or
// temporal_metalfx_available(): the one keeps the seam it finds, the other caches its answer.
void install_seam(MetalSeam* s) { g_seam = s; }
}  // namespace metal

void temporal_metalfx_set_splitter_source(RecordingSplitter (*source)()) { g_splitter_source.store(source); }

// The words are compared as they stand. interop knows "heap" and "texture", and any other word
// tries the texture and falls back to the heap; sync knows "host"; commit knows "early" and
// "alternate", and any other word means late.
MetalFxOptions MetalFxOptions::from_config() {
  MetalFxOptions o;
  o.interop = setting(keys::kUpscaleMetalfxInterop);
  o.sync = setting(keys::kUpscaleMetalfxSync);
  o.commit = setting(keys::kUpscaleMetalfxCommit);
  o.stall_ms = setting(keys::kUpscaleMetalfxStallMs);
  o.stall_every = setting(keys::kUpscaleMetalfxStallEvery);
  o.trace = setting(keys::kUpscaleMetalfxTrace);
  o.check = setting(keys::kUpscaleMetalfxCheck);
  return o;
}

// Does nothing that can fail; make() does that work and must run before evaluate(). Passing a
// `why` of one's own keeps a failure out of the process-wide reason.
MetalFx::MetalFx(gfx::Device* device, metal::MetalSeam* seam, RecordingSplitter (*splitter)(),
                 const MetalFxOptions& options, MetalFxWhy* why)
    : device_(device), seam_(seam), splitter_source_(splitter), options_(options), why_(why ? why : &g_why) {}

// shutdown() comes first because command buffers still in flight may use the textures released
// below.
MetalFx::~MetalFx() {
  shutdown();
  if (seam_)
    for (auto& [image, m] : made_images_) {
      // Only a heap alias is a texture created here. An exported texture is the shared image's own
      // handle and goes with free_shared_image().
      if (m.heap) seam_->release(m.texture);
      seam_->free_shared_image(*device_, m.shared);
    }
}

// Stores the reason before the flag, so whoever sees broken_ set can already read why. Nothing
// here clears the flag again. Text beyond 511 characters is cut.
void MetalFx::fail(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  why_->set(text);
  broken_.store(true);
}

// One image that cannot be shared turns off the whole backend, as evaluate() needs all four.
void MetalFx::fail_image(const char* image_name, const char* format, ...) {
  char text[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fail("%s: %s", image_name ? image_name : "temporal image", text);
}

// Checks what the backend needs, cheapest questions first, then creates the semaphore, chooses the
// sync route and creates the queue. Each `false` has gone through fail(), so the reason is set.
bool MetalFx::make() {
  // Set before anything is created, so that shutdown() also clears up after a make() that stopped
  // halfway, with the bridge thread perhaps already running.
  made_ = true;
  if (!seam_ || !seam_->open_device()) {
    fail("no Metal device (this platform has no Metal)");
    return false;
  }
  const std::string metal_name = seam_->device_name();
  if (!seam_->supports_temporal_scaler()) {
    fail("%s has no MetalFX temporal scaler", metal_name.c_str());
    return false;
  }
  seam_->scale_limits(&min_scale_, &max_scale_);
  if (!seam_->memory_export(*device_)) {
    fail("the Vulkan driver offers no VK_EXT_external_memory_metal (images cannot be shared with Metal)");
    return false;
  }
  // A null source gives an empty splitter, which the next test treats like a renderer that cannot
  // split.
  const RecordingSplitter split = splitter_source_ ? splitter_source_() : RecordingSplitter{};
  if (!split.prepare || !split.split) {
    fail("the renderer cannot split its recording");
    return false;
  }
  VkPhysicalDeviceDriverProperties driver_props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES};
  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver_props};
  vkGetPhysicalDeviceProperties2(device_->physical, &props);
  // The struct starts zeroed, so a driver that leaves the name unfilled shows as an empty string
  // and the device name is used.
  driver_ = driver_props.driverName[0] ? driver_props.driverName : props.properties.deviceName;

  const bool host_sync = options_.sync == "host";
  const bool objects = seam_->object_export(*device_);
  // "host" forces the round trip even where the driver could export the event.
  const bool try_export = objects && !host_sync;
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  // Export has to be requested when the semaphore is created; it cannot be added afterwards.
  type.pNext = try_export ? seam_->event_export_chain() : nullptr;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  if (vkCreateSemaphore(device_->device, &info, nullptr, &semaphore_) != VK_SUCCESS) {
    semaphore_ = VK_NULL_HANDLE;
    fail("no timeline semaphore");
    return false;
  }
  device_->set_name(VK_OBJECT_TYPE_SEMAPHORE, reinterpret_cast<uint64_t>(semaphore_), "MetalFX timeline");
  if (try_export) {
    bool ours = false;
    const metal::Object event = seam_->semaphore_event(*device_, semaphore_, &ours);
    // An event that belongs to another Metal device is of no use to our queue. It is released, and
    // the host route below takes over.
    if (event && ours)
      gpu_event_ = event;
    else if (event)
      seam_->release(event);
  }
  if (!gpu_event_) {
    if (!host_sync)
      logf(LogLevel::info, kTemporalMetalfxTag,
           "no MTLSharedEvent of the semaphore (VK_EXT_metal_objects %s, export %s): the host round trip is used",
           objects ? "on" : "off", try_export ? "gave none or another device's" : "not tried");
    // "alternate" leaves commit_late_ true as well; metalfx_commit_early() then decides for each
    // frame.
    commit_late_ = options_.commit != "early";
    alternate_ = options_.commit == "alternate";
    // The host event is needed only if some frame is committed before its first half has run. With
    // the plain late policy none is created.
    if (!commit_late_ || alternate_) {
      host_event_ = seam_->new_shared_event();
      if (!host_event_) {
        fail("no MTLSharedEvent");
        return false;
      }
    }
    // The bridge exists on the host route alone. bridge_running_ tells shutdown() that there is a
    // thread to join.
    bridge_running_ = true;
    bridge_ = std::thread([this] { bridge_loop(); });
  }
  queue_ = seam_->new_queue("MetalFX");
  if (!queue_) {
    fail("no Metal command queue");
    return false;
  }
  logf(LogLevel::info, kTemporalMetalfxTag, "MetalFX ready on %s (%s driver): scale %.2f to %.2f per side, sync %s", metal_name.c_str(),
       driver_.c_str(), min_scale_, max_scale_,
       gpu_event_     ? "on the GPU (the semaphore's MTLSharedEvent)"
       : commit_late_ ? "by a host round trip (each command buffer committed once its first part has run)"
                      : "by a host round trip (command buffers committed at once, waiting for an event: [upscale] "
                        "metalfx_commit = early)");
  return true;
}

// Makes one image in memory that Vulkan and Metal both see. `out` is written on success only; the
// image then belongs to this object until free_image() or the destructor. Once the backend is
// broken it returns false without a new reason.
bool MetalFx::make_image(VkFormat format, VkExtent2D extent, uint32_t usage, const char* name, gfx::Image* out) {
  if (broken_.load() || !seam_) return false;
  const metal::PixelFormat pixel = twin(format);
  if (pixel == metal::PixelFormat::invalid) {
    fail_image(name, "format %d has no Metal twin here", static_cast<int>(format));
    return false;
  }
  // Added before the driver is asked what it can export, so the query and the creation see the
  // same usage. It also makes the heap alias below a render target.
  if (format == VK_FORMAT_R16G16B16A16_SFLOAT) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  metal::Export kind = metal::Export::heap;
  if (options_.interop != "heap") {
    // A texture export is preferred as it needs no aliasing. The heap is the fallback, unless the
    // setting insists on "texture", which then fails.
    kind = seam_->exportable(*device_, format, usage, metal::Export::texture) ? metal::Export::texture
                                                                               : metal::Export::heap;
    if (options_.interop == "texture" && kind == metal::Export::heap) {
      fail_image(name, "[upscale] metalfx_interop = texture, and the driver exports no MTLTexture");
      return false;
    }
  }
  if (!seam_->exportable(*device_, format, usage, kind)) {
    fail_image(name, "the driver exports this image's memory neither as an MTLTexture nor as an MTLHeap");
    return false;
  }
  Made m;
  std::string error;
  if (!seam_->make_shared_image(*device_, format, extent, usage, kind, &m.shared, &error)) {
    fail_image(name, "%s", error.c_str());
    return false;
  }
  // Undoes the creation for the failures below. An exported texture is not released by itself, for
  // the same reason as in the destructor.
  auto undo = [&] {
    if (m.heap && m.texture) seam_->release(m.texture);
    seam_->free_shared_image(*device_, m.shared);
  };
  const bool render_target = (usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0;
  if (kind == metal::Export::texture) {
    m.texture = m.shared.handle;
    m.how = "MTLTexture export";
  } else {
    m.heap = m.shared.handle;
    m.how = "MTLHeap alias";
    // Metal may lay the texture out larger than the memory Vulkan allocated. An alias that does
    // not fit would reach past its end.
    if (seam_->heap_texture_size(m.heap, pixel, extent.width, extent.height, render_target) > m.shared.memory_size) {
      undo();
      fail_image(name, "a texture of its size does not fit the memory the driver gave it");
      return false;
    }
    m.texture = seam_->new_heap_texture(m.heap, pixel, extent.width, extent.height, render_target,
                                        name ? name : "temporal");
  }
  const metal::TextureInfo t = m.texture ? seam_->texture_info(m.texture) : metal::TextureInfo{};
  // A last comparison before use: both APIs must agree on format and size, and the texture must
  // sit on the device the queue uses. A null texture fails the first test.
  if (!m.texture || t.format != pixel || t.width != extent.width || t.height != extent.height || !t.on_our_device) {
    undo();
    fail_image(name, "the Metal texture does not match the image");
    return false;
  }
  if (name) {
    device_->set_name(VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(m.shared.image.image), name);
    device_->set_name(VK_OBJECT_TYPE_IMAGE_VIEW, reinterpret_cast<uint64_t>(m.shared.image.view), name);
  }
  *out = m.shared.image;
  // The VkImage is the key by which evaluate() and free_image() find the Metal side again.
  made_images_[out->image] = m;
  return true;
}

// Leaves an image that was not made here untouched, and clears the caller's handle otherwise. It
// does not wait for the GPU: work that uses the image must have ended, for which wait_idle() is
// there.
void MetalFx::free_image(gfx::Image& image) {
  auto it = made_images_.find(image.image);
  if (it == made_images_.end()) return;
  Made& m = it->second;
  if (m.heap && m.texture) seam_->release(m.texture);
  seam_->free_shared_image(*device_, m.shared);
  made_images_.erase(it);
  image = gfx::Image{};
}

// Flushes the renderer before waiting, because the Metal buffer can finish only after the first
// half it depends on has run. The buffer's reference is dropped afterwards, so a second call has
// nothing to wait for.
void MetalFx::wait_idle() {
  const RecordingSplitter split = splitter_source_ ? splitter_source_() : RecordingSplitter{};
  if (split.flush) split.flush();
  if (last_command_buffer_) {
    seam_->wait_completed(last_command_buffer_);
    seam_->release(last_command_buffer_);
    last_command_buffer_ = 0;
  }
}

// Hands the four images to Metal (`release`) or takes them back. The two calls form a pair around
// the Metal work, one in each half of the recording. Old and new layout are the same, so the
// images must already be in GENERAL when evaluate() is called.
void MetalFx::ownership(VkCommandBuffer cmd, const VkImage images[4], bool release) {
  VkImageMemoryBarrier2 b[4] = {};
  // With a shared family both indices are equal, and the barrier is a plain memory barrier without
  // a transfer of ownership.
  const uint32_t external = seam_->shares_queue_family() ? device_->queue_family : VK_QUEUE_FAMILY_EXTERNAL;
  for (int i = 0; i < 4; ++i) {
    b[i].sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b[i].oldLayout = b[i].newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b[i].image = images[i];
    b[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // A release has only a source side and an acquire only a destination side; the semaphore
    // supplies the order between them.
    if (release) {
      b[i].srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      b[i].srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
      b[i].srcQueueFamilyIndex = device_->queue_family;
      b[i].dstQueueFamilyIndex = external;
    } else {
      b[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      b[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
      b[i].srcQueueFamilyIndex = external;
      b[i].dstQueueFamilyIndex = device_->queue_family;
    }
  }
  VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dep.imageMemoryBarrierCount = 4;
  dep.pImageMemoryBarriers = b;
  vkCmdPipelineBarrier2(cmd, &dep);
}

// Alternating runs in blocks of 600 frames, as long as the windows account() reports, so the two
// policies can be compared. Frames 1 to 600 are early (599 / 600 = 0), 601 to 1200 late (600 / 600
// = 1), 1201 early again. Testing n > 0 first keeps n - 1 from wrapping.
bool metalfx_commit_early(bool commit_late, bool alternate, uint64_t n) {
  if (!alternate) return !commit_late;
  return n > 0 && ((n - 1) / 600) % 2 == 0;
}

bool MetalFx::early_policy(uint64_t n) const { return metalfx_commit_early(commit_late_, alternate_, n); }

// On success `cmd` is the second half, and the caller must record the rest of the frame there.
// After `false` it is unchanged if the split did not happen, but already the second half if only
// the Metal encoding failed, so the caller has to go on with `cmd` in each case.
bool MetalFx::evaluate(VkCommandBuffer& cmd, const TemporalFrame& frame) {
  if (broken_.load()) return false;
  const Made* made[4] = {};
  // The order matters: the first three are checked as scaler inputs, and index 3 is the output.
  const TemporalImage* images[4] = {&frame.colour, &frame.depth, &frame.motion, &frame.output};
  for (int i = 0; i < 4; ++i) {
    auto it = made_images_.find(images[i]->image);
    if (it == made_images_.end()) {
      // The warned flags keep a condition that may last for many frames to one line in the log.
      // These cases do not break the backend, so a later frame can succeed.
      if (!warned_missing_) {
        warned_missing_ = true;
        logf(LogLevel::warning, kTemporalMetalfxTag, "the temporal images were not made for MetalFX: skipped");
      }
      return false;
    }
    made[i] = &it->second;
  }
  if (frame.render_width > frame.target_width || frame.render_height > frame.target_height) {
    if (!warned_larger_) {
      warned_larger_ = true;
      logf(LogLevel::warning, kTemporalMetalfxTag, "the scene is larger than the output: MetalFX skipped");
    }
    return false;
  }
  // The worse of the two sides decides: 960x540 to 2880x1080 is 3x and 2x, so 3. The 0.001 below
  // absorbs rounding in the render size.
  const double ratio = std::max(static_cast<double>(frame.target_width) / frame.render_width,
                                static_cast<double>(frame.target_height) / frame.render_height);
  if (ratio > max_scale_ + 0.001) {
    if (!warned_scale_) {
      warned_scale_ = true;
      logf(LogLevel::warning, kTemporalMetalfxTag,
           "%ux%u -> %ux%u is %.2fx per side, beyond MetalFX's %.2fx: the scene is stretched by the game instead "
           "(raise the scene resolution)",
           frame.render_width, frame.render_height, frame.target_width, frame.target_height, ratio, max_scale_);
    }
    return false;
  }
  const metal::ScalerDesc want{frame.render_width, frame.render_height, frame.target_width, frame.target_height};
  // A scaler is bound to its four sizes, so a change in any one of them needs a new one.
  if (!scaler_ || want.input_width != scaler_desc_.input_width || want.input_height != scaler_desc_.input_height ||
      want.output_width != scaler_desc_.output_width || want.output_height != scaler_desc_.output_height) {
    // The last command buffer may still be using the old scaler.
    if (last_command_buffer_) seam_->wait_completed(last_command_buffer_);
    if (scaler_) seam_->release(scaler_);
    scaler_ = seam_->new_temporal_scaler(want);
    if (!scaler_) {
      fail("no MetalFX temporal scaler for %ux%u -> %ux%u (RGBA16Float colour, R32Float depth, RG16Float motion)",
           want.input_width, want.input_height, want.output_width, want.output_height);
      return false;
    }
    const uint64_t need = seam_->scaler_input_usage(scaler_);
    for (int i = 0; i < 3; ++i) {
      const uint64_t have = seam_->texture_info(made[i]->texture).usage;
      // Every needed bit must be present; further bits do no harm.
      if ((have & need) != need) {
        fail("an input texture lacks the usage MetalFX needs (0x%lx of 0x%lx)", static_cast<unsigned long>(have),
             static_cast<unsigned long>(need));
        return false;
      }
    }
    scaler_desc_ = want;
    // A new scaler has no history to build on. The flag stays set until encode() passes it on, so
    // a frame whose split fails does not lose the reset.
    reset_pending_ = true;
    // The output's usage comes from the scaler, so it is made again even if its size stays the
    // same.
    if (own_output_) seam_->release(own_output_), own_output_ = 0;
  }
  const metal::TextureInfo out_info = seam_->texture_info(made[3]->texture);
  const uint64_t out_usage = seam_->scaler_output_usage(scaler_);
  // The scaler writes straight into the shared image only if its storage, usage and size all fit.
  // Otherwise it writes a private texture, and encode() adds a copy.
  const bool in_place = out_info.private_storage && (out_info.usage & out_usage) == out_usage &&
                        out_info.width == frame.target_width && out_info.height == frame.target_height;
  metal::Object output = made[3]->texture, copy_target = 0;
  if (!in_place) {
    if (!own_output_ || own_w_ != frame.target_width || own_h_ != frame.target_height) {
      if (own_output_) seam_->release(own_output_);
      own_output_ = seam_->new_private_texture(metal::PixelFormat::rgba16_float, frame.target_width,
                                               frame.target_height, out_usage | 1, "MetalFX output");
      if (!own_output_) {
        fail("no %ux%u output texture", frame.target_width, frame.target_height);
        return false;
      }
      own_w_ = frame.target_width;
      own_h_ = frame.target_height;
    }
    // Saves the shared texture as the target of the copy before `output` is pointed at the private
    // one.
    copy_target = output;
    output = own_output_;
  }
  const RecordingSplitter split = splitter_source_ ? splitter_source_() : RecordingSplitter{};
  // Asked before any barrier is recorded, so a refusal here leaves no ownership transfer open.
  if (!split.prepare || !split.split || !split.prepare(cmd)) return false;
  const VkImage vk_images[4] = {frame.colour.image, frame.depth.image, frame.motion.image, frame.output.image};
  ownership(cmd, vk_images, true);
  // Numbers start at 1, so frame 1 uses the values 1 and 2, frame 2 uses 3 and 4. A timeline
  // semaphore may only grow, so no two submitted frames may share a number.
  const uint64_t n = ++frame_;
  VkCommandBuffer next = split.split(cmd, semaphore_, 2 * n - 1, semaphore_, 2 * n);
  if (!next) {
    // Nothing was submitted with these values, so the number is given back. The images are taken
    // back in the same recording, to close the release above.
    frame_ = n - 1;
    ownership(cmd, vk_images, false);
    return false;
  }
  const bool encoded = encode(made, output, copy_target, frame, 2 * n - 1, 2 * n, n);
  // Recorded even when the encoding failed, because the first half has already given the images
  // away.
  ownership(next, vk_images, false);
  cmd = next;
  // Without a Metal command buffer the output holds nothing: the game's
  // path stays (the second half is still released from the host).
  if (!encoded) return false;
  if (!ready_logged_) {
    ready_logged_ = true;
    const bool native = frame.render_width == frame.target_width && frame.render_height == frame.target_height;
    logf(LogLevel::info, kTemporalMetalfxTag,
         "MetalFX %s: %ux%u -> %ux%u, colour RGBA16Float (HDR, auto exposure), depth R32Float %s, motion RG16Float; "
         "%s driver, images as %s, output %s, sync %s",
         native ? "anti-aliasing at native size" : "temporal upscaling", frame.render_width, frame.render_height,
         frame.target_width, frame.target_height, frame.depth_reversed ? "reversed" : "forward", driver_.c_str(),
         made[0]->how, in_place ? "written in place" : "copied into the image",
         gpu_event_ ? "on the GPU (MTLSharedEvent)" : "by a host round trip");
  }
  return true;
}

// Builds the Metal buffer of frame n and settles who starts it. With a GPU event, or early on the
// host route, it is committed at once and waits for an event; late on the host route the bridge
// commits it once the first half has run.
bool MetalFx::encode(const Made* made[4], metal::Object output, metal::Object copy_target, const TemporalFrame& frame,
                     uint64_t wait_value, uint64_t signal_value, uint64_t n) {
  const metal::Object cb = seam_->new_command_buffer(queue_, "MetalFX");
  if (!cb) {
    fail("no Metal command buffer");
    // The second half already waits for signal_value, and no Metal buffer will lead to it, so the
    // host has to signal it.
    release_from_cpu(wait_value, signal_value);
    return false;
  }
  // The wait is encoded ahead of all other work. A late buffer needs none, since it is not
  // committed until the first half is done.
  const bool early = !gpu_event_ && early_policy(n);
  if (gpu_event_)
    seam_->encode_wait(cb, gpu_event_, wait_value);
  else if (early)
    seam_->encode_wait(cb, host_event_, n);
  metal::ScalerInputs in;
  in.colour = made[0]->texture;
  in.depth = made[1]->texture;
  in.motion = made[2]->texture;
  in.output = output;
  in.content_width = frame.render_width;
  in.content_height = frame.render_height;
  // The scaler gets the jitter with its sign flipped on both axes, while the motion scales go
  // through unchanged.
  in.jitter_x = -frame.jitter_x;
  in.jitter_y = -frame.jitter_y;
  in.motion_scale_x = frame.motion_scale_x;
  in.motion_scale_y = frame.motion_scale_y;
  in.depth_reversed = frame.depth_reversed != 0;
  in.reset = frame.reset || reset_pending_;
  reset_pending_ = false;
  seam_->encode_scaler(cb, scaler_, in);
  if (copy_target) seam_->encode_copy(cb, output, copy_target, frame.target_width, frame.target_height);
  metal::Object check_in = 0, check_out = 0;
  // Testing for a positive setting first also avoids a modulo by zero. A texel takes 8 bytes, so
  // 1920x1080 needs 16,588,800.
  if (options_.check > 0 && n % static_cast<uint64_t>(options_.check) == 0) {
    check_in = seam_->new_shared_buffer(uint64_t{frame.render_width} * frame.render_height * 8);
    check_out = seam_->new_shared_buffer(uint64_t{frame.target_width} * frame.target_height * 8);
    if (check_in) seam_->encode_texture_to_buffer(cb, in.colour, check_in, frame.render_width, frame.render_height);
    // Reads the texture the scaler wrote, not the copy of it.
    if (check_out) seam_->encode_texture_to_buffer(cb, output, check_out, frame.target_width, frame.target_height);
  }
  // Encoded last, so the second half cannot start before the copies are finished.
  if (gpu_event_) seam_->encode_signal(cb, gpu_event_, signal_value);
  {
    std::lock_guard hold(helpers_mu_);
    // Counted before the commit, so shutdown() cannot see zero while a handler is still to come.
    ++handlers_in_flight_;
  }
  // Frames 64 apart share a slot, frame 1 with frame 65 for one. The timings hold only while fewer
  // than 64 frames are under way.
  Ring& slot = ring_[n % 64];
  slot.issue.store(now_ns());
  slot.commit.store(0);
  const VkExtent2D render{frame.render_width, frame.render_height}, target{frame.target_width, frame.target_height};
  // Must be registered before the commit. The handler uses `this`, which is why shutdown() waits
  // for the handlers in flight.
  seam_->on_completed(cb, [this, cb, n, wait_value, signal_value, early, check_in, check_out, render, target] {
    if (check_in) log_check(n, "colour in", seam_->buffer_contents(check_in), render.width, render.height);
    if (check_out) log_check(n, "MetalFX out", seam_->buffer_contents(check_out), target.width, target.height);
    for (metal::Object b : {check_in, check_out})
      if (b) seam_->release(b);
    // Has to run before complete(): that call may raise the semaphore to 2n, and account() would
    // then count an order violation for a frame in good order.
    account(cb, n, wait_value, early);
    complete(cb, n, signal_value);
    std::lock_guard hold(helpers_mu_);
    --handlers_in_flight_;
    // The handler's last use of the object's state, made under the mutex shutdown() waits with.
    helpers_cv_.notify_all();
  });
  issued_.store(n);
  // Only the newest buffer is kept, for wait_idle() and for a change of scaler.
  if (last_command_buffer_) seam_->release(last_command_buffer_);
  last_command_buffer_ = cb;
  if (gpu_event_ || early) {
    slot.commit.store(now_ns());
    seam_->commit(cb);
    commit_time_.store(now_ns());
  }
  if (gpu_event_) {
  } else if (early) {
    // The buffer is already committed and waits for the host event to reach n, so the bridge gets
    // the event and no buffer.
    queue_release({wait_value, 0, host_event_, n});
  } else {
    // Here the bridge gets the buffer itself and commits it.
    queue_release({wait_value, cb, 0, n});
  }
  return true;
}

bool MetalFx::semaphore_value(uint64_t* value) const {
  return vkGetSemaphoreCounterValue(device_->device, semaphore_, value) == VK_SUCCESS;
}

// Does nothing if the value has been reached, since Vulkan demands a signal greater than the
// current value. That can happen after a failed buffer on the GPU route, whose event may have
// fired all the same.
void MetalFx::host_signal(uint64_t signal_value) {
  uint64_t value = 0;
  if (semaphore_value(&value) && value >= signal_value) return;
  VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  info.semaphore = semaphore_;
  info.value = signal_value;
  const VkResult r = vkSignalSemaphore(device_->device, &info);
  if (r != VK_SUCCESS && !device_->lost.load())
    logf(LogLevel::error, kTemporalMetalfxTag, "vkSignalSemaphore(%llu) failed (%d)", static_cast<unsigned long long>(signal_value),
         static_cast<int>(r));
}

void MetalFx::account(metal::Object cb, uint64_t n, uint64_t wait_value, bool early) {
  const uint64_t now = now_ns();
  uint64_t completion_value = 0;
  semaphore_value(&completion_value);
  const Ring& slot = ring_[n % 64];
  const uint64_t issue = slot.issue.load(), release = slot.release.load(), at_release = slot.value_at_release.load(),
                 done_at_release = slot.completed_at_release.load();
  double gpu_start_s = 0, gpu_end_s = 0;
  seam_->gpu_times(cb, &gpu_start_s, &gpu_end_s);
  const double gpu_start = gpu_start_s * 1e9, gpu_end = gpu_end_s * 1e9;
  // A time of zero or a pair in the wrong order counts as 0, so an unset stamp cannot spoil the
  // sums.
  auto ms = [](double from, double to) { return to > from && from > 0 ? (to - from) / 1e6 : 0.0; };
  const double part[4] = {ms(double(issue), double(release)), ms(double(release), gpu_start), ms(gpu_start, gpu_end),
                          ms(gpu_end, double(now))};
  // Only the host round trip has a release to judge; on the GPU the event
  // signals the second half before this handler runs.
  const bool host = !gpu_event_;
  // Past wait_value means that the second half was let go before its Metal work. Frame 5 waits for
  // 9; seeing 10 here is a violation.
  const bool at_release_bad = host && at_release > wait_value;
  const bool at_completion_bad = host && completion_value > wait_value;
  // When frame 5 is released, frame 4 should be complete: 4 + 1 < 5 is false, while 3 + 1 < 5
  // reports it.
  const bool unfinished = host && n > 1 && done_at_release + 1 < n;
  std::lock_guard hold(stats_mu_);
  Stats& st = stats_;
  ++st.handlers;
  // The first frame has no predecessor. The comparison also keeps the unsigned difference from
  // wrapping if handlers arrive out of order.
  if (st.last_issue && issue > st.last_issue) {
    const double interval = double(issue - st.last_issue) / 1e6;
    st.interval_sum += interval;
    st.interval_max = std::max(st.interval_max, interval);
    if (interval > 25) ++st.over_25;
  }
  st.last_issue = issue;
  for (int i = 0; i < 4; ++i) {
    st.sum[i] += part[i];
    st.max[i] = std::max(st.max[i], part[i]);
  }
  st.violations_release += at_release_bad;
  st.violations_completion += at_completion_bad;
  st.previous_unfinished += unfinished;
  const bool violation = at_release_bad || at_completion_bad || unfinished;
  // Traces the first frames as configured, a negative setting counting as none. Violations are
  // logged up to a running total of 20, so a lasting fault does not flood the log.
  if (n <= static_cast<uint64_t>(std::max<int64_t>(options_.trace, 0)) ||
      (violation && st.violations_release + st.violations_completion + st.previous_unfinished <= 20))
    logf(LogLevel::info, kTemporalMetalfxTag,
         "frame %llu: first part %.2f ms, event to GPU %.2f, MetalFX GPU %.2f, to handler %.2f; semaphore %llu at "
         "release, %llu at completion (expected %llu), MetalFX done up to %llu at release%s",
         static_cast<unsigned long long>(n), part[0], part[1], part[2], part[3],
         static_cast<unsigned long long>(at_release), static_cast<unsigned long long>(completion_value),
         static_cast<unsigned long long>(wait_value), static_cast<unsigned long long>(done_at_release),
         violation ? "  ORDER VIOLATION" : "");
  if (st.handlers % 600 == 0) {
    logf(LogLevel::info, kTemporalMetalfxTag,
         "hand-off, last 600 frames (mean / max ms, commit %s): first part %.2f / %.2f, to GPU %.2f / %.2f, MetalFX "
         "GPU %.2f / %.2f, GPU end to handler %.2f / %.2f; frame interval %.2f / %.2f, %llu over 25 ms; order "
         "violations: at release %llu, at completion %llu, previous MetalFX unfinished %llu",
         gpu_event_ ? "on the GPU" : early ? "early" : "late", st.sum[0] / 600, st.max[0], st.sum[1] / 600, st.max[1],
         st.sum[2] / 600, st.max[2], st.sum[3] / 600, st.max[3], st.interval_sum / 599, st.interval_max,
         static_cast<unsigned long long>(st.over_25), static_cast<unsigned long long>(st.violations_release),
         static_cast<unsigned long long>(st.violations_completion),
         static_cast<unsigned long long>(st.previous_unfinished));
    // Means and maxima start afresh with each window, while the violation counts keep running.
    for (int i = 0; i < 4; ++i) st.sum[i] = st.max[i] = 0;
    st.interval_sum = st.interval_max = 0;
    st.over_25 = 0;
  }
}

// Ends the Metal part of frame n and, where the GPU event does not do it, lets the second half go.
void MetalFx::complete(metal::Object cb, uint64_t n, uint64_t signal_value) {
  const metal::Status st = seam_->status(cb);
  // Stored before the semaphore is signalled. The next first half may finish right after that
  // signal, and the bridge then reads this value to judge whether the previous frame was done.
  completed_.store(n);
  status_.store(static_cast<int64_t>(st));
  if (st != metal::Status::completed) {
    // Only the first failed buffer is reported; later ones still release their frames below.
    if (!buffer_failed_.exchange(true)) {
      const std::string why = seam_->error_text(cb);
      logf(LogLevel::error, kTemporalMetalfxTag, "the MetalFX command buffer failed (status %ld): %s", static_cast<long>(st),
           why.empty() ? "no error given" : why.c_str());
      why_->set("the MetalFX command buffer failed on the GPU");
      broken_.store(true);
    }
  } else if (gpu_event_) {
    return;
  }
  // Reached on the host route, and on both routes after a failure: a failed buffer may not have
  // signalled its event, and the second half would otherwise wait for good.
  host_signal(signal_value);
}

// Stands in for a Metal buffer that could not be made. It runs on a thread of its own, so the
// recording thread need not wait for a first half that may not have been submitted yet.
void MetalFx::release_from_cpu(uint64_t wait_value, uint64_t signal_value) {
  std::lock_guard hold(helpers_mu_);
  // Joined at shutdown, before the semaphore goes.
  cpu_releases_.emplace_back([this, wait_value, signal_value] {
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &semaphore_;
    info.pValues = &wait_value;
    // Device loss, shutdown or an error ends the wait as well, and the signal is still attempted.
    while (vkWaitSemaphores(device_->device, &info, kSliceNs) == VK_TIMEOUT && !device_->lost.load() &&
           !stopping_.load()) {
    }
    host_signal(signal_value);
  });
}

// Used on the host route only, where the bridge thread is running. Releases are handled in the
// order they were queued.
void MetalFx::queue_release(const Release& r) {
  std::lock_guard hold(bridge_mu_);
  releases_.push_back(r);
  bridge_cv_.notify_one();
}

// For each frame, waits until its first half has signalled, then starts the Metal work by
// committing the buffer or raising the event.
void MetalFx::bridge_loop() {
  log_set_thread_name("metalfx-sync");
  for (;;) {
    Release r;
    {
      std::unique_lock hold(bridge_mu_);
      bridge_cv_.wait(hold, [this] { return stop_ || !releases_.empty(); });
      // A stop ends the loop only when the queue is empty, so each buffer handed over still gets
      // committed.
      if (releases_.empty()) return;
      r = releases_.front();
      releases_.pop_front();
    }
    const uint64_t start = now_ns();
    // Published with waiting_for_ so that report() can tell from another thread what this one is
    // stuck on.
    wait_start_.store(start);
    waiting_for_.store(r.wait_value);
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &semaphore_;
    info.pValues = &r.wait_value;
    bool warned = false;
    VkResult result = VK_TIMEOUT;
    // A first part that never signals must not hold up shutdown.
    // 100 ms slices, the one before the warning cut short so it comes on time.
    auto slice = [&] {
      const uint64_t waited = now_ns() - start;
      // After 200 ms the next slice is about 50 ms, so the warning comes just past 250; from then
      // on slices are 100 ms again.
      return warned || waited >= kLateNs ? kSliceNs : std::min(kSliceNs, kLateNs - waited);
    };
    while ((result = vkWaitSemaphores(device_->device, &info, slice())) == VK_TIMEOUT && !device_->lost.load() &&
           !stopping_.load()) {
      if (!warned && now_ns() - start >= kLateNs) {
        warned = true;
        uint64_t value = 0;
        const bool readable = semaphore_value(&value);
        logf(LogLevel::warning, kTemporalMetalfxTag,
             "frame %llu: the Vulkan work before MetalFX has not finished after 250 ms (semaphore %llu%s, waiting for "
             "%llu); MetalFX frames released %llu, completed %llu (status %lld), issued %llu",
             static_cast<unsigned long long>(r.frame), static_cast<unsigned long long>(value),
             readable ? "" : " (unreadable)", static_cast<unsigned long long>(r.wait_value),
             static_cast<unsigned long long>(released_.load()), static_cast<unsigned long long>(completed_.load()),
             static_cast<long long>(status_.load()), static_cast<unsigned long long>(issued_.load()));
      }
    }
    // Shutdown cutting the wait short also leads here, with VK_TIMEOUT. In each case the release
    // below still happens, as a buffer left uncommitted would never complete.
    if (result != VK_SUCCESS || device_->lost.load()) {
      if (!device_->lost.load())
        logf(LogLevel::error, kTemporalMetalfxTag, "vkWaitSemaphores failed (%d): MetalFX goes on without the wait",
             static_cast<int>(result));
      logf(LogLevel::error, kTemporalMetalfxTag, "frame %llu: the wait for its first part (semaphore %llu) ended with %d after %.0f ms",
           static_cast<unsigned long long>(r.frame), static_cast<unsigned long long>(r.wait_value),
           static_cast<int>(result), static_cast<double>(now_ns() - start) / 1e6);
    }
    // A deliberate delay for trying out late hand-offs. With 40 ms every 300 frames, frames 300,
    // 600 and so on are released 40 ms late. Zero or less in either setting turns it off.
    if (options_.stall_ms > 0 && options_.stall_every > 0 && r.frame % static_cast<uint64_t>(options_.stall_every) == 0) {
      logf(LogLevel::info, kTemporalMetalfxTag, "frame %llu: released %lld ms late ([upscale] metalfx_stall_ms)",
           static_cast<unsigned long long>(r.frame), static_cast<long long>(options_.stall_ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.stall_ms));
    }
    // Zero can stand for idle because real wait values are odd and start at 1.
    waiting_for_.store(0);
    released_.store(r.frame);
    Ring& slot = ring_[r.frame % 64];
    uint64_t value = 0;
    semaphore_value(&value);
    // The slot is filled before the commit or signal below, since the completion handler may read
    // it at once.
    slot.release.store(now_ns());
    slot.value_at_release.store(value);
    slot.completed_at_release.store(completed_.load());
    if (r.command_buffer) {
      slot.commit.store(now_ns());
      seam_->commit(r.command_buffer);
      commit_time_.store(now_ns());
    } else if (r.event) {
      // Raises the event to the frame number, the value encode() made the early buffer wait for.
      seam_->signal_event(r.event, r.frame);
    }
  }
}

// Takes no lock, so it can answer while the bridge is stuck. The values are read one by one and
// may belong to neighbouring frames. Empty before the first frame.
std::string MetalFx::report() const {
  const uint64_t issued = issued_.load();
  if (!issued) return {};
  const uint64_t now = now_ns(), commit = commit_time_.load(), waiting = waiting_for_.load();
  char line[320];
  std::snprintf(line, sizeof line, "MetalFX: frame %llu issued %.0f ms ago, released %llu, completed %llu (status %lld)%s",
                static_cast<unsigned long long>(issued), commit ? static_cast<double>(now - commit) / 1e6 : 0.0,
                static_cast<unsigned long long>(released_.load()), static_cast<unsigned long long>(completed_.load()),
                static_cast<long long>(status_.load()), waiting ? "\n" : ", helper thread idle\n");
  std::string out = line;
  if (waiting) {
    std::string tail = line;
    // Drops the line break so that the waiting part continues the same line.
    tail.pop_back();
    out = tail;
    std::snprintf(line, sizeof line, ", helper thread waiting for semaphore %llu for %.0f ms\n",
                  static_cast<unsigned long long>(waiting), static_cast<double>(now - wait_start_.load()) / 1e6);
    out += line;
  }
  return out;
}

// Runs once: made_ is cleared at the start, and later calls return at once. The shared images are
// kept for free_image() or the destructor.
void MetalFx::shutdown() {
  if (!made_ || !device_) return;
  made_ = false;
  const RecordingSplitter split = splitter_source_ ? splitter_source_() : RecordingSplitter{};
  // Comes first so that pending first halves can reach the GPU and end the waits on them.
  if (split.flush) split.flush();
  // The bridge first: a late-policy buffer it still holds is committed
  // only by it, and waiting for an uncommitted buffer never ends.
  stopping_.store(true);
  if (bridge_running_) {
    {
      std::lock_guard hold(bridge_mu_);
      stop_ = true;
      bridge_cv_.notify_one();
    }
    bridge_.join();
    bridge_running_ = false;
  }
  // Can finish now, since the bridge has committed what it still held.
  if (last_command_buffer_) wait_idle();
  std::vector<std::thread> helpers;
  {
    std::unique_lock hold(helpers_mu_);
    // Moved out so the threads are joined without holding the mutex the completion handlers need.
    helpers.swap(cpu_releases_);
    // Completion handlers signal the semaphore: let them finish first.
    helpers_cv_.wait_for(hold, std::chrono::seconds(5), [this] { return handlers_in_flight_ == 0; });
  }
  for (std::thread& t : helpers) t.join();
  if (seam_) {
    for (metal::Object* o : {&scaler_, &own_output_, &queue_, &gpu_event_, &host_event_})
      if (*o) seam_->release(*o), *o = 0;
  }
  // Goes last, because the bridge, the helper threads and the handlers all read or signal it.
  if (semaphore_) vkDestroySemaphore(device_->device, semaphore_, nullptr), semaphore_ = VK_NULL_HANDLE;
  // From here on evaluate() and make_image() return false, and temporal_metalfx() returns null.
  broken_.store(true);
}

// Builds the shared instance on the first call with a device; a null device does not use up the
// attempt. Later calls ignore the argument. A failed instance is kept and gives null, so the
// set-up is not repeated each frame.
TemporalBackend* temporal_metalfx(void* device) {
  std::lock_guard hold(g_instance_mu);
  if (!g_instance_tried && device) {
    g_instance_tried = true;
    g_instance = new MetalFx(static_cast<gfx::Device*>(device), metal::seam(), g_splitter_source.load(),
                             MetalFxOptions::from_config());
    // The result can be dropped, as a failure shows in broken() below.
    g_instance->make();
  }
  return g_instance && !g_instance->broken() ? g_instance : nullptr;
}

// The hardware is asked once and the answer cached, but the reason is read each time, so a failure
// later on turns the answer to false.
bool temporal_metalfx_available() {
  static const bool supported = [] {
    metal::MetalSeam* s = metal::seam();
    return s && s->open_device() && s->supports_temporal_scaler();
  }();
  return supported && g_why.get().empty();
}

// Null as long as nothing has failed.
const char* temporal_metalfx_why() {
  // The first reason never changes once set, so its text can be handed out.
  std::lock_guard hold(g_why.mu);
  return g_why.text.empty() ? nullptr : g_why.text.c_str();
}

// Shares the mutex with set-up and shutdown, so it waits while either is running.
std::string temporal_metalfx_report() {
  std::lock_guard hold(g_instance_mu);
  return g_instance ? g_instance->report() : std::string();
}

// Keeps the object and the attempt flag, so a later temporal_metalfx() returns null instead of
// building a second instance.
void temporal_metalfx_shutdown() {
  std::lock_guard hold(g_instance_mu);
  if (g_instance) g_instance->shutdown();
}

}  // namespace zolt::gfx
