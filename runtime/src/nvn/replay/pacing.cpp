/*
 * Turns draws per present into a verdict on whether the game is loading, and lets that verdict
 * switch the frame limiter. The small wrappers go to a test hook where one is set and to the real
 * source otherwise. The state between looks sits in replay.pacing on the render context, so a
 * reset replaces that struct and the verdict.
 */
#include "nvn/replay/pacing.h"

#include <algorithm>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "gfx/frame_limiter.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay_state.h"

namespace zolt::nvn::replay {
namespace {

constexpr const char* kPacingTag = "nvn.replay";
constexpr uint64_t kThinDraws = 16;
constexpr int64_t kGapNs = 100'000'000;
constexpr int64_t kGapWindowNs = 1'500'000'000;
constexpr uint32_t kEarlyThreshold = 3, kLateThreshold = 30;

// Test stand-ins for the clock and the limiter, set from the test's thread.
detail::PacingHooks g_hooks;

int64_t now_ns() {
  if (g_hooks.now_ns) return g_hooks.now_ns();
  return static_cast<int64_t>(gpu::steady_ns());
}

uint64_t presents() {
  return g_hooks.presents ? g_hooks.presents() : replay_presents();
}

uint64_t draws() {
  if (g_hooks.draws) return g_hooks.draws();
  const gpu::Counters* c = gpu::counters_if();
  // Skipped draws count as well, so a busy frame whose draws were skipped does not pass for a thin
  // one.
  return c ? c->draws.load(std::memory_order_relaxed) + c->draws_skipped.load(std::memory_order_relaxed) : 0;
}

void set_unpaced(bool on) {
  if (g_hooks.set_unpaced)
    g_hooks.set_unpaced(on);
  else
    frame_limiter_set_unpaced(on);
}

bool unpaced() { return g_hooks.unpaced ? g_hooks.unpaced() : frame_limiter_unpaced(); }

void mark(const char* name, uint32_t argument) {
  if (g_hooks.mark)
    g_hooks.mark(name, argument);
  else
    ft::mark(name, argument);
}

}  // namespace

void note_frame_for_pacing() {
  RenderContext& rc = render_context();
  if (!rc.replay.pacing.settings_read) {
    rc.replay.pacing.unpaced_loading = setting(keys::kDisplayUnpacedLoading);
    rc.replay.pacing.unpaced_loading_s = setting(keys::kDisplayUnpacedLoadingS);
    rc.replay.pacing.settings_read = true;
  }
  const uint64_t p = presents();
  // Several submissions can fall within one present. Leaving before last_draws is stored lets
  // their draws add up for the next look, and keeps the divisor below from being zero.
  if (p == rc.replay.pacing.last_presents) return;
  const int64_t t = now_ns();
  const uint64_t d = draws();
  // Counters only grow; a smaller reading would wrap the division.
  const uint64_t n =
      (d >= rc.replay.pacing.last_draws ? d - rc.replay.pacing.last_draws : 0) / (p - rc.replay.pacing.last_presents);
  rc.replay.pacing.last_presents = p;
  rc.replay.pacing.last_draws = d;

  // The first look, or one more than 100 ms after the last, restarts the 1.5 s window in which a
  // streak may count as loading.
  if (rc.replay.pacing.last_eval_ns == 0 || t - rc.replay.pacing.last_eval_ns > kGapNs)
    rc.replay.pacing.last_gap_ns = t;
  rc.replay.pacing.last_eval_ns = t;

  if (n < kThinDraws) {
    rc.replay.pacing.low_draw_streak += 1;
    if (rc.replay.pacing.low_draw_streak == 1) rc.replay.pacing.streak_start_ns = t;
  } else {
    rc.replay.pacing.low_draw_streak = 0;
  }

  const uint32_t threshold = rc.replay.pacing.busy_frame_seen ? kLateThreshold : kEarlyThreshold;
  // Until a busy frame is seen, three thin looks are enough and no recent gap is needed, as long
  // as the streak is younger than unpaced_loading_s. Afterwards it takes 30 looks and a gap within
  // the window.
  const bool early = !rc.replay.pacing.busy_frame_seen && rc.replay.pacing.unpaced_loading_s * 1e9 >
                                                              static_cast<double>(t - rc.replay.pacing.streak_start_ns);
  const bool loading =
      rc.replay.pacing.low_draw_streak >= threshold && (early || t - rc.replay.pacing.last_gap_ns < kGapWindowNs);

  const auto present = static_cast<unsigned long long>(p);
  const auto per_present = static_cast<unsigned long long>(n);
  if (loading != rc.replay.loading) {
    rc.replay.loading = loading;
    mark(loading ? "pace.loading" : "pace.playing", static_cast<uint32_t>(n));
    if (!rc.replay.pacing.unpaced_loading)
      logf(LogLevel::info, kPacingTag, "%s (present %llu, %llu draws; pacing unchanged: [display] unpaced_loading is false)",
           loading ? "loading" : "playing", present, per_present);
  }
  if (rc.replay.pacing.unpaced_loading && loading != rc.replay.pacing.limiter_unpaced) {
    rc.replay.pacing.limiter_unpaced = loading;
    set_unpaced(loading);
    // The limiter is asked again after the switch, because the player's own limit can keep it
    // pacing.
    const char* what = !loading ? "on"
                       : unpaced() ? "off: loading"
                                   : "kept: loading, the player's frame limit holds";
    logf(LogLevel::info, kPacingTag, "pacing %s (present %llu, %llu draws)", what, present, per_present);
  }
  if (n >= kThinDraws && !rc.replay.pacing.busy_frame_seen) {
    rc.replay.pacing.busy_frame_seen = true;
    logf(LogLevel::info, kPacingTag, "first frame with 16+ draws (present %llu, %llu draws)", present, per_present);
  }
}

void detail::set_pacing_hooks(const PacingHooks& hooks) { g_hooks = hooks; }

void detail::pacing_reset() {
  render_context().replay.pacing = PacingDetector{};
  // Starting at loading means a first look without a full streak already reports a change to
  // playing.
  render_context().replay.loading = true;
}

}  // namespace zolt::nvn::replay
