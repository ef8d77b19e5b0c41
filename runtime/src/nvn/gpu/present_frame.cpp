// The present on the render thread: count and pace the frame, ask for the
// chosen screenshots, acquire the output image, draw the window texture
// into it with the output pass (HDR, upscaling, picture adjustment) or the
// plain present pass, close the frame with the back end's batch riding in
// its queue submission, and hand that submission to the back end's
// submitter.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/hitch.h"
#include "core/split.h"
#include "core/watchdog.h"
#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"
#include "gfx/output_pass.h"
#include "gfx/pacing.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/keys.h"
#include "nvn/gpu/present_source.h"
#include "nvn/gpu/upper_calls.h"

namespace zolt::nvn::gpu {
namespace {

// A test stand-in for the present's source, set from the test's thread.
std::mutex g_source_mu;
detail::PresentSourceStandIn g_source;

detail::PresentSourceStandIn source_stand_in() {
  std::lock_guard hold(g_source_mu);
  return g_source;
}

void ask_screenshot(gfx::Renderer& renderer, uint64_t count) {
  Shots& shots = render_state().shots;
  if (!shots.read) {
    shots.read = true;
    shots.dir = setting(keys::kNvnShotDir);
    shots.specs = detail::parse_shot_frames(setting(keys::kNvnShotFrames));
  }
  if (!detail::shot_wanted(shots.specs, static_cast<int64_t>(count))) return;
  // The Renderer writes into an existing folder only.
  std::error_code ignored;
  std::filesystem::create_directories(shots.dir, ignored);
  char name[32];
  std::snprintf(name, sizeof name, "/%06lld.png", static_cast<long long>(count));
  renderer.request_screenshot(shots.dir + name);
}

int32_t scaled(int32_t v, double scale) { return static_cast<int32_t>(std::lround(v * scale)); }

// What the present borrowed: the parked flushes it took and, once merged,
// the batch riding in its submission. Given back however the present
// ends: parked flushes go to the submit thread, and a merged batch that
// never reached the queue has its serial signalled from the host, so no
// waiter is left hanging.
class PresentLoan {
 public:
  explicit PresentLoan(Gpu& g) : g_(g) {}
  ~PresentLoan() {
    if (merged_) {
      host_signal(g_, value_);
      note_submitted(g_, value_);
      present_batch_done(value_);
    }
    present_give_back();
  }
  PresentLoan(const PresentLoan&) = delete;
  PresentLoan& operator=(const PresentLoan&) = delete;

  void merged(uint64_t value) { merged_ = true, value_ = value; }
  // The batch went with the submission: its fate is the submitter's now.
  void handed_on() {
    if (merged_) present_batch_done(value_);
    merged_ = false;
  }

 private:
  Gpu& g_;
  bool merged_ = false;
  uint64_t value_ = 0;
};

// Draws `source` into the open frame with the output pass when HDR, an
// upscaler or the picture settings want it, else with the present pass.
void record_picture(Gpu& g, PresentPass& pass, const gfx::FrameInfo& info, const PresentSource& source,
                    const int32_t crop[4]) {
  const bool flip = window_origin_mode() == 0;
  const gfx::HdrState hdr = gfx::hdr_state();
  const gfx::PictureLive picture = gfx::picture_live();
  const gfx::UpscaleMode mode = gfx::upscale_mode();
  const bool upscale = mode == gfx::UpscaleMode::fsr1 || mode == gfx::UpscaleMode::nis;
  if (g.output_pass_ok && (hdr.active || hdr.kind != 0 || upscale || picture.active)) {
    gfx::OutputParams p;
    p.source = source.view;
    p.source_extent = source.extent;
    for (int i = 0; i < 4; ++i) p.crop[i] = crop[i];
    p.keep_aspect = g.keep_aspect ? 1 : 0;
    p.flip_y = flip ? 1 : 0;
    p.hdr_active = hdr.active;
    p.kind = hdr.kind;
    p.paper_white_nits = hdr.paper_white_nits;
    p.peak_nits = hdr.peak_nits;
    p.fsr1 = mode == gfx::UpscaleMode::fsr1 ? 1 : 0;
    p.nis = mode == gfx::UpscaleMode::nis ? 1 : 0;
    p.sharpness = gfx::upscale_sharpness();
    p.picture_on = picture.active ? 1 : 0;
    p.picture[0] = picture.contrast;
    p.picture[1] = picture.saturation;
    p.picture[2] = picture.black;
    p.picture[3] = picture.gamma;
    g.output_pass.record(info.cmd, info.view, static_cast<VkFormat>(info.format), info.extent, p);
    return;
  }
  pass.flip = flip;
  pass.record(info.cmd, info.view, info.extent, source.view, source.extent, crop, g.keep_aspect);
}

// Hands the closed frame to the back end's submitter: the submit thread
// when there is one, else the render thread here and now. The submitter
// settles the batch's serial from the submission's own result.
void hand_to_submitter(Gpu& g, gfx::Renderer& renderer, gfx::Renderer::Submission submission, PresentLoan& loan,
                       bool merged, uint64_t value) {
  auto owned = std::make_shared<gfx::Renderer::Submission>(std::move(submission));
  Gpu* gp = &g;
  gfx::Renderer* r = &renderer;
  auto job = [gp, r, owned, merged, value] {
    const bool ok = r->submit(*owned);
    if (merged) present_submitted(*gp, value, ok);
  };
  if (g.worker) {
    g.worker->push([job = std::move(job)] {
      static const uint16_t zone = ft::zone_id("submit.worker.present");
      ft::Scope scope(zone);
      job();
    });
  } else {
    job();
  }
  loan.handed_on();
  if (!owned->captures()) return;
  // The read-back is the render thread's, once the frame has been submitted.
  submit_drain();
  renderer.complete(*owned);
}

}  // namespace

void detail::set_present_source_stand_in(const PresentSourceStandIn& stand_in) {
  std::lock_guard hold(g_source_mu);
  g_source = stand_in;
}

void detail::reset_shot_settings() { render_state().shots = Shots{}; }

std::vector<detail::ShotSpec> detail::parse_shot_frames(const std::string& text) {
  std::vector<ShotSpec> out;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    long long a = 0, b = 0, c = 0;
    const int n = std::sscanf(item.c_str(), "%lld:%lld:%lld", &a, &b, &c);
    if (n < 1) continue;
    ShotSpec s{a, a, 1};
    if (n >= 2) s.last = b;
    if (n == 3) s.step = c;
    if (s.step < 1) continue;
    out.push_back(s);
  }
  return out;
}

bool detail::shot_wanted(const std::vector<ShotSpec>& specs, int64_t count) {
  for (const ShotSpec& s : specs) {
    if (s.first <= count && count <= s.last && (count - s.first) % s.step == 0) return true;
  }
  return false;
}

bool present_texture_ready(gpu::Texture* texture) {
  const detail::PresentSourceStandIn s = source_stand_in();
  if (s.ready) return s.ready(texture);
  const auto ready = upper_calls().present_ready;
  return ready && ready(texture);
}

bool present_texture_source(gpu::Texture* texture, VkCommandBuffer cmd, uint64_t serial, PresentSource* out) {
  const detail::PresentSourceStandIn s = source_stand_in();
  if (s.source) return s.source(texture, cmd, serial, out);
  const auto source = upper_calls().present_source;
  return source && source(texture, cmd, serial, out);
}

PresentPass* present_pass() {
  Gpu* g = gpu_if();
  return g && g->present_pass_ok ? &g->present_pass : nullptr;
}

gfx::OutputPass* output_pass() {
  Gpu* g = gpu_if();
  return g && g->output_pass_ok ? &g->output_pass : nullptr;
}

bool pace_present(FrameLimiter* limiter) {
  static const uint16_t zone_hook = ft::zone_id("present.hook");
  static const uint16_t zone_limiter = ft::zone_id("limiter");
  gfx::pace_note_present();
  present_take_parked();
  submit_drain();
  if (!limiter) return false;
  {
    ft::Scope hook(zone_hook);
    limiter->run_pre_frame_hook();
  }
  if (gfx::pace_in_main() && gfx::pace_boundary_consume()) return false;
  present_give_back();
  ft::Scope wait(zone_limiter);
  HitchTimer limiter_hitch{kHitchLimiter, hitch_ticks()};
  limiter->begin_frame_nohook();
  return true;
}

void present_on_render_thread(gpu::Window* window, int index, bool again) {
  static const uint16_t zone = ft::zone_id("present");
  static const uint16_t zone_tick = ft::zone_id("present.frame_tick");
  static const uint16_t zone_tex = ft::zone_id("present.tex");
  static const uint16_t zone_acquire = ft::zone_id("present.acquire");
  static const uint16_t zone_transition = ft::zone_id("present.transition");
  static const uint16_t zone_record = ft::zone_id("present.record");
  static const uint16_t zone_end = ft::zone_id("present.end");
  ft::Scope scope(zone);
  HitchTimer hitch{kHitchPresent, hitch_ticks()};
  // The diagnostic tail runs however the present ends.
  struct Tail {
    ~Tail() {
      if (upper_calls().present_done) upper_calls().present_done();
    }
  } tail;

  Gpu* gp = gpu_if();
  if (!gp) return;
  Gpu& g = *gp;
  gfx::Renderer* renderer = g.renderer;
  PresentPass* pass = present_pass();
  if (!window || index < 0 || static_cast<size_t>(index) >= window->textures.size()) return;
  gpu::Texture* texture = window->textures[static_cast<size_t>(index)].get();
  if (!texture) return;

  uint64_t count = g.counters.presents.load();
  if (!again) {
    count = g.counters.presents.fetch_add(1) + 1;
    ft::split_frame(count);
  }
  {
    ft::Scope tick(zone_tick);
    diag_frame_tick();
  }
  if (!renderer || !pass) return;
  {
    ft::Scope tex(zone_tex);
    if (!present_texture_ready(texture)) return;
  }

  PresentLoan loan(g);
  pace_present(g.limiter);

  if (!again) ask_screenshot(*renderer, count);

  gfx::FrameInfo info;
  bool acquired = false;
  {
    ft::Scope acquire(zone_acquire);
    HitchTimer acquire_hitch{kHitchAcquire, hitch_ticks()};
    acquired = renderer->begin_frame(&info);
  }
  if (!acquired) return;
  ft::frame();

  PresentSource source;
  bool have_source = false;
  {
    ft::Scope transition(zone_transition);
    have_source = present_texture_source(texture, info.cmd, current_serial(), &source);
  }
  ft::Scope record(zone_record);
  int32_t crop[4];
  window->crop_copy(crop);
  if (source.scale != 1) {
    for (int32_t& v : crop) v = scaled(v, source.scale);
  }
  gfx::Tuning& tuning = *gfx::tuning();
  tuning.scene_width.store(crop[2] > 0 ? crop[2] : static_cast<int32_t>(source.extent.width));
  tuning.scene_height.store(crop[3] > 0 ? crop[3] : static_cast<int32_t>(source.extent.height));
  tuning.output_width.store(static_cast<int32_t>(info.extent.width));
  tuning.output_height.store(static_cast<int32_t>(info.extent.height));
  if (have_source) record_picture(g, *pass, info, source, crop);

  thread_local std::vector<VkCommandBuffer> cmds;
  cmds.clear();
  gfx::Renderer::SubmitPrefix prefix;
  const bool merged = take_batch_for_present(&cmds, &prefix);
  if (merged) loan.merged(prefix.value);
  gfx::Renderer::Submission submission;
  bool closed = false;
  {
    ft::Scope end(zone_end);
    HitchTimer end_hitch{kHitchEndQueuePresent, hitch_ticks()};
    closed = renderer->close_frame(merged ? &prefix : nullptr, &submission);
    if (closed) hand_to_submitter(g, *renderer, std::move(submission), loan, merged, prefix.value);
  }
}

}  // namespace zolt::nvn::gpu
