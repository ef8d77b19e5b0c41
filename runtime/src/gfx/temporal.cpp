/*
 * Feeds a temporal upscaling back end from the game's own frame. note_gbuffer parses the frame's
 * camera from a uniform block and holds it as pending; evaluate consumes it, records a compute
 * pass that writes colour, depth and motion images, decides whether the history still holds, and
 * calls the back end chosen by the upscale mode. Only a completed evaluation makes its camera the
 * previous one for the next frame. TemporalFront::State holds everything behind one mutex, and the
 * free functions at the end forward to one process-wide front.
 */
#include "gfx/temporal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/watchdog.h"
#include "gfx/extras_state.h"
#include "gfx/frames_in_flight.h"
#include "gfx/keys.h"
#include "gfx/picture_vk.h"
#include "gfx/spatial_upscaler.h"
#include "gfx/temporal_metalfx.h"
#include "gfx/temporal_prep_comp.h"

namespace zolt::gfx {
namespace {

namespace pv = gfx::picture;
constexpr const char* kTemporalTag = "temporal";
constexpr uint32_t kSets = 8;
static_assert(ring_outlasts_frames_in_flight(kSets));  // one set per frame
constexpr uint32_t kUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;

// Four bytes times 16 + 2 + 2 + 2 + 2 make the 96 bytes asserted below; `unused` fills the last
// 16-byte row. The pipeline layout's push range is this size.
struct PrepPush {
  float reprojection[16];
  float jitter[2];
  float size[2];
  float depth_scale_bias[2];
  float unused[2];
};
static_assert(sizeof(PrepPush) == 96);

struct Target {
  gfx::Image image;
  // True once a barrier to GENERAL has been recorded for the image; until then its old layout is
  // UNDEFINED.
  bool general = false;
  // The back end that made the image and must free it, or null when the device made it.
  TemporalBackend* maker = nullptr;
};

// The same whole-image barriers `barrier` records, in one call per group.
// Each field is written, not the struct cleared first: a clear of this size
// is a string instruction whose start-up costs more than the stores.
struct Barriers {
  // Room for the largest group, the three inputs and the output after the pass. add() does not
  // check the bound, so a fifth image needs a larger array.
  VkImageMemoryBarrier2 b[4];
  uint32_t count = 0;
  void add(VkImage image, VkImageLayout old_layout, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2& x = b[count++];
    x.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    x.pNext = nullptr;
    x.srcStageMask = src_stage;
    x.srcAccessMask = src_access;
    x.dstStageMask = dst_stage;
    x.dstAccessMask = dst_access;
    x.oldLayout = old_layout;
    x.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    // Equal family indices mean no queue ownership transfer.
    x.srcQueueFamilyIndex = x.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    x.image = image;
    x.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  }
  // `count` is not reset, so each group uses a Barriers of its own. The array must outlive this
  // call only, since the barriers are read while the command is recorded.
  void record(VkCommandBuffer cmd) {
    VkDependencyInfo dep;
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.pNext = nullptr;
    dep.dependencyFlags = 0;
    dep.memoryBarrierCount = 0;
    dep.pMemoryBarriers = nullptr;
    dep.bufferMemoryBarrierCount = 0;
    dep.pBufferMemoryBarriers = nullptr;
    dep.imageMemoryBarrierCount = count;
    dep.pImageMemoryBarriers = b;
    vkCmdPipelineBarrier2(cmd, &dep);
  }
};

bool metalfx_mode(UpscaleMode m) { return m == UpscaleMode::metalfx || m == UpscaleMode::metalfx_aa; }

// The matrices are worked out in double and narrowed only here, in storage order. Camera positions
// can be large, and inverting in float would lose the small differences between two frames.
void to_floats(const M4& m, float out[16]) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<float>(m.m[i]);
}

// m times the matrix that takes (jx, jy) times row 3 back off rows 0 and 1:
// only column 3 changes.
M4 unjittered_on_the_right(const M4& m, const double jitter[2]) {
  // The removed matrix is the identity with -jx and -jy in column 3 of rows 0 and 1. Multiplying
  // by it on the right subtracts jx times column 0 and jy times column 1 from column 3, so a full
  // product is not needed.
  M4 out = m;
  for (int r = 0; r < 4; ++r) out.at(r, 3) -= jitter[0] * m.at(r, 0) + jitter[1] * m.at(r, 1);
  return out;
}

// Used when the constructor is given no source. A null result makes evaluate return no view, so a
// mode without a case here simply gets no temporal upscaling. Both MetalFX modes share one back
// end.
TemporalBackend* product_backends(void* device, UpscaleMode mode) {
  switch (mode) {
    case UpscaleMode::fsr3:
      return temporal_ffx(device);
    case UpscaleMode::dlss:
      return temporal_dlss(device, false);
    case UpscaleMode::dlaa:
      return temporal_dlss(device, true);
    case UpscaleMode::metalfx:
    case UpscaleMode::metalfx_aa:
      return temporal_metalfx(device);
    default:
      return nullptr;
  }
}

}  // namespace

TemporalOptions TemporalOptions::from_config() {
  TemporalOptions o;
  // A bit mask read in evaluate: bit 0 flips the x jitter handed to the back end, bit 1 the y
  // jitter, and 3 flips both.
  o.jitter_sign = static_cast<int>(setting(keys::kUpscaleJitterSign));
  o.cut_distance = static_cast<double>(setting(keys::kUpscaleCutDistance));
  o.test_busy_clears = setting(keys::kUpscaleTestBusyClears);
  o.test_busy_every = setting(keys::kUpscaleTestBusyEvery);
  return o;
}

struct TemporalFront::State {
  TemporalBackendSource backends = nullptr;
  TemporalOptions options;
  // Guards the whole struct. It is not recursive, so code that holds it must not call
  // TemporalFront's public methods, which each lock it.
  std::mutex mu;

  // The pending camera (the slot `next`) and the last one evaluated, each
  // with the inverse of its unjittered view-projection once evaluated. A
  // frame's evaluation makes its camera the previous one by turning `next`
  // over, so nothing is copied.
  Camera cameras[2];
  M4 inverses[2];
  uint32_t next = 0;
  bool pending = false;
  bool previous_valid = false;

  Counters counts;
  // Flags for messages that are logged once, since the code around them runs every frame.
  bool camera_logged = false, no_camera_warned = false, jitter_seen = false, jitter_not_subpixel = false,
       pass_error = false, fallback_warned = false;

  double last_jitter[2] = {0, 0};
  // Distinct jitter offsets seen, in pixels, up to 32. They only feed the count in the periodic
  // log line.
  double phases[32][2] = {};
  uint32_t phase_count = 0;

  bool evaluated = false;
  std::chrono::steady_clock::time_point last_time;
  uint64_t last_frames = 0;

  // The unjittered view-projection of the newest parsed camera. Unlike `pending` it is not cleared
  // by an evaluation, so it can be asked for at any time after the first camera.
  float scene_vp[16] = {};
  bool scene_vp_valid = false;

  UpscaleMode last_mode = UpscaleMode::off;
  // The largest render size evaluated so far, per axis; going past it resets the history.
  uint32_t max_render_w = 0, max_render_h = 0;
  VkExtent2D last_target{0, 0};

  gfx::Device* device = nullptr;
  // `tried` stops a failed pass from being rebuilt every frame; `ready` says that it was built.
  bool tried = false, ready = false;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  uint32_t sets_made = 0;
  VkDescriptorSet sets[kSets] = {};
  uint32_t next_set = 0;
  // Raised whenever a target image is made or freed; a set whose entry
  // equals it already names the targets' views.
  uint64_t views_gen = 1;
  uint64_t set_views_gen[kSets] = {};

  Target colour, depth, motion, output;
  // The last evaluation recorded its closing barrier.
  bool closed = false;
  // What the back end is handed; each evaluation writes every field.
  TemporalFrame frame;

  // Switches to FSR 1 for the MetalFX modes only; for other modes it does nothing, and the caller
  // just gets no view. The warning is logged once, while the fallback is requested on each call.
  void hand_over(UpscaleMode mode, const char* reason) {
    if (!metalfx_mode(mode)) return;
    if (!fallback_warned) {
      fallback_warned = true;
      logf(LogLevel::warning, kTemporalTag, "%s cannot run (%s): FSR 1 upscales instead",
           mode == UpscaleMode::metalfx_aa ? "MetalFX AA" : "MetalFX", reason);
    }
    upscale_fallback(UpscaleMode::fsr1);
  }

  bool make_pass();
  void destroy_pass();
  void release(Target& t);
  // Releases every target that holds an image after one wait for the GPU
  // (and each backend that made them), not a wait per image.
  void release_all(std::initializer_list<Target*> targets);
  static bool fits(const Target& t, VkExtent2D extent, VkFormat format, TemporalBackend* maker);
  bool ensure(Target& t, VkExtent2D extent, VkFormat format, const char* name, TemporalBackend* backend);
};

// On failure the objects made so far stay in the members, and the caller must run destroy_pass.
bool TemporalFront::State::make_pass() {
  const VkDevice dev = device->device;
  sampler = pv::make_sampler(dev, VK_FILTER_NEAREST);
  if (!sampler) return false;
  // The order gives the binding numbers evaluate writes: 0 source depth, 1 source colour, then the
  // written images, 2 motion, 3 depth and 4 colour.
  const VkDescriptorType types[] = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
                                    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
  set_layout = pv::make_set_layout(dev, types, 5, VK_SHADER_STAGE_COMPUTE_BIT);
  if (!set_layout) return false;
  layout = pv::make_pipeline_layout(dev, set_layout, VK_SHADER_STAGE_COMPUTE_BIT, sizeof(PrepPush));
  if (!layout) return false;
  VkShaderModule m = pv::make_module(dev, kTemporalPrepComp, sizeof kTemporalPrepComp);
  if (m) pipeline = pv::make_compute(dev, layout, m);
  pv::destroy_module(dev, m);
  if (!pipeline) return false;
  // Each set holds two samplers and three storage images, so 8 sets need 16 and 24.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2 * kSets},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 3 * kSets}};
  pool = pv::make_pool(dev, kSets, sizes, 2);
  if (!pool) return false;
  if (!pv::allocate_sets(dev, pool, set_layout, kSets, sets)) return false;
  sets_made = kSets;
  next_set = 0;
  return true;
}

// Does not wait for the GPU. shutdown calls release_all first, which waits when a target holds an
// image.
void TemporalFront::State::destroy_pass() {
  if (!device) return;
  const VkDevice dev = device->device;
  pv::destroy_pool(dev, pool, sets_made);
  sets_made = 0;
  std::fill(std::begin(sets), std::end(sets), VK_NULL_HANDLE);
  // views_gen starts at 1 and only grows, so 0 matches no generation and a new set gets all five
  // bindings written on its first use.
  std::fill(std::begin(set_views_gen), std::end(set_views_gen), 0);
  pv::destroy_pipeline(dev, pipeline);
  pv::destroy_pipeline_layout(dev, layout);
  pv::destroy_set_layout(dev, set_layout);
  pv::destroy_sampler(dev, sampler);
  // Lets a later evaluate build the pass again after a shutdown. The failure path in evaluate sets
  // `tried` back to true.
  tried = ready = false;
}

void TemporalFront::State::release(Target& t) { release_all({&t}); }

// Works in two rounds: wait for each distinct maker and then the device, and only then free. Null
// and empty entries are skipped, and with no image at all there is no wait.
void TemporalFront::State::release_all(std::initializer_list<Target*> targets) {
  bool any = false;
  TemporalBackend* waited[4] = {};
  size_t n_waited = 0;
  for (Target* t : targets) {
    // evaluate passes null for the targets that still fit.
    if (!t || !t->image.image) continue;
    any = true;
    if (!t->maker || std::find(waited, waited + n_waited, t->maker) != waited + n_waited) continue;
    t->maker->wait_idle();
    if (n_waited < std::size(waited)) waited[n_waited++] = t->maker;
  }
  if (!any) return;
  // Sets written earlier name views that are about to be freed, so they must not be reused as they
  // are.
  ++views_gen;
  device->wait_idle();
  for (Target* t : targets) {
    if (!t || !t->image.image) continue;
    // An image goes back to whoever made it; the device did not create a back end's image.
    if (t->maker)
      t->maker->free_image(t->image);
    else
      device->destroy_image(t->image);
    *t = Target{};
  }
}

// The maker counts as well as the size and format: after a change of back end, an image of the
// right size is still remade if the new one makes its own.
bool TemporalFront::State::fits(const Target& t, VkExtent2D extent, VkFormat format, TemporalBackend* maker) {
  return t.image.image && t.image.extent.width == extent.width && t.image.extent.height == extent.height &&
         t.image.format == format && t.maker == maker;
}

// Keeps a fitting image, else frees it and makes another, in the back end if it makes images and
// on the device if not. On failure `t` is left empty, so the next evaluation tries again.
bool TemporalFront::State::ensure(Target& t, VkExtent2D extent, VkFormat format, const char* name,
                                  TemporalBackend* backend) {
  TemporalBackend* const maker = backend && backend->makes_images() ? backend : nullptr;
  if (fits(t, extent, format, maker)) return true;
  release(t);
  // release() raises this only when there was an image to free; a first image needs the sets
  // rewritten too.
  ++views_gen;
  if (maker) {
    if (!maker->make_image(format, extent, kUsage, name, &t.image)) {
      logf(LogLevel::error, kTemporalTag, "%s %ux%u: image not made by %s", name, extent.width, extent.height,
           maker->name());
      t = Target{};
      return false;
    }
    t.maker = maker;
    return true;
  }
  gfx::ImageDesc desc;
  desc.format = format;
  desc.width = extent.width;
  desc.height = extent.height;
  desc.usage = kUsage;
  desc.make_view = true;
  desc.name = name;
  std::string error;
  if (device->create_image(desc, &t.image, &error) != VK_SUCCESS) {
    logf(LogLevel::error, kTemporalTag, "%s %ux%u: image not made (%s)", name, extent.width, extent.height, error.c_str());
    t = Target{};
    return false;
  }
  return true;
}

TemporalFront::TemporalFront(TemporalBackendSource backends, const TemporalOptions& options)
    : s_(std::make_unique<State>()) {
  // A caller's own source replaces the product's choice of back end, mode by mode.
  s_->backends = backends ? backends : product_backends;
  s_->options = options;
}

TemporalFront::~TemporalFront() { shutdown(); }

TemporalFront::Counters TemporalFront::counters() {
  std::lock_guard hold(s_->mu);
  return s_->counts;
}

// Parses into the slot `next`, which evaluate has not yet turned over, so the last evaluated
// camera stays intact. Blocks that arrive while a camera is pending are not even counted.
void TemporalFront::note_gbuffer(const uint32_t* block, size_t words) {
  State& s = *s_;
  std::lock_guard hold(s.mu);
  // The first valid block of a frame wins.
  if (s.pending) return;
  ++s.counts.blocks_seen;
  // A block that does not parse leaves the pending camera as it was. The
  // previous camera lends its view's inverse while the camera stands still.
  if (!block || !parse_camera(block, words, s.cameras[s.next], &s.cameras[s.next ^ 1])) {
    ++s.counts.blocks_rejected;
    return;
  }
  const Camera& cam = s.cameras[s.next];
  s.pending = true;
  to_floats(cam.view_projection_unjittered, s.scene_vp);
  s.scene_vp_valid = true;
  if (!s.camera_logged) {
    s.camera_logged = true;
    logf(LogLevel::info, kTemporalTag,
         "camera from the G-buffer uniform block (vertex slot 0: view-projection floats 0..15, view 52..67): "
         "projection x %.4f y %.4f, z %.6g w-term %.4f, jitter %+.6f %+.6f NDC, camera at %.1f %.1f %.1f",
         cam.projection_unjittered.at(0, 0), cam.projection_unjittered.at(1, 1), cam.p22, cam.p23, cam.jitter_ndc[0],
         cam.jitter_ndc[1], cam.position[0], cam.position[1], cam.position[2]);
  }
}

bool TemporalFront::camera_ready() {
  std::lock_guard hold(s_->mu);
  return s_->pending;
}

// Returns false and leaves `out` untouched until a first camera has been parsed.
bool TemporalFront::scene_view_projection(float out[16]) {
  std::lock_guard hold(s_->mu);
  if (s_->scene_vp_valid) std::memcpy(out, s_->scene_vp, sizeof s_->scene_vp);
  return s_->scene_vp_valid;
}

// Holds the lock throughout, so a shutdown from another thread waits until recording is done. A
// null return means that there is no upscaled image. The steps depend on each other: camera, pass,
// back end and images are settled before any command is recorded.
VkImageView TemporalFront::evaluate(void* device_ptr, VkCommandBuffer cmd, VkImageView colour, VkImageView depth,
                                    VkImageLayout depth_layout, VkExtent2D render, VkExtent2D target,
                                    bool depth_minus_one_to_one, VkExtent2D image_extent) {
  State& s = *s_;
  std::lock_guard hold(s.mu);
  // Read once so that the back end, the history test and last_mode agree even if the mode changes
  // meanwhile.
  const UpscaleMode mode = upscale_mode();

  if (!s.pending) {
    // Counts over the whole run, not in a row, and equality makes the test true on a single draw.
    if (++s.counts.draws_without_camera == 120 && !s.no_camera_warned) {
      s.no_camera_warned = true;
      logf(LogLevel::warning, kTemporalTag,
           "120 tone-map draws without a camera: no G-buffer draw held a valid view-projection + view block "
           "(%llu blocks seen, %llu rejected)",
           static_cast<unsigned long long>(s.counts.blocks_seen),
           static_cast<unsigned long long>(s.counts.blocks_rejected));
    }
    return VK_NULL_HANDLE;
  }
  const Camera& cam = s.cameras[s.next];
  const Camera& previous = s.cameras[s.next ^ 1];
  // Consumed before the checks below, so a failed evaluation drops its camera. `next` is not
  // turned over then, and the last completed frame stays the previous one.
  s.pending = false;

  auto* device = static_cast<gfx::Device*>(device_ptr);
  if (!device || !colour || !depth || !render.width || !render.height || !target.width || !target.height)
    return VK_NULL_HANDLE;

  // Phases grow with the square of the width ratio: 1.5 gives 18 and 2 gives 32. The ratio stops
  // at 3, where 72 is cut to 64, and a ratio of 1 or less gives 8.
  const double r = std::clamp(static_cast<double>(target.width) / render.width, 1.0, 3.0);
  temporal_set_jitter_phases(std::min<uint32_t>(64, static_cast<uint32_t>(std::ceil(8 * r * r))));

  if (!s.tried) {
    s.tried = true;
    s.device = device;
    s.ready = s.make_pass();
    if (!s.ready) {
      s.destroy_pass();
      // destroy_pass has just cleared this; without setting it again the pass would be built and
      // fail on every frame.
      s.tried = true;
    }
  }
  if (!s.ready) {
    if (!s.pass_error) {
      s.pass_error = true;
      logf(LogLevel::error, kTemporalTag, "input pass could not be created: temporal upscaling off");
    }
    s.hand_over(mode, "the input pass could not be created");
    return VK_NULL_HANDLE;
  }

  TemporalBackend* backend = s.backends(device, mode);
  // A back end may break during one evaluation and is then found here on the next.
  if (!backend || backend->broken()) {
    s.hand_over(mode, "see the lines above");
    return VK_NULL_HANDLE;
  }

  // The result image can be larger than the upscaled area, so that it matches the image the caller
  // wants it to stand in for.
  const VkExtent2D out_extent{std::max(target.width, image_extent.width), std::max(target.height, image_extent.height)};
  TemporalBackend* const maker = backend->makes_images() ? backend : nullptr;
  // Most frames all four still fit and there is nothing to release or make.
  const bool all_fit = State::fits(s.colour, render, VK_FORMAT_R16G16B16A16_SFLOAT, maker) &&
                       State::fits(s.depth, render, VK_FORMAT_R32_SFLOAT, maker) &&
                       State::fits(s.motion, render, VK_FORMAT_R16G16_SFLOAT, maker) &&
                       State::fits(s.output, out_extent, VK_FORMAT_R16G16B16A16_SFLOAT, maker);
  if (!all_fit) {
    // A resize changes them together: the ones that no longer fit go after
    // one wait, before ensure() would wait for each.
    auto stale = [&](Target& t, VkExtent2D extent, VkFormat format) {
      return t.image.image && !State::fits(t, extent, format, maker) ? &t : nullptr;
    };
    s.release_all({stale(s.colour, render, VK_FORMAT_R16G16B16A16_SFLOAT), stale(s.depth, render, VK_FORMAT_R32_SFLOAT),
                   stale(s.motion, render, VK_FORMAT_R16G16_SFLOAT),
                   stale(s.output, out_extent, VK_FORMAT_R16G16B16A16_SFLOAT)});
    // Each call returns at once for an image that still fits. A failure part way leaves the ones
    // already made in place for the next try.
    if (!s.ensure(s.colour, render, VK_FORMAT_R16G16B16A16_SFLOAT, "temporal colour", backend) ||
        !s.ensure(s.depth, render, VK_FORMAT_R32_SFLOAT, "temporal depth", backend) ||
        !s.ensure(s.motion, render, VK_FORMAT_R16G16_SFLOAT, "temporal motion", backend) ||
        !s.ensure(s.output, out_extent, VK_FORMAT_R16G16B16A16_SFLOAT, "temporal output", backend)) {
      s.hand_over(mode, "its images could not be made");
      return VK_NULL_HANDLE;
    }
  }

  double jitter_ndc[2] = {cam.jitter_ndc[0], cam.jitter_ndc[1]};
  // NDC spans two units over the width, hence the half, and y is negated because NDC y points up
  // and pixel y down. An offset of 0.0005 at a width of 1920 is 0.48 pixels.
  double jx = jitter_ndc[0] * render.width * 0.5, jy = -jitter_ndc[1] * render.height * 0.5;
  // More than a pixel is taken to be a deliberate shift of the projection, so the back end and the
  // pass's jitter field get zero. The reprojection below still uses the camera's own offset, with
  // which the depth was drawn.
  if (std::fabs(jx) > 1 || std::fabs(jy) > 1) {
    if (!s.jitter_not_subpixel) {
      s.jitter_not_subpixel = true;
      logf(LogLevel::warning, kTemporalTag, "projection offset %.3f %.3f px is not a sub-pixel jitter: treated as none", jx,
           jy);
    }
    jx = jy = 0;
    jitter_ndc[0] = jitter_ndc[1] = 0;
  }
  const double signed_x = (s.options.jitter_sign & 1) ? -jx : jx;
  const double signed_y = (s.options.jitter_sign & 2) ? -jy : jy;
  if (!s.jitter_seen && (jx != 0 || jy != 0)) {
    s.jitter_seen = true;
    float gx = 0, gy = 0;
    temporal_game_jitter(&gx, &gy);
    logf(LogLevel::info, kTemporalTag,
         "jitter seen in the projection: %+.4f %+.4f px (render %ux%u); the game's TAA code last stored %+.6f %+.6f NDC",
         jx, jy, render.width, render.height, gx, gy);
  }
  // Offsets within 0.001 pixels on both axes count as the same phase; past 32 the search stops for
  // good.
  if (s.phase_count < 32) {
    bool known = false;
    for (uint32_t i = 0; i < s.phase_count && !known; ++i)
      known = std::fabs(s.phases[i][0] - jx) <= 0.001 && std::fabs(s.phases[i][1] - jy) <= 0.001;
    if (!known) s.phases[s.phase_count][0] = jx, s.phases[s.phase_count][1] = jy, ++s.phase_count;
  }

  // History.
  const auto now = std::chrono::steady_clock::now();
  const uint64_t frames = diag_frame_count();
  // A render size that changes but stays within the largest seen keeps the history, so a varying
  // resolution does not reset it each time. A changed target size or mode does.
  const bool size_change = !(s.previous_valid && mode == s.last_mode && render.width <= s.max_render_w &&
                             render.height <= s.max_render_h && target.width == s.last_target.width &&
                             target.height == s.last_target.height);
  // Without an earlier evaluation, or if the counter went back, one frame is assumed, so that
  // neither looks like a long gap.
  const uint64_t frames_since = s.evaluated && frames >= s.last_frames ? frames - s.last_frames : 1;
  const double frame_ms =
      s.evaluated ? std::chrono::duration<double, std::milli>(now - s.last_time).count() : 16.7;
  const char* reason = nullptr;
  if (size_change)
    reason = s.previous_valid ? "size or mode change" : "first frame";
  else if (frames_since >= 5)
    reason = "the scene was not drawn for a while";
  // A gap of 4 frames, such as 100 to 104, still keeps the history; 5 drops it.
  bool reset = size_change || frames_since > 4;
  double facing = 1, moved = 0;
  if (s.previous_valid) {
    facing = cam.forward[0] * previous.forward[0] + cam.forward[1] * previous.forward[1] +
             cam.forward[2] * previous.forward[2];
    const double d[3] = {cam.position[0] - previous.position[0], cam.position[1] - previous.position[1],
                         cam.position[2] - previous.position[2]};
    moved = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // For unit vectors a dot product of 0.9 is a turn of about 26 degrees between two evaluated
    // frames.
    if (!reset && facing < 0.9) reset = true, reason = "camera turned";
    // Only tested when nothing else has reset yet, so the logged reason is the first one that
    // applied.
    if (!reset && facing >= 0.9 && moved > s.options.cut_distance) reset = true, reason = "camera jumped";
    if (reset && s.counts.resets <= 39)
      logf(LogLevel::info, kTemporalTag, "history reset %llu: %s (camera moved %.1f units, facing dot %.4f, frame %.1f ms, %llu presents)",
           static_cast<unsigned long long>(s.counts.resets + 1), reason ? reason : "?", moved, facing, frame_ms,
           static_cast<unsigned long long>(frames_since));
  }
  // With no usable history the camera serves as its own predecessor. clip_to_previous then comes
  // out as the identity up to rounding, so the motion is zero and not a jump across the cut.
  const bool from_self = reset || !s.previous_valid;
  const M4& previous_vp = from_self ? cam.view_projection_unjittered : previous.view_projection_unjittered;

  // One inversion a frame. The jittered view-projection is the unjittered
  // one with the jitter times row 3 added to rows 0 and 1, so the
  // reprojection takes that back out on the right; the inverse projection
  // is the view times the inverse view-projection; and the previous
  // view-projection was inverted when it was this camera's (tested then).
  M4& inv_unjittered = s.inverses[s.next];
  // A singular matrix ends the evaluation before anything is recorded; the previous camera and its
  // inverse are in the other slot and stay valid.
  if (!inverse(cam.view_projection_unjittered, inv_unjittered)) return VK_NULL_HANDLE;
  const M4 inv_projection = mul(cam.view, inv_unjittered);
  const M4& previous_inverse = from_self ? inv_unjittered : s.inverses[s.next ^ 1];
  const M4 clip_to_previous = mul(previous_vp, inv_unjittered);
  const M4 reprojection = unjittered_on_the_right(clip_to_previous, cam.jitter_ndc);

  constexpr VkPipelineStageFlags2 kAll = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  constexpr VkAccessFlags2 kRw = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  auto old_layout = [](const Target& t) { return t.general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED; };
  // The pass's writes need no barrier of their own once the three images
  // are in GENERAL and the last evaluation closed: its barrier after the
  // pass made the pass's writes visible, and its closing barrier ordered
  // the back end's reads before any later compute work.
  const bool ordered = s.closed && s.colour.general && s.depth.general && s.motion.general;
  // Cleared first and set again only at the end. If the back end fails in between, the next
  // evaluation records the full barriers.
  s.closed = false;
  if (!ordered) {
    Barriers before;
    for (Target* t : {&s.colour, &s.depth, &s.motion}) {
      before.add(t->image.image, old_layout(*t), kAll, kRw, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                 VK_ACCESS_2_SHADER_WRITE_BIT);
      t->general = true;
    }
    before.record(cmd);
  }

  const VkDevice dev = device->device;
  const VkDescriptorSet set = s.sets[s.next_set];
  // The game's views are written every time: a handle may name a new view.
  const uint32_t write_count = s.set_views_gen[s.next_set] == s.views_gen ? 2 : 5;
  s.set_views_gen[s.next_set] = s.views_gen;
  // The next evaluation takes another set, because this one may still be in use by the GPU when it
  // is recorded.
  s.next_set = (s.next_set + 1) % kSets;
  // Every field written and only the writes made that go (see Barriers).
  VkDescriptorImageInfo infos[5];
  auto info = [&infos](uint32_t i, VkSampler sampler, VkImageView view, VkImageLayout layout) {
    // An immutable handle for the storage images is not needed: Vulkan ignores the sampler for
    // that descriptor type, so they pass null.
    infos[i].sampler = sampler;
    infos[i].imageView = view;
    infos[i].imageLayout = layout;
  };
  info(0, s.sampler, depth, depth_layout);
  info(1, s.sampler, colour, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (write_count == 5) {
    info(2, VK_NULL_HANDLE, s.motion.image.view, VK_IMAGE_LAYOUT_GENERAL);
    info(3, VK_NULL_HANDLE, s.depth.image.view, VK_IMAGE_LAYOUT_GENERAL);
    info(4, VK_NULL_HANDLE, s.colour.image.view, VK_IMAGE_LAYOUT_GENERAL);
  }
  VkWriteDescriptorSet writes[5];
  for (uint32_t i = 0; i < write_count; ++i) {
    VkWriteDescriptorSet& w = writes[i];
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.pNext = nullptr;
    w.dstSet = set;
    w.dstBinding = i;
    w.dstArrayElement = 0;
    w.descriptorCount = 1;
    w.descriptorType = i < 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    w.pImageInfo = &infos[i];
    w.pBufferInfo = nullptr;
    w.pTexelBufferView = nullptr;
  }
  vkUpdateDescriptorSets(dev, write_count, writes, 0, nullptr);
  PrepPush push;
  to_floats(reprojection, push.reprojection);
  push.jitter[0] = static_cast<float>(jitter_ndc[0]);
  push.jitter[1] = static_cast<float>(jitter_ndc[1]);
  push.size[0] = static_cast<float>(render.width);
  push.size[1] = static_cast<float>(render.height);
  // Scale and bias that take a stored depth of 0..1 to the projection's range. With a -1..1 depth,
  // 0.75 becomes 0.75 * 2 - 1 = 0.5; otherwise the value is unchanged.
  push.depth_scale_bias[0] = depth_minus_one_to_one ? 2.0f : 1.0f;
  push.depth_scale_bias[1] = depth_minus_one_to_one ? -1.0f : 0.0f;
  push.unused[0] = push.unused[1] = 0;
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.layout, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, s.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
  // Groups of 8x8 pixels, rounded up, so a width of 1281 takes 161 groups and the last column is
  // not left out.
  vkCmdDispatch(cmd, (render.width + 7) / 8, (render.height + 7) / 8, 1);

  Barriers after;
  for (Target* t : {&s.colour, &s.depth, &s.motion})
    after.add(t->image.image, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_WRITE_BIT, kAll, kRw);
  // Taken before the flag is set below; it tells a new image from one that was already in use.
  const bool output_was_general = s.output.general;
  // The destination scope covers all commands, so the clears below and the back end can both
  // follow without another barrier.
  after.add(s.output.image.image, old_layout(s.output), kAll, kRw, kAll, kRw);
  after.record(cmd);
  auto clear_output = [&] {
    const VkClearColorValue black{};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cmd, s.output.image.image, VK_IMAGE_LAYOUT_GENERAL, &black, 1, &range);
    // Orders the clear before the back end's writes, and before the next clear when several are
    // recorded in a row.
    barrier(cmd, s.output.image.image, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT, kAll, kRw);
  };
  // The back end is given only the target size, so a new and larger result image starts out
  // cleared beyond it.
  if (!output_was_general && (image_extent.width > target.width || image_extent.height > target.height))
    clear_output();
  s.output.general = true;

  const int64_t busy_clears = s.options.test_busy_clears, busy_every = s.options.test_busy_every;
  // Both options must be positive. The first evaluation is skipped, since 0 divides by every
  // interval.
  if (busy_clears > 0 && busy_every > 0 && s.counts.evaluations > 0 &&
      s.counts.evaluations % static_cast<uint64_t>(busy_every) == 0) {
    logf(LogLevel::info, kTemporalTag, "evaluation %llu: %lld clears of the result image before the backend ([upscale] test_busy_clears)",
         static_cast<unsigned long long>(s.counts.evaluations), static_cast<long long>(busy_clears));
    for (int64_t i = 0; i < busy_clears; ++i) clear_output();
  }

  TemporalFrame& frame = s.frame;
  auto image_of = [](const Target& t) {
    return TemporalImage{t.image.image, t.image.view, static_cast<uint32_t>(t.image.format), t.image.extent.width,
                         t.image.extent.height, kUsage};
  };
  frame.colour = image_of(s.colour);
  frame.depth = image_of(s.depth);
  frame.motion = image_of(s.motion);
  frame.output = image_of(s.output);
  frame.render_width = render.width;
  frame.render_height = render.height;
  frame.target_width = target.width;
  frame.target_height = target.height;
  frame.jitter_x = static_cast<float>(signed_x);
  frame.jitter_y = static_cast<float>(signed_y);
  frame.motion_scale_x = static_cast<float>(render.width);
  frame.motion_scale_y = static_cast<float>(render.height);
  frame.reset = reset ? 1 : 0;
  // Clamped so that a pause or two calls close together do not give the back end an extreme step.
  // The first evaluation uses 16.7 ms.
  frame.frame_time_ms = static_cast<float>(std::clamp(frame_ms, 1.0, 100.0));

  // Depth value at a view distance d. Comparing distances 1 and 1000 shows the direction: if the
  // nearer one is larger, depth is reversed.
  auto ndc_of = [&](double d) { return (cam.p22 * cam.w_sign * d + cam.p23) / (std::fabs(cam.p32) * d); };
  const bool reversed = ndc_of(1) > ndc_of(1000);
  const double low_end = depth_minus_one_to_one ? -1 : 0;
  const double near_ndc = reversed ? 1 : low_end, far_ndc = reversed ? low_end : 1;
  // The inverse of ndc_of. With p22 = 0, p23 = 0.1 and |p32| = 1, NDC 1 gives 0.1; NDC 0 makes the
  // denominator zero, which is an infinite far plane and is reported as 1e9. Negative and
  // non-finite results get the same value.
  auto distance_at = [&](double ndc) {
    const double denominator = ndc * std::fabs(cam.p32) - cam.w_sign * cam.p22;
    if (std::fabs(denominator) <= 1e-12) return 1e9;
    const double q = cam.p23 / denominator;
    return std::isfinite(q) && q > 0 ? q : 1e9;
  };
  frame.depth_reversed = reversed ? 1 : 0;
  frame.near_plane = static_cast<float>(distance_at(near_ndc));
  frame.far_plane = static_cast<float>(std::min(distance_at(far_ndc), 1e9));
  const M4& p = cam.projection_unjittered;
  // In radians: a vertical scale of 1 gives 2 * atan(1), or 90 degrees. The ratio of the two
  // scales gives width over height.
  frame.vertical_fov = static_cast<float>(2 * std::atan(1 / std::fabs(p.at(1, 1))));
  frame.aspect = static_cast<float>(std::fabs(p.at(1, 1) / p.at(0, 0)));
  frame.sharpness = upscale_sharpness();
  to_floats(p, frame.projection);
  to_floats(inv_projection, frame.inverse_projection);
  to_floats(clip_to_previous, frame.clip_to_previous_clip);
  // The opposite direction of clip_to_previous, built from the stored inverse and so without a
  // second inversion.
  to_floats(mul(cam.view_projection_unjittered, previous_inverse), frame.previous_clip_to_clip);
  for (int i = 0; i < 3; ++i) {
    frame.camera_position[i] = static_cast<float>(cam.position[i]);
    frame.camera_up[i] = static_cast<float>(cam.up[i]);
    frame.camera_right[i] = static_cast<float>(cam.right[i]);
    frame.camera_forward[i] = static_cast<float>(cam.forward[i]);
  }

  if (s.counts.evaluations == 0)
    logf(LogLevel::info, kTemporalTag,
         "%s: render %ux%u -> %ux%u, depth %s, near %.3f far %.1f, vertical fov %.1f deg, motion vectors from depth + "
         "camera (camera motion only)",
         backend->name(), render.width, render.height, target.width, target.height, reversed ? "reversed" : "forward",
         frame.near_plane, frame.far_plane, frame.vertical_fov * 180.0 / 3.14159265358979323846);

  VkCommandBuffer current = cmd;
  // A single failed frame only loses its view. The switch to FSR 1 is made when the back end
  // reports itself broken for good.
  if (!backend->evaluate(current, frame)) {
    if (backend->broken()) s.hand_over(mode, "see the lines above");
    return VK_NULL_HANDLE;
  }
  Barriers closing;
  // Makes the result readable by later fragment and compute shaders; the next evaluation also
  // relies on it when it leaves out its first barriers.
  closing.add(s.output.image.image, VK_IMAGE_LAYOUT_GENERAL, kAll, VK_ACCESS_2_MEMORY_WRITE_BIT,
              VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
              VK_ACCESS_2_SHADER_READ_BIT);
  closing.record(current);
  s.closed = true;
  ++s.counts.evaluations;
  s.counts.resets += reset ? 1 : 0;
  if (s.counts.evaluations % 600 == 0)
    logf(LogLevel::info, kTemporalTag, "%s: %llu frames, %llu history resets, %u jitter phases seen, last jitter %+.3f %+.3f px",
         backend->name(), static_cast<unsigned long long>(s.counts.evaluations),
         static_cast<unsigned long long>(s.counts.resets), s.phase_count, jx, jy);
  // The history state is updated only from here, after success, so a failed frame is compared
  // against nothing later on.
  s.last_jitter[0] = jx;
  s.last_jitter[1] = jy;
  s.last_time = now;
  s.last_frames = frames;
  s.evaluated = true;
  s.last_mode = mode;
  s.max_render_w = std::max(s.max_render_w, render.width);
  s.max_render_h = std::max(s.max_render_h, render.height);
  s.last_target = target;
  // Turns the slots over: this camera and its inverse become the previous ones, and the older slot
  // takes the next parse.
  s.next ^= 1;
  s.previous_valid = true;
  return s.output.image.view;
}

// Does nothing if no evaluation got as far as building the pass. The images go first, because
// releasing them waits for the GPU work that also uses the pass.
void TemporalFront::shutdown() {
  State& s = *s_;
  std::lock_guard hold(s.mu);
  if (!s.device) return;
  s.release_all({&s.colour, &s.depth, &s.motion, &s.output});
  s.destroy_pass();
}

namespace {
// The options are read from the configuration once, on the first call of any function below; later
// changes do not reach this front.
TemporalFront& front() {
  // Lives until the process ends: the render thread may still call in at exit.
  static TemporalFront* f = new TemporalFront(nullptr, TemporalOptions::from_config());
  return *f;
}
}  // namespace

void temporal_note_gbuffer(const uint32_t* block, size_t words) { front().note_gbuffer(block, words); }
bool temporal_camera_ready() { return front().camera_ready(); }
bool temporal_scene_view_projection(float out[16]) { return front().scene_view_projection(out); }
bool temporal_wanted() { return upscale_temporal(); }

VkImageView temporal_evaluate(void* device, VkCommandBuffer cmd, VkImageView colour, VkImageView depth,
                              VkImageLayout depth_layout, VkExtent2D render, VkExtent2D target,
                              bool depth_minus_one_to_one, VkExtent2D image_extent) {
  return front().evaluate(device, cmd, colour, depth, depth_layout, render, target, depth_minus_one_to_one,
                          image_extent);
}

void temporal_shutdown() {
  // The front goes first, because images made by the MetalFX back end are freed through it and it
  // must still be there.
  front().shutdown();
  temporal_metalfx_shutdown();
}

// No back end for these modes here: evaluate gets null, hand_over ignores modes other than
// MetalFX, and the caller receives no view.
TemporalBackend* temporal_ffx(void*) { return nullptr; }
TemporalBackend* temporal_dlss(void*, bool) { return nullptr; }

}  // namespace zolt::gfx
