/*
 * Corrects the game's timing for frame rates above 60 and feeds mouse motion into its camera,
 * through hooks at fixed sites that read and rewrite guest registers. The hooks and the per-frame
 * callback share one State: the camera-stick hook stamps the time that the event hold and the
 * camera-field hook rely on, and the frame-multiplier hook sets the fast and held flags that the
 * fixed-step hook reads. Mouse mode is decided in play_frame and answered by three small hooks.
 * play_install fills the state before placing hooks, and play_remove takes them out before
 * clearing the host.
 */
#include "games/brv/play_patches.h"
#include "core/atomic_ref.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/placed_hooks.h"
#include "games/brv/aim.h"
#include "games/brv/brv_movie_step.h"
#include "games/brv/brv_prompts.h"
#include "games/brv/brv_render.h"
#include "games/brv/guest.h"
#include "gfx/frame_limiter.h"
#include "gfx/low_latency.h"
#include "play/game_host.h"
#include "play/play.h"
#include "play/settings.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;

constexpr const char* kPlayPatchesTag = "brv";
constexpr uint64_t kMs = 1000000;
constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;
// A longer gap between camera-stick calls counts as the camera having stopped, and restarts the
// event hold.
constexpr uint64_t kCameraSilentNs = 200 * kMs;
constexpr uint64_t kOwnerTimeoutNs = 3000 * kMs;
constexpr uint64_t kKeyLineNs = 250 * kMs;
constexpr size_t kTweenSlots = 64;

// The camera controller the camera-stick site hands over in x19.
constexpr uint64_t kCamSize = 320;
constexpr uint64_t kCamMode = 0x08;
constexpr uint64_t kCamPitch = 0xA0;
constexpr uint64_t kCamYaw = 0xA4;
constexpr uint64_t kCamPitchMax = 0xD4;
constexpr uint64_t kCamPitchMin = 0xD8;
constexpr uint64_t kCamMoved = 0xFF;
constexpr uint64_t kCamPitch2 = 0x124;
constexpr uint64_t kCamYaw2 = 0x128;
constexpr uint64_t kCamTimer = 0x13C;
constexpr uint64_t kWorldFollowMode1 = 0x1718B64;
constexpr uint64_t kWorldFollowBits = 0x6CFDD8;
constexpr uint64_t kPlayerMouseMode = 0xAA81;

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
void limiter_max(double fps) { play::limiter()->set_max_fps(fps); }
double limiter_effective() { return play::limiter()->effective_fps(); }

const PlayEnv kRuntimeEnv = {
    steady_ns,          frame_limiter_unpaced,  limiter_max,
    limiter_effective,  gfx::lowlat_note_cap, hid::jc2_mouse_mode,
    hid::jc2_mouse_active, hid::jc2_mouse_wants_pointer, hid::jc2_mouse_request,
    hid::jc2_mouse_set_pointer_space,
};
// Clock, limiter and Joy-Con mouse calls go through this table, so a test can replace them
// together and drive time itself.
std::atomic<const PlayEnv*> g_env{&kRuntimeEnv};
const PlayEnv& env() { return *g_env.load(std::memory_order_acquire); }

// What one tween object still owes: the fraction cut off at its last step, and the counter and
// whole step that tell whether the next call continues the same run.
struct TweenSlot {
  uint64_t object = 0;
  int32_t last_counter = 0;
  int32_t last_whole = 0;
  float carry = 0;
};

struct State {
  std::atomic<uint64_t> base{0};
  std::atomic<play::GameHost*> host{nullptr};
  PlacedHooks hooks;

  std::atomic<bool> frame_time_fix{true};
  std::atomic<bool> event_hold{true};
  std::atomic<uint64_t> hold_ns{1500 * kMs};
  std::atomic<bool> mouse_camera{true};
  std::atomic<bool> game_frame_limit{false};
  std::atomic<bool> camera_every_frame{true};
  std::atomic<uint64_t> grace_ns{250 * kMs};
  std::atomic<bool> dynamic_resolution{false};

  // Event hold; the frame hook's thread only, apart from the camera time.
  uint64_t hold_start = 0;
  // 0 means the camera-stick hook has not run since install; both readers test for it before
  // subtracting.
  std::atomic<uint64_t> last_stick_ns{0};
  std::atomic<bool> held{false};
  std::atomic<uint64_t> holds{0};
  uint64_t hold_begin = 0;

  // Multiplier filter.
  float smoothed = 1.0f / 60.0f;
  std::atomic<bool> fast{false};
  std::atomic<float> last_multiplier{1.0f};

  std::mutex tween_lock;
  TweenSlot tweens[kTweenSlots];
  size_t next_tween = 0;
  size_t last_tween = 0;

  // Mouse counts taken by the camera-field hook, waiting for the camera-stick hook to turn them
  // into an angle.
  double pending_x = 0, pending_y = 0;
  std::atomic<uint64_t> last_field_ns{0};

  std::atomic<int> mode{0};
  std::atomic<bool> allowed{false};
  uint64_t last_activations = 0;
  uint64_t owner_timer = 0;
  uint64_t last_key_line = 0;
  uint64_t last_mode_line = 0;
  uint64_t last_screen_line = 0;
  uint32_t allowed_lines = 0;
  uint32_t screen_lines = 0;
  bool requested = false;

  std::atomic<uint64_t> short_frames{0}, sync{0}, fixed_step{0}, cam{0}, cam_moves{0}, cam_field{0},
      follow_forced{0}, cam_dropped{0}, mm_dropped{0};

  std::mutex render_lock;
  RenderCounters render;

  std::atomic<bool> installed{false};
};

State& S() {
  static State* const s = new State;  // hooks may still run while the process ends
  return *s;
}

uint32_t g_hold_lines = 0;
uint32_t g_release_lines = 0;

// Brings an angle into 0 up to, but not including, a full turn: -0.5 becomes about 5.783. A tiny
// negative plus a full turn can round to exactly a full turn, hence the second subtraction.
// Infinite and NaN values come back unchanged.
float wrap_angle(float a) {
  if (!std::isfinite(a)) return a;
  a = std::fmod(a, kTwoPi);
  if (a < 0) a += kTwoPi;
  if (a >= kTwoPi) a -= kTwoPi;
  return a;
}

// Accepts its bounds in either order, since the pitch limits come from game memory. A NaN value
// passes through, because both comparisons fail.
float clamp_between(float v, float lo, float hi) {
  if (lo > hi) std::swap(lo, hi);
  return v < lo ? lo : (v > hi ? hi : v);
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// Follows two pointers to the player object; an unreadable or null link gives 0, which callers
// take as no player.
uint64_t owner_object(uint64_t base) {
  const uint64_t record = peek_ptr(base + kMouseOwnerSlot);
  return record ? peek_ptr(record + 0x30) : 0;
}

// The event hold: true while the game stays at 60 frames a second.
bool event_hold_step(State& s, uint64_t now) {
  // The release timer measures unbroken camera activity. It restarts when the limiter is unpaced,
  // no stick call was seen, or the last one is over 200 ms old. With a hold of 1500 ms, the game
  // leaves 60 fps once the camera has run for 1.5 seconds without such a gap.
  const uint64_t last_cam = s.last_stick_ns.load(std::memory_order_relaxed);
  const PlayEnv& e = env();
  // A hold never set would keep the game held however long the camera runs.
  if (e.unpaced() || last_cam == 0 || now - last_cam > kCameraSilentNs || s.hold_start == 0) s.hold_start = now;
  const bool released = now - s.hold_start >= s.hold_ns.load(std::memory_order_relaxed);
  const bool held = !released;
  // The limiter is touched only when the state flips. The effective rate is read after the new
  // maximum is set, so the low-latency side is told the resulting cap and not the previous one.
  if (held != s.held.load(std::memory_order_relaxed)) {
    s.held.store(held, std::memory_order_relaxed);
    e.set_max_fps(held ? 60.0 : 0.0);
    e.note_cap(e.effective_fps());
    if (held) {
      const uint64_t n = s.holds.fetch_add(1, std::memory_order_relaxed) + 1;
      s.hold_begin = now;
      if (log_budget(&g_hold_lines, 20)) logf(LogLevel::info, kPlayPatchesTag, "event hold %llu: game held at 60 fps", ull(n));
    } else if (log_budget(&g_release_lines, 20)) {
      logf(LogLevel::info, kPlayPatchesTag, "event hold %llu: released after %llu ms", ull(s.holds.load()),
           ull((now - s.hold_begin) / kMs));
    }
  }
  return held;
}

// The aim, movie and prompt calls come before the setting check, so they run even with the
// frame-time fix off. During an event hold the game's own multiplier in v0 stands.
int hook_frame_multiplier(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  aim_new_frame();
  movie_test_frame(ctx);
  kbm_frame(ctx);
  if (!s.frame_time_fix.load(std::memory_order_relaxed)) return 0;
  if (s.event_hold.load(std::memory_order_relaxed) && event_hold_step(s, env().now_ns())) {
    s.last_multiplier.store(ctx->v[0].f32[0], std::memory_order_relaxed);
    return 0;
  }
  // v8 holds the frame time in seconds. Each frame moves the average by a sixteenth of the
  // difference, and long frames count as 0.1 s at most: from 1/60, a one-second stall adds only
  // about 0.0052.
  const float a = ctx->v[8].f32[0];
  if (a > 0) s.smoothed += (std::min(a, 0.1f) - s.smoothed) / 16.0f;
  // Two thresholds keep the flag from flickering: fast begins when the average falls below 1/64 s
  // and ends when it reaches 1/62 s.
  const bool fast = s.fast.load(std::memory_order_relaxed) ? s.smoothed < 1.0f / 62.0f : s.smoothed < 1.0f / 64.0f;
  s.fast.store(fast, std::memory_order_relaxed);
  // The multiplier is the frame time in sixtieths of a second, so 1/120 s gives 0.5. The floor of
  // 0.125 corresponds to 480 fps. Both the average and the current frame must be short, so one
  // long frame in a fast run keeps the game's value.
  if (a > 0 && fast && a < 0.015151467f) {
    ctx->v[0].f32[0] = std::max(a * 60.0f, 0.125f);
    s.short_frames.fetch_add(1, std::memory_order_relaxed);
  }
  s.last_multiplier.store(ctx->v[0].f32[0], std::memory_order_relaxed);
  return 0;
}

}  // namespace

// Lets a tween with an integer counter advance correctly by fractional steps: the game gets the
// whole part and the fraction waits for the next call. Steps of 0.5 yield 0, 1, 0, 1, where plain
// truncation would yield 0 throughout.
int detail::hook_tween_step(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  if (!s.frame_time_fix.load(std::memory_order_relaxed)) return 0;
  const uint64_t object = ctx->x[19];
  const auto counter = static_cast<int32_t>(static_cast<uint32_t>(ctx->x[10]));
  std::lock_guard<std::mutex> hold(s.tween_lock);
  // The slot used last is tried first, which spares the scan when one object is stepped
  // repeatedly.
  TweenSlot* slot = s.tweens[s.last_tween].object == object ? &s.tweens[s.last_tween] : nullptr;
  for (size_t i = 0; !slot && i < kTweenSlots; ++i)
    if (s.tweens[i].object == object) {
      slot = &s.tweens[i];
      s.last_tween = i;
    }
  // A new object takes the next slot in turn, and once the table has filled, the previous holder
  // loses its carry, which is less than a whole step of error.
  if (!slot) {
    s.last_tween = s.next_tween;
    slot = &s.tweens[s.next_tween];
    s.next_tween = (s.next_tween + 1) % kTweenSlots;
    *slot = TweenSlot{object, counter, 0, 0};
  }
  // The counter may run up or down, so both directions count as a continuation. After counter 10
  // and whole step 1, either 11 or 9 keeps the carry; another value means the tween was restarted,
  // and an old fraction would push it off.
  if (counter != slot->last_counter + slot->last_whole && counter != slot->last_counter - slot->last_whole)
    slot->carry = 0;
  const float total = ctx->v[0].f32[0] + slot->carry;
  // Leaves the game's value in v0 and forgets the carry; otherwise one bad step would spoil every
  // later total, and the integer conversion below would be undefined.
  if (!std::isfinite(total)) {
    slot->carry = 0;
    return 0;
  }
  // Rounding down also works for backward steps: -0.25 gives a whole step of -1 and a carry of
  // 0.75, which add up to the original.
  const float whole = std::floor(total);
  slot->last_counter = counter;
  slot->last_whole = static_cast<int32_t>(whole);
  slot->carry = total - whole;
  ctx->v[0].f32[0] = whole;
  ctx->v[1].f32[0] = 0;
  return 0;
}

namespace {

// Zeroes the period in x22 unless the game's own frame limit is to be kept. The counter rises
// either way, so it shows that the site is reached.
int hook_sync_period(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.sync.fetch_add(1, std::memory_order_relaxed);
  if (!s.game_frame_limit.load(std::memory_order_relaxed)) ctx->x[22] = 0;
  return 0;
}

int hook_fixed_step_rate(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.fixed_step.fetch_add(1, std::memory_order_relaxed);
  // Acts only while frames are short and the event hold is off, so this rate and the frame
  // multiplier change together.
  if (!s.frame_time_fix.load(std::memory_order_relaxed) || !s.fast.load(std::memory_order_relaxed) ||
      s.held.load(std::memory_order_relaxed))
    return 0;
  // The difference is unsigned: an equal pair would divide by zero and a reversed pair would wrap
  // to a huge span.
  if (ctx->x[28] <= ctx->x[25]) return 0;
  const uint64_t n = ctx->x[28] - ctx->x[25];
  const double d8 = ctx->v[8].f64[0];
  // Turns the span into a rate: d8 of 12000 over a span of 100 gives 120. The lower limit is the
  // reciprocal of the short-frame limit in the multiplier hook, and the cap of 480 matches its
  // floor of 0.125.
  const double rate = d8 / static_cast<double>(n);
  if (d8 > 0 && rate > 66.00021120067584) ctx->v[0].f64[0] = std::min(rate, 480.0);
  return 0;
}

// Collects mouse motion at this site between camera-stick calls, so it reaches the camera at the
// next one.
int hook_cam_field(Ctx*, uint64_t, void*) {
  State& s = S();
  play::GameHost* host = s.host.load(std::memory_order_acquire);
  if (!host) return 0;
  s.cam_field.fetch_add(1, std::memory_order_relaxed);
  const uint64_t now = env().now_ns();
  s.last_field_ns.store(now, std::memory_order_relaxed);
  const uint64_t last = s.last_stick_ns.load(std::memory_order_relaxed);
  // Counts are gathered only while the stick hook ran within the grace time. After that, leftovers
  // are discarded once, so the view does not jump when the camera comes back.
  if (last != 0 && now - last <= s.grace_ns.load(std::memory_order_relaxed)) {
    double x = 0, y = 0;
    host->input_tick(&x, &y);
    // While the Joy-Con mouse is active the motion belongs to it, so the counts are recorded as
    // dropped and not queued for the camera.
    if (env().jc2_active()) {
      if (x != 0 || y != 0) s.mm_dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      s.pending_x += x;
      s.pending_y += y;
    }
  } else if (s.pending_x != 0 || s.pending_y != 0) {
    s.pending_x = s.pending_y = 0;
    s.cam_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// Whether the camera's second yaw and pitch follow the mouse as well.
bool second_follows(uint64_t base, uint64_t cam) {
  // Camera mode 1 has a flag byte of its own; other modes use bit 1 of a shared byte. An
  // unreadable address counts as not following.
  const uint64_t world = peek_ptr(base + kWorldObjectSlot);
  uint8_t mode = 0, byte = 0;
  if (!world || !peek(cam + kCamMode, &mode)) return false;
  if (mode == 1) return peek(world + kWorldFollowMode1, &byte) && byte != 0;
  return peek(world + kWorldFollowBits, &byte) && (byte & 2) != 0;
}

int hook_cam_stick(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  play::GameHost* host = s.host.load(std::memory_order_acquire);
  if (!host) return 0;
  s.cam.fetch_add(1, std::memory_order_relaxed);
  double x = 0, y = 0;
  host->input_tick(&x, &y);
  // Pending counts are merged and cleared before the early returns below, so the same motion
  // cannot be applied twice.
  x += s.pending_x;
  y += s.pending_y;
  s.pending_x = s.pending_y = 0;
  if (env().jc2_active()) {
    if (x != 0 || y != 0) s.mm_dropped.fetch_add(1, std::memory_order_relaxed);
    x = y = 0;
  }
  // Stamped even when the mouse did not move: the event hold and the field hook need to know that
  // the camera runs, not that it turned.
  s.last_stick_ns.store(env().now_ns(), std::memory_order_relaxed);
  const uint64_t cam = ctx->x[19];
  // The mapping check covers all 320 bytes, up to the end of the timer at 0x13C, because the
  // direct references below do no checks of their own.
  if (!s.mouse_camera.load(std::memory_order_relaxed) || (x == 0 && y == 0) || !mem::is_mapped(cam, kCamSize))
    return 0;
  const play::Settings& settings = host->settings();
  const double yaw_delta = x * settings.yaw * (settings.invert_x ? -1.0 : 1.0);
  const double pitch_delta = y * settings.pitch * (settings.invert_y ? -1.0 : 1.0);
  if (!std::isfinite(yaw_delta) || !std::isfinite(pitch_delta)) return 0;
  auto f32 = [cam](uint64_t off) -> float& { return *reinterpret_cast<float*>(cam + off); };
  const uint64_t base = s.base.load(std::memory_order_relaxed);
  const bool follows = second_follows(base, cam);
  // Yaw is subtracted while pitch is added. With 100 counts at 0.002 per count, a yaw of 1.0
  // becomes 0.8.
  f32(kCamYaw) = wrap_angle(static_cast<float>(f32(kCamYaw) - yaw_delta));
  if (follows) f32(kCamYaw2) = wrap_angle(static_cast<float>(f32(kCamYaw2) - yaw_delta));
  if (pitch_delta != 0) {
    // The main pitch obeys the limits stored in the camera, while the second one has fixed limits
    // of a quarter turn up and down.
    f32(kCamPitch) = clamp_between(static_cast<float>(f32(kCamPitch) + pitch_delta), f32(kCamPitchMin), f32(kCamPitchMax));
    if (follows) f32(kCamPitch2) = clamp_between(static_cast<float>(f32(kCamPitch2) + pitch_delta), -kHalfPi, kHalfPi);
  }
  *reinterpret_cast<uint32_t*>(cam + kCamTimer) = 0;
  *reinterpret_cast<uint8_t*>(cam + kCamMoved) = 1;
  s.cam_moves.fetch_add(1, std::memory_order_relaxed);
  // Reports raw counts, before sensitivity and inversion, and only when the camera was really
  // turned.
  host->aim_applied(x, y);
  return 0;
}

// Forces the gate's answer bit to yes so that camera placement runs every frame; the counter rises
// only where the game had said no.
int hook_follow_gate(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  if (!s.camera_every_frame.load(std::memory_order_relaxed)) return 0;
  if (!(ctx->x[0] & 1)) s.follow_forced.fetch_add(1, std::memory_order_relaxed);
  ctx->x[0] |= 1;
  return 0;
}

// The mouse-mode sites are restricted to the object in x19 that is the current player; other
// objects keep the game's answer.
bool mouse_mode_owner(Ctx* ctx) {
  State& s = S();
  if (!s.allowed.load(std::memory_order_relaxed)) return false;
  const uint64_t owner = owner_object(s.base.load(std::memory_order_relaxed));
  return owner != 0 && ctx->x[19] == owner;
}

int hook_mm_answer(Ctx* ctx, uint64_t, void*) {
  if (mouse_mode_owner(ctx)) ctx->x[0] = 1;
  return 0;
}

int hook_mm_start(Ctx* ctx, uint64_t, void*) {
  if (mouse_mode_owner(ctx)) ctx->x[8] |= 1;
  return 0;
}

void add_hook(State& s, uint32_t id) { s.hooks.add(id); }

// Does nothing unless the state changes. The request goes out at each change; only the log line is
// limited to one per 250 ms.
void mouse_mode_set(State& s, bool on, const char* why) {
  if ((s.mode.load() != 0) == on) return;
  s.mode.store(on ? 1 : 0);
  s.requested = on;
  const PlayEnv& e = env();
  e.jc2_request(on);
  const uint64_t now = e.now_ns();
  if (s.last_mode_line == 0 || now - s.last_mode_line >= kKeyLineNs) {
    s.last_mode_line = now;
    logf(LogLevel::info, kPlayPatchesTag, "mouse mode %s (jc2_mouse %s, active %d, camera counts dropped %llu)", why,
         hid::jc2_mouse_mode_name(e.jc2_mode()), e.jc2_active() ? 1 : 0, ull(s.mm_dropped.load()));
  }
}

void key_line(State& s, uint64_t now, const char* text) {
  if (s.last_key_line != 0 && now - s.last_key_line < kKeyLineNs) return;
  s.last_key_line = now;
  logf(LogLevel::info, kPlayPatchesTag, "%s", text);
}

void set_allowed(State& s, bool allowed, const char* why) {
  if (s.allowed.exchange(allowed) == allowed) return;
  if (log_budget(&s.allowed_lines, 200)) logf(LogLevel::info, kPlayPatchesTag, "mouse mode: the game's Joy-Con 2 mouse mode is %s", why);
}

// Both halves are read before either is stored, so the caller gets a full size or 0 by 0, not one
// half alone.
void screen_size(uint64_t base, int32_t* w, int32_t* h) {
  *w = *h = 0;
  const uint64_t a = peek_ptr(base + kScreenRecordSlot);
  const uint64_t b = a ? peek_ptr(a + 0xF0) : 0;
  const uint64_t c = b ? peek_ptr(b + 0x18) : 0;
  uint32_t sw = 0, sh = 0;
  if (c && peek(c + 0x4340, &sw) && peek(c + 0x4344, &sh)) {
    *w = static_cast<int32_t>(sw);
    *h = static_cast<int32_t>(sh);
  }
}

void log_mouse_records(uint64_t base, uint64_t player) {
  int32_t w = 0, h = 0;
  screen_size(base, &w, &h);
  float t1[3] = {}, t2[3] = {}, pos[3] = {}, heading = 0;
  uint8_t v1 = 0, v2 = 0;
  peek(player + 0xAA84, &v1);
  peek(player + 0xAA82, &v2);
  peek(player + 0xAA50, &t1);
  peek(player + 0xAA60, &t2);
  peek(player + 0x20C0, &pos);
  peek(player + 0x2404, &heading);
  // Cells are 100 units wide and shifted by 102400 so that this range starts at 0: position 0 is
  // cell 1024. Height below uses no shift, and -1 marks a value that is not finite.
  auto cell = [](float p) { return std::isfinite(p) ? static_cast<int>(std::floor((p + 102400.0f) / 100.0f)) : -1; };
  const int cy = std::isfinite(pos[1]) ? static_cast<int>(std::floor(pos[1] / 100.0f)) : -1;
  logf(LogLevel::info, kPlayPatchesTag,
       "mouse mode: screen %dx%d, pointer cell %d,%d,%d (valid %u), swing pos %.0f,%.0f (valid %u), player %.0f,%.0f "
       "heading %.2f",
       w, h, cell(t1[0]), cy, cell(t1[2]), v1, t2[0], t2[2], v2, pos[0], pos[2], heading);
}

}  // namespace

// The counter goes on rising past the limit: with a limit of 20, the first 20 uses see 0 to 19 and
// pass, and the next sees 20 and fails.
bool log_budget(uint32_t* counter, uint32_t limit) {
  zolt::AtomicRef<uint32_t> n(*counter);
  return n.fetch_add(1, std::memory_order_relaxed) < limit;
}

uint64_t player_object(uint64_t base) { return owner_object(base); }

// Hooks handed in here are removed with this module's own by play_remove.
void play_hooks_add(uint32_t id) { add_hook(S(), id); }

std::vector<uint32_t> play_hooks() {
  return S().hooks.ids();
}

void play_render_counters_set(const RenderCounters& counters) {
  State& s = S();
  std::lock_guard<std::mutex> hold(s.render_lock);
  s.render = counters;
}

void play_install(uint64_t base, play::GameHost* host, const play::Settings& settings) {
  State& s = S();
  // A second install is ignored until play_remove clears the flag, as doubled hooks would apply
  // the same mouse motion and timing changes twice.
  if (s.installed.exchange(true)) return;
  s.base.store(base);
  s.host.store(host, std::memory_order_release);
  s.frame_time_fix = setting(keys::kBrvFrameTimeFix);
  s.event_hold = setting(keys::kBrvEventHold);
  s.hold_ns = static_cast<uint64_t>(setting(keys::kBrvEventHoldMs)) * kMs;
  s.mouse_camera = setting(keys::kBrvMouseCamera);
  s.game_frame_limit = setting(keys::kBrvGameFrameLimit);
  s.camera_every_frame = setting(keys::kBrvCameraEveryFrame);
  s.grace_ns = static_cast<uint64_t>(setting(keys::kBrvCameraGraceMs)) * kMs;
  s.hold_start = 0;
  s.held = false;
  s.fast = false;
  s.smoothed = 1.0f / 60.0f;
  s.last_stick_ns = 0;
  s.last_field_ns = 0;
  s.pending_x = s.pending_y = 0;
  s.owner_timer = 0;
  // Takes the present count as the baseline, so key presses from before the install do not toggle
  // mouse mode on the first frame.
  s.last_activations = host ? host->action_activations(play::Act::mouse_mode) : 0;
  {
    std::lock_guard<std::mutex> hold(s.tween_lock);
    for (TweenSlot& t : s.tweens) t = TweenSlot{};
    s.next_tween = 0;
    s.last_tween = 0;
  }

  // Hooks come after the state above, since one may run as soon as it is placed.
  add_hook(s, hook_add_mid(base + kSiteFrameMultiplier, hook_frame_multiplier, nullptr));
  for (uint64_t site : kSiteTweenStep) add_hook(s, hook_add_mid(base + site, detail::hook_tween_step, nullptr));
  add_hook(s, hook_add_mid(base + kSiteSyncPeriod, hook_sync_period, nullptr));
  add_hook(s, hook_add_mid(base + kSiteFixedStepRate, hook_fixed_step_rate, nullptr));
  add_hook(s, hook_add_mid(base + kSiteCamField, hook_cam_field, nullptr));
  add_hook(s, hook_add_mid(base + kSiteCamStick, hook_cam_stick, nullptr));
  add_hook(s, hook_add_mid(base + kSiteFollowGate, hook_follow_gate, nullptr));
  add_hook(s, hook_add_mid(base + kSiteMmStyle, hook_mm_answer, nullptr));
  add_hook(s, hook_add_mid(base + kSiteMmOption, hook_mm_answer, nullptr));
  add_hook(s, hook_add_mid(base + kSiteMmStart, hook_mm_start, nullptr));
  {
    // The prompt code returns its hook ids in a list; they join the common set so that one removal
    // covers them.
    std::vector<uint32_t> prompt_hooks;
    kbm_install(base, &prompt_hooks);
    for (uint32_t id : prompt_hooks) add_hook(s, id);
    kbm_settings_changed(settings);
  }
  s.dynamic_resolution = settings.display.dynamic_resolution;

  logf(LogLevel::info, kPlayPatchesTag,
       "frame-time fix %s (event hold %s, %llu ms), game's 60 Hz wait %s (fps limit %d, vsync %s), mouse camera %s, "
       "camera placement %s, grace %llu ms",
       on_off(s.frame_time_fix), on_off(s.event_hold), ull(s.hold_ns / kMs), s.game_frame_limit ? "kept" : "off",
       settings.display.fps_limit, on_off(settings.display.vsync), on_off(s.mouse_camera),
       s.camera_every_frame ? "every frame" : "game's 120 Hz tick", ull(s.grace_ns / kMs));
}

void play_settings_changed(const play::Settings& settings) {
  S().dynamic_resolution = settings.display.dynamic_resolution;
  kbm_settings_changed(settings);
}

// Runs once per frame to decide mouse mode: it reads the key, lets the game finish a mode it is
// still in, updates the allowed flag the hooks read, and then applies the jc2_mouse option.
// Without a host it stops after the aim call.
void play_frame(bool active, double, play::GameFrame*) {
  aim_new_frame();
  State& s = S();
  play::GameHost* host = s.host.load(std::memory_order_acquire);
  if (!host) return;
  const PlayEnv& e = env();
  const uint64_t now = e.now_ns();
  const uint64_t base = s.base.load(std::memory_order_relaxed);
  const uint64_t activations = host->action_activations(play::Act::mouse_mode);
  // Compares running totals, so several presses between two frames count as one toggle.
  const bool key = activations != s.last_activations;
  s.last_activations = activations;
  const bool wants = active && e.jc2_wants_pointer();

  const uint64_t owner = owner_object(base);
  uint8_t flag = 0;
  const bool has_flag = owner && peek(owner + kPlayerMouseMode, &flag) && flag != 0;
  bool settled = false;
  // The game is still in its mouse mode though it is not wanted any more. Permission stays until
  // the game leaves by itself, because withdrawing it midway would cut that exit short.
  if (has_flag && !wants) {
    set_allowed(s, true, "allowed until the game leaves it");
    if (s.owner_timer == 0) s.owner_timer = now;
    // The three seconds also run while play is inactive, but the flag is cleared only in active
    // play. Clearing leaves `settled` false, so the block below resets the timer and withdraws
    // permission in the same frame.
    if (active && now - s.owner_timer > kOwnerTimeoutNs) {
      poke<uint8_t>(owner + kPlayerMouseMode, 0);
      logf(LogLevel::warning, kPlayPatchesTag, "mouse mode: the game did not leave its mouse mode within 3 s; cleared its flag");
    } else {
      settled = true;
    }
  }
  if (!settled) {
    s.owner_timer = 0;
    set_allowed(s, wants, wants ? "allowed (two Joy-Cons, mouse option on)" : "the game's own answer again");
  }

  if (wants) {
    int32_t w = 0, h = 0;
    screen_size(base, &w, &h);
    e.jc2_pointer_space(w, h);
  }
  // Read again because the flag may just have been cleared. The log budget is tested last, so it
  // is spent only on lines that are due.
  uint8_t still = 0;
  if (owner && peek(owner + kPlayerMouseMode, &still) && still != 0 &&
      (s.last_screen_line == 0 || now - s.last_screen_line >= 2000 * kMs) && log_budget(&s.screen_lines, 40)) {
    s.last_screen_line = now;
    log_mouse_records(base, owner);
  }

  const hid::Jc2MouseMode option = e.jc2_mode();
  // Off forces the mode off and on ignores the key; the remaining option lets the key toggle.
  // Leaving play switches a toggled mode off, and it does not come back without another press.
  if (option != hid::Jc2MouseMode::off) {
    if (!active) {
      mouse_mode_set(s, false, "off (the game left play)");
    } else if (key) {
      if (option == hid::Jc2MouseMode::on)
        key_line(s, now, "key ignored: [input] jc2_mouse = on keeps the Joy-Con 2 mouse always");
      else
        mouse_mode_set(s, s.mode.load() == 0, s.mode.load() == 0 ? "ON (key)" : "off (key)");
    }
  } else {
    if (key) key_line(s, now, "key ignored: [input] jc2_mouse = off");
    mouse_mode_set(s, false, "off (jc2_mouse = off)");
  }
}

// Withdraws an open mouse request first, then removes the hooks, and clears the host last, so a
// hook still running before that point finds the host it loaded through the state.
void play_remove() {
  State& s = S();
  if (s.requested) env().jc2_request(false);
  s.requested = false;
  s.mode = 0;
  s.allowed = false;
  s.hooks.remove_all();
  s.installed = false;
  render_removed();
  s.host.store(nullptr, std::memory_order_release);
}

void play_status_text(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  State& s = S();
  RenderCounters r;
  {
    std::lock_guard<std::mutex> hold(s.render_lock);
    r = s.render;
  }
  // Builds the line in up to three parts. snprintf returns the length it wanted, so a result of at
  // least the space left means the text was cut; the function then stops with the buffer still
  // terminated.
  int n = std::snprintf(
      buffer, size,
      " render=%dx%d res_hooks=%llu copies=%llu set_vp=%llu vp_fixes=%llu mult=%.3f short_frames=%llu sync=%llu "
      "fixed_step=%llu cam=%llu cam_moves=%llu cam_field=%llu follow_forced=%llu cam_dropped=%llu mouse_mode=%d "
      "mm_dropped=%llu",
      r.width, r.height, ull(r.res_hooks), ull(r.copies), ull(r.set_vp), ull(r.vp_fixes),
      static_cast<double>(s.last_multiplier.load()), ull(s.short_frames.load()), ull(s.sync.load()),
      ull(s.fixed_step.load()), ull(s.cam.load()), ull(s.cam_moves.load()), ull(s.cam_field.load()),
      ull(s.follow_forced.load()), ull(s.cam_dropped.load()), s.mode.load(), ull(s.mm_dropped.load()));
  if (n < 0 || static_cast<size_t>(n) >= size) return;
  // An aspect of 0 means there is nothing to report, and the group is left out.
  if (r.aspect != 0) {
    const int m = std::snprintf(buffer + n, size - static_cast<size_t>(n),
                                " aspect=%.3f cam_fixes=%llu aspect_puts=%llu fov_puts=%llu ui_fixes=%llu", r.aspect,
                                ull(r.cam_fixes), ull(r.aspect_puts), ull(r.fov_puts), ull(r.ui_fixes));
    if (m < 0 || static_cast<size_t>(n + m) >= size) return;
    n += m;
  }
  kbm_status_text(buffer + n, size - static_cast<size_t>(n));
}

// True while the camera-field site ran within the last second; a time of 0 means it has not run
// since install.
bool play_follow_live() {
  const uint64_t last = S().last_field_ns.load(std::memory_order_relaxed);
  return last != 0 && env().now_ns() - last < 1000 * kMs;
}

namespace detail {

// A null pointer restores the runtime table. The table is referenced and not copied, so it must
// outlive its use.
void set_play_env(const PlayEnv* e) { g_env.store(e ? e : &kRuntimeEnv, std::memory_order_release); }
const PlayEnv& play_env() { return env(); }

// Each counter is loaded separately, so the result is not one consistent moment while hooks are
// running.
PlayCounters play_counters() {
  State& s = S();
  PlayCounters c{};
  c.short_frames = s.short_frames;
  c.sync = s.sync;
  c.fixed_step = s.fixed_step;
  c.cam = s.cam;
  c.cam_moves = s.cam_moves;
  c.cam_field = s.cam_field;
  c.follow_forced = s.follow_forced;
  c.cam_dropped = s.cam_dropped;
  c.mm_dropped = s.mm_dropped;
  c.holds = s.holds;
  c.held = s.held;
  c.fast_frames = s.fast;
  c.allowed = s.allowed;
  c.mode = s.mode;
  c.last_multiplier = s.last_multiplier;
  return c;
}

}  // namespace detail

}  // namespace zolt::games::brv
