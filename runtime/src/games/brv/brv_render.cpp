/*
 * Makes the game draw at a chosen resolution and picture shape by hooking its size queries, render
 * target creation, viewports and cameras. choose_render turns the display settings and window size
 * into a plan; play_install_render stores that plan in one shared State and then adds the hooks
 * the plan needs, so each value is in place before a hook reads it. The hooks also talk to each
 * other through State: hook_copy_params leaves the scene fraction that fix_rect uses, and
 * hook_cam_submit registers the cameras that hook_proj_build accepts. While the render size is
 * 1920x1080 the viewport and target hooks change nothing. publish_counters hands the totals to the
 * play status.
 */
#include "games/brv/brv_render.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/hooks.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "games/brv/gfx_heap.h"
#include "games/brv/guest.h"
#include "games/brv/play_patches.h"
#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"
#include "kernel/mem.h"
#include "play/sizing.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kBrvRenderTag = "brv";
constexpr double k169 = 16.0 / 9.0;
constexpr size_t kCameras = 8;
constexpr size_t kUnknownCallers = 128;
constexpr size_t kStretchSizes = 16;
// Distance between rectangles in the game's viewport arrays. fix_rect reads the first 16 bytes of
// each and writes the first 8, so the last 8 stay as the game left them.
constexpr uint64_t kRectStride = 24;
// Covers the furthest byte hook_copy_params touches: the second view starts at 0x18 + 28 = 52 and
// its flag at +0x12 is byte 70.
constexpr uint64_t kCopyParamsBytes = 72;
constexpr uint64_t kTargetElementBytes = 616;

// Shared by the installer and the hooks. Fields are separate atomics, so a reader can see a new
// width with an old height; nothing here gives a consistent snapshot of several fields.
struct State {
  std::atomic<uint64_t> base{0};
  std::atomic<int32_t> width{1920}, height{1080};
  std::atomic<double> aspect{k169};
  std::atomic<bool> taller_fov{true};
  std::atomic<bool> dynamic{false};
  // Share of the destination the 3D scene fills on each axis, written by hook_copy_params and read
  // by fix_rect. A value of 1 on both axes turns fix_rect's second case off.
  std::atomic<float> fraction_x{1}, fraction_y{1};
  std::atomic<uint8_t> target_mode{1};
  std::atomic<bool> viewport_fix{true};
  // Cameras seen by hook_cam_submit, filled from the front with 0 marking a free slot. camera_slot
  // relies on there being no gaps.
  std::atomic<uint64_t> cameras[kCameras]{};
  // The field of view taller_fov last wrote for the camera in the same slot, which lets it tell
  // its own value from a new one set by the game.
  std::atomic<float> camera_fov[kCameras]{};
  // Address of a 16-byte block holding the render size for hook_ui_camera, or 0 when it was not
  // allocated.
  std::atomic<uint64_t> ui_block{0};
  // Starts at 0, which the clamped scale of 25 to 100 cannot equal, so the first copy logs the
  // scene resolution.
  std::atomic<int> last_scene_scale{0};
  std::atomic<uint64_t> size_calls{0}, copies{0}, rect_fixes{0}, stretches{0}, cam_fixes{0}, aspect_puts{0},
      fov_puts{0}, ui_fixes{0}, text_fixes{0}, viewport_calls{0};
  // One bit per row of kTargetSites that has been logged, so a row index must stay below 32.
  std::atomic<uint32_t> row_logged{0};
  // Holds caller offset + 1, which keeps 0 free to mean an empty slot.
  std::atomic<uint64_t> unknown_callers[kUnknownCallers]{};
  std::atomic<uint64_t> stretch_sizes[kStretchSizes]{};
  std::atomic<bool> cam_logged{false}, text_logged{false}, record_logged{false}, scene_vp_logged{false};
  std::atomic<bool> installed{false};
};

State& S() {
  static State* const s = new State;  // hooks may still run while the process ends
  return *s;
}

bool near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }
// The tolerance takes in window sizes that are 16:9 but for rounding: 1366x768 gives 1.7786 and
// passes, while 16:10 gives 1.6 and does not.
bool is_169(double aspect) { return near(aspect, k169, 0.02); }
// Clears the lowest bit, so odd sizes round down: 1081 becomes 1080.
int32_t even(int64_t v) { return static_cast<int32_t>(v & ~int64_t{1}); }
double deg(double radians) { return radians * 180.0 / 3.14159265358979323846; }
const char* on_off(bool on) { return on ? "on" : "off"; }

// The size the game's own literals assume. At this size a rescaled rectangle would equal the
// original, so the viewport and target hooks leave early.
bool default_size(const State& s) {
  return s.width.load(std::memory_order_relaxed) == 1920 && s.height.load(std::memory_order_relaxed) == 1080;
}

// An id of 0 means no hook was made and is dropped, so one failed site does not stop the rest of
// the installation.
void add_hook(uint32_t id) {
  if (id) play_hooks_add(id);
}

// The size of the command buffer's current colour target.
bool colour_target(uint64_t state, uint32_t* tw, uint32_t* th) {
  // A negative index means no target is bound. Each step of the pointer chain is checked, and a
  // false return may leave the outputs partly written, so callers must test the result first.
  int32_t index = -1;
  uint64_t array = 0;
  if (!peek(state + 0x24, &index) || index < 0 || !peek(state + 0x18, &array) || !array) return false;
  const uint64_t record = peek_ptr(array + uint64_t(index) * kTargetElementBytes + 0x50);
  return record && peek(record + 0x58, tw) && peek(record + 0x5C, th);
}

// A length computed for 1920 (or 1080) scaled to the render size, within
// the rounding the game's arithmetic allows.
bool matches(double length, double target, double authored, double render) {
  // With a render width of 3840 and a half-size target of 1920, the game's arithmetic gives 1920 *
  // 1920 / 3840 = 960. The tolerance is 960 / 3840 + 1 = 1.25, so 959 to 961 match.
  return near(length, target * authored / render, (authored / 2) / std::max(render, 1.0) + 1);
}

// Corrects one rectangle (width, height, x, y) in game memory if its size was worked out from
// 1920x1080 instead of the render size. Returns true only when it wrote. Rectangles with an
// offset, or without a readable target, are left alone because their intended size can't be
// inferred.
bool fix_rect(State& s, uint64_t owner, uint64_t rect) {
  uint32_t r[4];
  if (!peek(rect, &r)) return false;
  uint32_t tw = 0, th = 0;
  if (r[2] != 0 || r[3] != 0 || !colour_target(owner, &tw, &th) || tw == 0 || th == 0) return false;
  // A rectangle that already fits must leave here, or a later call could take it for a scaled one
  // and change it again.
  if (r[0] == tw && r[1] == th) return false;
  const double rw = s.width.load(std::memory_order_relaxed), rh = s.height.load(std::memory_order_relaxed);
  if (matches(r[0], tw, 1920, rw) && matches(r[1], th, 1080, rh)) {
    const uint32_t size[2] = {tw, th};
    std::memcpy(reinterpret_cast<void*>(rect), size, sizeof size);
    s.rect_fixes.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const float fx = s.fraction_x.load(std::memory_order_relaxed), fy = s.fraction_y.load(std::memory_order_relaxed);
  // The scene may fill just part of its target. At 2560x1440 with fractions of 0.75 the part is
  // 1920x1080, which the game's arithmetic gives as 1440x810; that rectangle is made 1920x1080
  // rather than the full target.
  if ((fx < 1 || fy < 1) && s.viewport_fix.load(std::memory_order_relaxed) && matches(r[0], tw * fx, 1920, rw) &&
      matches(r[1], th * fy, 1080, rh)) {
    const uint32_t size[2] = {static_cast<uint32_t>(std::lround(tw * double(fx))),
                              static_cast<uint32_t>(std::lround(th * double(fy)))};
    std::memcpy(reinterpret_cast<void*>(rect), size, sizeof size);
    s.rect_fixes.fetch_add(1, std::memory_order_relaxed);
    if (!s.scene_vp_logged.exchange(true))
      logf(LogLevel::info, kBrvRenderTag,
           "scene viewport: %dx%d (%.3f x %.3f of the 1920x1080 frame) made %dx%d of the %dx%d target", int(r[0]),
           int(r[1]), double(fx), double(fy), int(size[0]), int(size[1]), int(tw), int(th));
    return true;
  }
  return false;
}

// Answers the width query from State: the result goes out in x0, the AArch64 return register, and
// the hook returns 1, unlike the hooks that edit arguments and return 0.
int hook_full_w(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.size_calls.fetch_add(1, std::memory_order_relaxed);
  ctx->x[0] = uint64_t(s.width.load(std::memory_order_relaxed));
  return 1;
}

int hook_full_h(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.size_calls.fetch_add(1, std::memory_order_relaxed);
  ctx->x[0] = uint64_t(s.height.load(std::memory_order_relaxed));
  return 1;
}

constexpr int32_t kLevelSizes[3][2] = {{2560, 1440}, {3840, 2160}, {7680, 4320}};

// Turns a resolution level into a length. Levels 0 to 29 run linearly from half the render size,
// 30 is the full size, 31 to 33 come from the fixed table, and higher values fall back to the full
// size. At a render width of 2560, level 15 gives (480 + 960) / 1920 = 0.75, so 1920.
int32_t level_size(State& s, uint8_t level, bool width) {
  const int32_t render = (width ? s.width : s.height).load(std::memory_order_relaxed);
  if (level == 30 || level > 33) return render;
  if (level >= 31) return kLevelSizes[level - 31][width ? 0 : 1];
  const double step = width ? (32.0 * level + 960) / 1920 : (18.0 * level + 540) / 1080;
  return even(std::llround(render * step));
}

int hook_level_w(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.size_calls.fetch_add(1, std::memory_order_relaxed);
  // x0 is both the level argument and the result, so the level is read before it is overwritten;
  // the cast keeps its low byte.
  ctx->x[0] = uint64_t(level_size(s, static_cast<uint8_t>(ctx->x[0]), true));
  return 1;
}

int hook_level_h(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.size_calls.fetch_add(1, std::memory_order_relaxed);
  ctx->x[0] = uint64_t(level_size(s, static_cast<uint8_t>(ctx->x[0]), false));
  return 1;
}

// Rounds to the nearest pixel, then down to even: 900 at 75% is 675 and becomes 674. The floor of
// 2 stops a tiny source from reaching zero, and the 64-bit product can't overflow.
uint32_t scaled_even(uint32_t size, int scale) {
  const uint64_t v = (uint64_t{size} * uint64_t(scale) + 50) / 100;
  return std::max<uint32_t>(static_cast<uint32_t>(v & ~uint64_t{1}), 2);
}

// Sets how much of the render target the 3D scene uses, by editing the game's copy parameters in
// place before they are read. Without dynamic resolution the size is imposed; with it, the size is
// only a cap on what the game chose. It then records the resulting fraction for the viewport
// hooks.
int hook_copy_params(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.copies.fetch_add(1, std::memory_order_relaxed);
  const int scale = std::clamp(gfx::upscale_scene_scale(), 25, 100);
  const bool dynamic = s.dynamic.load(std::memory_order_relaxed);
  if (s.last_scene_scale.exchange(scale) != scale) {
    // Same result as scaled_even, since dividing by 200 and doubling equals rounding down to even;
    // for logging only.
    auto shown = [scale](int32_t size) { return std::max((scale * size + 50) / 200 * 2, 2); };
    const int32_t w = s.width.load(), h = s.height.load();
    logf(LogLevel::info, kBrvRenderTag, "scene resolution %d%%: %ux%u of the %dx%d targets ([upscale] scene_scale%s)", scale,
         unsigned(shown(w)), unsigned(shown(h)), w, h,
         dynamic ? "; the cap of the game's dynamic resolution, upscaled by the game" : "");
  }
  const uint64_t p = ctx->x[0];
  // Without readable parameters the fractions go back to 1, so that a value from an earlier copy
  // does not steer fix_rect.
  if (!mem::is_mapped(p, kCopyParamsBytes)) {
    s.fraction_x.store(1);
    s.fraction_y.store(1);
    gfx::scene_fraction_set(1, 1);
    return 0;
  }
  const uint64_t object = peek_ptr(s.base.load(std::memory_order_relaxed) + kViewCountObjectSlot);
  uint8_t two = 0;
  // A missing object or an unreadable byte counts as one view.
  const int views = (object && peek(object + 0x232, &two) && two != 0) ? 2 : 1;
  // Gives a direct reference into game memory, so it may only be used on the range checked above.
  auto u32 = [](uint64_t a) -> uint32_t& { return *reinterpret_cast<uint32_t*>(a); };
  const uint32_t dest_w = u32(p + 0x10), dest_h = u32(p + 0x14);
  // With dynamic resolution on and a scale of 100 there is nothing to cap, so the game's sizes
  // stay as they are.
  if (scale < 100 || !dynamic) {
    for (int v = 0; v < views; ++v) {
      // View records are 28 bytes apart: full width and height first, then the used width and
      // height at +8 and +12.
      const uint64_t e = p + 0x18 + 28 * uint64_t(v);
      const uint32_t sw = scale == 100 ? u32(e) : scaled_even(u32(e), scale);
      const uint32_t sh = scale == 100 ? u32(e + 4) : scaled_even(u32(e + 4), scale);
      // Taking the minimum lets the game go lower under load but not above the scale. With a full
      // width of 2560 at 75% the cap is 1920: a chosen 1600 stays and 2240 becomes 1920.
      if (dynamic) {
        u32(e + 8) = std::min(u32(e + 8), sw);
        u32(e + 12) = std::min(u32(e + 12), sh);
      } else {
        u32(e + 8) = sw;
        u32(e + 12) = sh;
        *reinterpret_cast<uint8_t*>(e + 0x12) = *reinterpret_cast<const uint8_t*>(e + 0x11);
      }
    }
    // The back end gets a fraction below 1 only for a single view of a size fixed here; with
    // dynamic resolution the game does the upscaling, and two views share no single fraction.
    if (dynamic || views == 2) {
      gfx::scene_fraction_set(1, 1);
    } else {
      const uint64_t e = p + 0x18;
      gfx::scene_fraction_set(dest_w ? float(double(u32(e + 8)) / dest_w) : 1.0f,
                                 dest_h ? float(double(u32(e + 12)) / dest_h) : 1.0f);
    }
  } else {
    gfx::scene_fraction_set(1, 1);
  }
  // Worked out separately from the value given to the back end, because the viewports need the
  // fraction under dynamic resolution too. It is read back after the edits above, so it reflects
  // the final sizes.
  float fx = 1, fy = 1;
  const uint64_t e = p + 0x18;
  const uint32_t fw = u32(e), fh = u32(e + 4), sw = u32(e + 8), sh = u32(e + 12);
  // The zero tests guard the divisions, and a size larger than the destination would give a
  // fraction above 1; in either case both axes stay at 1.
  if (views == 1 && dest_w && dest_h && fw && fh && sw && sh && fw <= dest_w && fh <= dest_h && sw <= dest_w &&
      sh <= dest_h) {
    fx = float(double(sw) / dest_w);
    fy = float(double(sh) / dest_h);
  }
  s.fraction_x.store(fx);
  s.fraction_y.store(fy);
  return 0;
}

int hook_set_viewport(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.viewport_calls.fetch_add(1, std::memory_order_relaxed);
  if (!default_size(s)) fix_rect(s, ctx->x[0], ctx->x[1]);
  return 0;
}

int hook_set_viewports(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.viewport_calls.fetch_add(1, std::memory_order_relaxed);
  if (default_size(s)) return 0;
  // The count is the game's own, so it is capped at 16 before it drives the loop.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(ctx->x[1]), 16);
  for (uint32_t i = 0; i < n; ++i) fix_rect(s, ctx->x[0], ctx->x[2] + kRectStride * i);
  return 0;
}

// Here x0 points 16 bytes into the structure colour_target expects, hence the x0 - 16 passed to
// fix_rect.
int hook_record_viewports(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  s.viewport_calls.fetch_add(1, std::memory_order_relaxed);
  if (default_size(s)) return 0;
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(ctx->x[1]), 16);
  // The target fields at +0x18 and +0x24 fall at x0 + 8 and x0 + 0x14, which the 16 bytes cover.
  // The last rectangle needs just its first 16 bytes, not a whole stride. A count of 0 must leave
  // first, or n - 1 would wrap.
  if (n == 0 || !mem::is_mapped(ctx->x[0] + 8, 16) || !mem::is_mapped(ctx->x[2], kRectStride * (n - 1) + 16)) return 0;
  bool any = false;
  // The |= does not short-circuit, so later rectangles are still corrected after a first hit.
  for (uint32_t i = 0; i < n; ++i) any |= fix_rect(s, ctx->x[0] - 16, ctx->x[2] + kRectStride * i);
  if (any && !s.record_logged.exchange(true))
    logf(LogLevel::info, kBrvRenderTag,
         "recorded viewport: 1920x1080-sized rect made the target's size (0x17c0420, screen constants follow)");
  return 0;
}

// Logs a stretched size the first time it is seen (the first 16 sizes).
void log_stretch(State& s, float fw, float fh, int32_t w, int32_t h, uint32_t i, uint32_t n) {
  // Callers pass positive sizes, so the key is not 0, the mark of an empty slot.
  const uint64_t key = (uint64_t(uint32_t(w)) << 32) | uint32_t(h);
  for (auto& slot : s.stretch_sizes) {
    uint64_t seen = slot.load(std::memory_order_relaxed);
    if (seen == key) return;
    // A failed exchange puts the slot's real value into seen. The test after it catches another
    // thread storing the same size, which would otherwise take a second slot and be logged twice.
    // Once the table is full, new sizes go unlogged.
    if (seen == 0 && slot.compare_exchange_strong(seen, key)) {
      logf(LogLevel::info, kBrvRenderTag, "viewport stretch: %.0fx%.0f -> %dx%d (viewport %u of %u)", double(fw), double(fh), w,
           h, i, n);
      return;
    }
    if (seen == key) return;
  }
}

// Works on the stack frame of the hooked function: integer target rectangles at sp + 0x18 and
// float viewports at sp + 0xD8. A viewport still sized for 1920x1080 is stretched to its
// rectangle, for example 1920x1080 to 2560x1440 at that render size.
int hook_replay_viewports(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  if (default_size(s)) return 0;
  const uint32_t n = static_cast<uint32_t>(ctx->x[23]);
  if (n < 1 || n > 16) return 0;
  const double rw = s.width.load(std::memory_order_relaxed), rh = s.height.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t rect = ctx->sp + 0x18 + 16 * uint64_t(i);
    const uint64_t view = ctx->sp + 0xD8 + 16 * uint64_t(i);
    int32_t r[4];
    float v[4];
    if (!peek(rect, &r) || !peek(view, &v)) continue;
    // Rectangle: width, height, x, y; viewport: x, y, width, height.
    if (v[0] != 0 || v[1] != 0 || r[2] != 0 || r[3] != 0 || r[0] <= 0 || r[1] <= 0) continue;
    if (v[2] == float(r[0]) && v[3] == float(r[1])) continue;
    if (!matches(v[2], r[0], 1920, rw) || !matches(v[3], r[1], 1080, rh)) continue;
    const float before[2] = {v[2], v[3]};
    v[2] = float(r[0]);
    v[3] = float(r[1]);
    poke(view, v);
    s.stretches.fetch_add(1, std::memory_order_relaxed);
    log_stretch(s, before[0], before[1], r[0], r[1], i, n);
  }
  return 0;
}

int hook_create_target_impl(Ctx* ctx) {
  State& s = S();
  if (default_size(s)) return 0;
  const uint64_t base = s.base.load(std::memory_order_relaxed);
  // x30 is the link register, so this is the return address relative to the module. It identifies
  // which piece of game code asks for the target, and the table is keyed by it.
  const uint64_t caller = ctx->x[30] - base;
  const uint32_t w = static_cast<uint32_t>(ctx->x[1]), h = static_cast<uint32_t>(ctx->x[2]);
  const uint32_t format = static_cast<uint32_t>(ctx->x[4]);
  int row = -1;
  for (int i = 0; i < int(std::size(kTargetSites)); ++i) {
    const TargetSite& t = kTargetSites[i];
    // The first row with this caller decides; the loop does not look for a second one.
    if (t.caller != caller) continue;
    if (t.width == w && t.height == h) {
      row = i;
    } else if (t.kind == 0 || t.kind == 2) {
      return 0;  // the game made this one another size itself
    }
    break;
  }
  if (row < 0) {
    // Outside the table only full-size requests are of interest, and they are logged once per
    // caller while the 128 slots last, then left unchanged.
    if (w != 1920 || h != 1080) return 0;
    bool log_it = true;
    for (auto& slot : s.unknown_callers) {
      uint64_t seen = slot.load(std::memory_order_relaxed);
      if (seen == caller + 1) {
        log_it = false;
        break;
      }
      if (seen == 0 && slot.compare_exchange_strong(seen, caller + 1)) break;
      if (seen == caller + 1) {
        log_it = false;
        break;
      }
    }
    if (log_it)
      logf(LogLevel::info, kBrvRenderTag, "render target: 1920x1080 kept (format %u, caller 0x%llx, not in the table)", format,
           ull(caller));
    return 0;
  }
  const TargetSite& t = kTargetSites[row];
  const uint8_t mode = s.target_mode.load(std::memory_order_relaxed);
  const int32_t rw = s.width.load(std::memory_order_relaxed), rh = s.height.load(std::memory_order_relaxed);
  uint32_t nw = w, nh = h;
  if (mode != 0) {
    if (t.kind == 0) {
      nw = uint32_t(rw);
      nh = uint32_t(rh);
    } else if (t.kind == 3 && int64_t{rw} * rh > 1920 * 1080 && near(double(rw) / rh, k169, 0.01)) {
      nw = uint32_t(std::max<long long>(std::llround(double(rh) * t.width / 1080), 1));
      nh = uint32_t(std::max<long long>(std::llround(double(rh) * t.height / 1080), 1));
      const uint64_t manager = peek_ptr(base + kDialogueManagerSlot);
      uint32_t held[2] = {};
      // The manager keeps its own copy of the size, which has to agree with the new target. It is
      // replaced only while it still holds the authored pair, so any other content is left alone.
      if (manager && peek(manager + 0x380, &held) && held[0] == t.width && held[1] == t.height) {
        const uint32_t size[2] = {nw, nh};
        poke(manager + 0x380, size);
      }
    } else if (t.kind == 1 && mode == 2) {
      nw = uint32_t(std::max<long long>(std::llround(double(rw) * t.width / 1920), 1));
      nh = uint32_t(std::max<long long>(std::llround(double(rh) * t.height / 1080), 1));
    }
  }
  ctx->x[1] = nw;
  ctx->x[2] = nh;
  // fetch_or returns the earlier mask, so exactly one thread sees the bit clear and logs the row.
  if (!(s.row_logged.fetch_or(1u << row) & (1u << row))) {
    if (nw == w && nh == h)
      logf(LogLevel::info, kBrvRenderTag, "render target: %ux%u kept (%s, format %u, caller 0x%llx)", w, h, t.name, format,
           ull(caller));
    else
      logf(LogLevel::info, kBrvRenderTag, "render target: %ux%u made %ux%u (%s, format %u, caller 0x%llx)", w, h, nw, nh, t.name,
           format, ull(caller));
  }
  return 0;
}

// ---- Camera ----

float& cam_f(uint64_t cam, uint64_t off) { return *reinterpret_cast<float*>(cam + off); }

// Finds or claims a camera's slot without a lock. Slots fill in order, so the first empty one ends
// a search. Returns -1 when the camera is absent or all slots are taken. Address 0 would match an
// empty slot, so callers also check that the camera is mapped.
int camera_slot(State& s, uint64_t cam, bool add) {
  for (size_t i = 0; i < kCameras; ++i) {
    uint64_t seen = s.cameras[i].load(std::memory_order_acquire);
    if (seen == cam) return int(i);
    if (seen == 0) {
      if (!add) return -1;
      if (s.cameras[i].compare_exchange_strong(seen, cam)) return int(i);
      if (seen == cam) return int(i);
    }
  }
  return -1;
}

// Widens the vertical field of view so a picture taller than 16:9 keeps its 16:9 width and shows
// more above and below. Both hooks may call it on the same camera: once the new values are stored,
// a repeat call finds nothing to do.
void taller_fov(State& s, uint64_t cam, int slot) {
  uint8_t flags = 0;
  if (slot < 0 || !peek(cam + kCamFlags, &flags) || (flags & 1)) return;
  const double aspect = s.aspect.load(std::memory_order_relaxed);
  const float cam_aspect = cam_f(cam, kCamAspect), fov = cam_f(cam, kCamFov);
  // Our aspect with a different field of view means the game has set a new angle since, for
  // instance for a zoom, so the conversion is due again.
  const bool rewritten = near(cam_aspect, aspect, 0.02) && fov != s.camera_fov[slot].load(std::memory_order_relaxed);
  // The angle is in radians. Written as a negated range test, this also turns away NaN.
  if (!(rewritten || is_169(cam_aspect)) || !(fov >= 0.05f && fov <= 3.0f)) return;
  // Keeps tan(fov / 2) * aspect constant: 60 degrees at 16:9 becomes about 65.4 degrees at 16:10.
  const float wanted = float(2 * std::atan(std::tan(double(fov) / 2) * k169 / aspect));
  cam_f(cam, kCamFov) = wanted;
  cam_f(cam, kCamAspect) = float(aspect);
  s.camera_fov[slot].store(wanted, std::memory_order_relaxed);
  s.fov_puts.fetch_add(1, std::memory_order_relaxed);
}

// Repairs a finished camera whose projection still has the 16:9 shape, then updates the fields the
// game builds its next projection from.
int hook_cam_submit(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const uint64_t cam = ctx->x[20];
  if (!mem::is_mapped(cam, kCamBytes)) return 0;
  const int slot = camera_slot(s, cam, true);
  const double aspect = s.aspect.load(std::memory_order_relaxed);
  const bool wider = aspect > k169;
  float* p = &cam_f(cam, kCamProjection);
  const float p00 = p[0], p11 = p[5];
  // Both terms are divisors below or in the log, so a projection with a near-zero one is skipped.
  if (std::fabs(p00) > 1e-6f && std::fabs(p11) >= 1e-6f) {
    const double proj_aspect = std::fabs(double(p11) / p00);
    // Requiring the 16:9 shape leaves cameras with their own shape, such as square ones,
    // untouched, and stops a second correction of the same matrix.
    if (!near(proj_aspect, aspect, 0.02) && is_169(proj_aspect)) {
      const int row = wider ? 0 : 1;
      // Wider screens lower the horizontal term and taller ones the vertical term, so the view
      // gains area and loses none. With terms 0.5625 and 1, an aspect of 32:9 gives 1 / 3.5556 =
      // 0.28125 across; 16:10 gives 1.6 * 0.5625 = 0.9 down. copysign keeps any axis flip.
      if (wider)
        p[0] = std::copysign(float(std::fabs(double(p11)) / aspect), p00);
      else
        p[5] = std::copysign(float(aspect * std::fabs(double(p00))), p11);
      const float* v = &cam_f(cam, kCamView);
      float* vp = &cam_f(cam, kCamViewProjection);
      // The matrices are column-major and only one row of the projection changed, so just that row
      // of projection * view is computed again. Skipping this would leave the combined matrix with
      // the old shape.
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += p[4 * k + row] * v[4 * c + k];
        vp[4 * c + row] = sum;
      }
      if (wider && is_169(cam_f(cam, kCamAspect))) {
        cam_f(cam, kCamAspect) = float(aspect);
        s.aspect_puts.fetch_add(1, std::memory_order_relaxed);
      }
      s.cam_fixes.fetch_add(1, std::memory_order_relaxed);
      if (!s.cam_logged.exchange(true)) {
        const double fov = cam_f(cam, kCamFov);
        logf(LogLevel::info, kBrvRenderTag,
             "aspect %.4f: scene camera 0x%llx widened, game FOV %.1f deg vertical; now %.1f deg vertical x %.1f deg "
             "horizontal (16:9 was %.1f horizontal)",
             aspect, ull(cam), deg(fov), deg(2 * std::atan(1 / std::fabs(double(p[5])))),
             deg(2 * std::atan(1 / std::fabs(double(p[0])))), deg(2 * std::atan(std::tan(fov / 2) * k169)));
      }
    }
  }
  if (s.taller_fov.load(std::memory_order_relaxed) && aspect < k169) taller_fov(s, cam, slot);
  return 0;
}

// Applies the shape to the camera's input fields. It takes only cameras that hook_cam_submit has
// registered, so others that pass through here are left alone.
int hook_proj_build(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const uint64_t cam = ctx->x[0];
  const int slot = camera_slot(s, cam, false);
  if (slot < 0 || !mem::is_mapped(cam, kCamBytes)) return 0;
  const double aspect = s.aspect.load(std::memory_order_relaxed);
  if (aspect < k169) {
    if (s.taller_fov.load(std::memory_order_relaxed)) taller_fov(s, cam, slot);
  } else if (is_169(cam_f(cam, kCamAspect))) {
    cam_f(cam, kCamAspect) = float(aspect);
    s.aspect_puts.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// Points x2 at our own size block when the game passes a 1920x1080 pair. Swapping the pointer
// leaves the game's data, which other code may read, unmodified.
int hook_ui_camera(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  uint32_t size[2] = {};
  const uint64_t block = s.ui_block.load(std::memory_order_relaxed);
  if (block && peek(ctx->x[2], &size) && size[0] == 1920 && size[1] == 1080) {
    ctx->x[2] = block;
    s.ui_fixes.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// How much wider than 16:9 the picture is: 1 at 16:9 and 2 at 32:9.
double widening(const State& s) { return s.aspect.load(std::memory_order_relaxed) / k169; }

int hook_text_spacing(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const double k = widening(s);
  // Differences up to 2% are ignored, and so are taller pictures, whose factor is below 1.
  if (k <= 1.02) return 0;
  const float before = ctx->v[0].f32[0];
  ctx->v[0].f32[0] = float(before / k);
  s.text_fixes.fetch_add(1, std::memory_order_relaxed);
  if (!s.text_logged.exchange(true))
    logf(LogLevel::info, kBrvRenderTag, "wide text: character spacing %.3f -> %.3f (widening %.3f)", double(before),
         double(ctx->v[0].f32[0]), k);
  return 0;
}

// Does for the spacing stored in the text writer at x19 what hook_text_spacing does for the one
// passed in v0.
int hook_text_writer_style(Ctx* ctx, uint64_t, void*) {
  State& s = S();
  const double k = widening(s);
  float spacing = 0;
  if (k <= 1.02 || !peek(ctx->x[19] + kTextWriterSpacing, &spacing)) return 0;
  poke(ctx->x[19] + kTextWriterSpacing, float(spacing / k));
  s.text_fixes.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void publish_counters() {
  State& s = S();
  RenderCounters c;
  c.width = s.width.load();
  c.height = s.height.load();
  const double aspect = s.aspect.load();
  // An aspect of 0 stands for 16:9 in the published values; play_display_live uses the same
  // convention.
  c.aspect = is_169(aspect) ? 0 : aspect;
  c.res_hooks = s.size_calls.load();
  c.copies = s.copies.load();
  c.set_vp = s.viewport_calls.load();
  c.vp_fixes = s.rect_fixes.load() + s.stretches.load();
  c.cam_fixes = s.cam_fixes.load();
  c.aspect_puts = s.aspect_puts.load();
  c.fov_puts = s.fov_puts.load();
  c.ui_fixes = s.ui_fixes.load();
  play_render_counters_set(c);
}

}  // namespace

int detail::hook_create_target(Ctx* ctx, uint64_t, void*) { return hook_create_target_impl(ctx); }

// Reads the setting without regard to case. Null, empty and unrecognised text give 1, and the
// result stays within 0 to 2 because the installer indexes its message table with it.
uint8_t target_fix_mode(const char* text) {
  std::string t = text ? text : "";
  // tolower is undefined for negative values, which a plain char can hold, hence the unsigned
  // cast.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "0" || t == "no" || t == "off" || t == "false") return 0;
  if (t == "all") return 2;
  return 1;
}

// Decides without touching State or the game, so it can be called with any inputs. The result
// names a path, the size of the game's targets, the picture's aspect and the scale left for the
// back end.
RenderChoice choose_render(const play::DisplaySettings& display, int window_width, int window_height, bool handheld,
                           bool taller, bool render_override) {
  RenderChoice c;
  int iw = 1920, ih = 1080;
  play::internal_size(display, window_width, window_height, &iw, &ih);
  c.fixed = display.render_width > 0 && display.render_height > 0;
  // Largest 16:9 height inside the requested size: 3440x1440 allows 1935 by width, so 1440 is
  // used.
  int32_t h = std::min(ih, iw * 9 / 16);
  if (!c.fixed) {
    // Keeps at least 1080 lines unless the user asked for a scale below 100 or a handheld runs on
    // automatic.
    if (display.render_scale >= 100 || (display.render_scale <= 0 && !handheld)) h = std::max(h, 1080);
  }
  // With a height divisible by 18, h * 16 / 9 is a whole, even width: 800 becomes 792 and gives
  // 1408x792. Both limits are multiples of 18 as well.
  h = std::clamp(h / 18 * 18, 360, 4320);
  c.width = h * 16 / 9;
  c.height = h;

  const int aw = c.fixed ? display.render_width : window_width;
  const int ah = c.fixed ? display.render_height : window_height;
  double aspect = play::display_aspect(display, aw, ah);
  // A taller window gets bars when the taller view is switched off, unless the user has forced an
  // aspect.
  if (!taller && !(display.aspect > 0) && aspect < k169 && !is_169(aspect)) {
    c.bars = true;
    aspect = k169;
  }
  // Snapping to the exact constant is what makes the equality test below reliable.
  if (is_169(aspect)) aspect = k169;
  c.aspect = aspect;

  const int32_t scale = display.render_scale;
  if (aspect == k169) {
    if (render_override) return c;
    // The game keeps its 1920x1080 targets and the scale carries the resolution: a fixed height of
    // 2160 gives 2.0. On automatic, an 800-line window gives 0.74 on a handheld and 1.0 elsewhere.
    c.path = RenderPath::letterboxed;
    c.width = 1920;
    c.height = 1080;
    if (c.fixed)
      c.output_scale = float(display.render_height / 1080.0);
    else if (scale > 0)
      c.output_scale = float(std::clamp(scale, 25, 400) / 100.0);
    else
      c.output_scale = float(handheld ? window_height / 1080.0 : std::max(window_height / 1080.0, 1.0));
    return c;
  }
  c.path = RenderPath::other_aspect;
  int64_t tw = 1920, th = 1080;
  // One side of 1920x1080 grows and the other stays: 3440x1440 gives 2580x1080, and 16:10 gives
  // 1920x1200.
  if (aspect > k169)
    tw = even(std::llround(aspect * 1080));
  else
    th = even(std::llround(1920 / aspect));
  c.width = static_cast<int32_t>(std::clamp<int64_t>(tw, 640, 8192));
  c.height = static_cast<int32_t>(std::clamp<int64_t>(th, 360, 8192));
  if (c.fixed) {
    c.output_scale = float(double(display.render_height) / c.height);
  } else if (scale > 0) {
    c.output_scale = float(std::clamp(scale, 25, 400) / 100.0);
  } else {
    // The smaller ratio keeps the whole picture inside the window; 2580x1080 in 3440x1440 gives
    // 1.333 on both axes.
    const double fit = std::min(double(window_width) / c.width, double(window_height) / c.height);
    c.output_scale = float(handheld ? fit : std::max(fit, 1.0));
  }
  return c;
}

// Changes width and height in place if the plan had to lower them. Callers must therefore run it
// before storing the size in State, or the hooks would report a size the heap was not planned for.
void game_target_memory(uint64_t base, int* width, int* height) {
  const GfxHeapPlan plan = gfx_heap_plan(*width, *height);
  if (plan.clamped) {
    logf(LogLevel::warning, kBrvRenderTag,
         "render resolution %dx%d needs more graphics memory than the game's pools can hold (4 GiB each): using %dx%d",
         *width, *height, plan.width, plan.height);
    *width = plan.width;
    *height = plan.height;
  }
  std::vector<uint32_t> hooks;
  gfx_heap_install(base, plan, &hooks);
  for (uint32_t id : hooks) add_hook(id);
}

// Expects the render size in State already. The two settings are stored before the first hook is
// added, since the hooks read them.
void install_render_size_hooks(uint64_t base) {
  State& s = S();
  s.viewport_fix.store(setting(keys::kBrvSceneViewportFix));
  const std::string fix = setting(keys::kBrvTargetFix);
  const uint8_t mode = target_fix_mode(fix.c_str());
  s.target_mode.store(mode);
  add_hook(hook_add_entry(base + kSiteFullW, hook_full_w, nullptr));
  add_hook(hook_add_entry(base + kSiteLevelW, hook_level_w, nullptr));
  add_hook(hook_add_entry(base + kSiteFullH, hook_full_h, nullptr));
  add_hook(hook_add_entry(base + kSiteLevelH, hook_level_h, nullptr));
  add_hook(hook_add_entry(base + kSiteCopyParams, hook_copy_params, nullptr));
  add_hook(hook_add_mid(base + kSiteSetViewport, hook_set_viewport, nullptr));
  add_hook(hook_add_mid(base + kSiteSetViewports, hook_set_viewports, nullptr));
  add_hook(hook_add_entry(base + kSiteRecordViewports, hook_record_viewports, nullptr));
  add_hook(hook_add_mid(base + kSiteReplayViewports, hook_replay_viewports, nullptr));
  add_hook(hook_add_entry(base + kSiteCreateTarget, detail::hook_create_target, nullptr));
  if (!default_size(s)) {
    static const char* const kModes[] = {"all kept as authored", "screen-size ones follow the render size",
                                         "screen-size and fractional ones follow the render size"};
    logf(LogLevel::info, kBrvRenderTag, "render targets with a literal size: %s ([brv] target_fix)", kModes[mode]);
  }
}

// Carries out the plan from choose_render once; further calls return until render_removed clears
// the flag.
void play_install_render(uint64_t base, const play::DisplaySettings& display, int window_width, int window_height) {
  State& s = S();
  if (s.installed.exchange(true)) return;
  // hook_copy_params and hook_create_target_impl resolve game addresses from this, so it is stored
  // ahead of any hook.
  s.base.store(base);
  const bool handheld = host_is_handheld();
  const bool taller = setting(keys::kBrvTallerFov);
  const bool override_on = setting(keys::kBrvRenderOverride);
  s.taller_fov.store(taller);
  s.dynamic.store(display.dynamic_resolution);
  const RenderChoice c = choose_render(display, window_width, window_height, handheld, taller, override_on);

  const gfx::HdrState hdr = gfx::hdr_state();
  logf(LogLevel::info, kBrvRenderTag, "HDR: scene %s, output %s, paper white %.0f nits, peak %.0f nits (peak ratio %.2f: %s)",
       hdr.active ? "HDR" : "SDR", gfx::output_kind_name(static_cast<gfx::OutputKind>(hdr.kind)),
       double(hdr.paper_white_nits), double(hdr.peak_nits), double(hdr.peak_ratio),
       hdr.active && hdr.peak_ratio > 1.001f ? "the composite LUT tone map's highlights reach the peak"
                                             : "highlights stay at paper white");
  if (c.bars)
    logf(LogLevel::info, kBrvRenderTag,
         "aspect auto: the window (%dx%d) is taller than 16:9, so the picture stays 16:9 with bars (#73; [display] "
         "aspect forces a shape)",
         window_width, window_height);
  s.aspect.store(c.aspect);
  const bool forced = display.aspect > 0;
  const char* dynamic = on_off(display.dynamic_resolution);

  if (c.path == RenderPath::sixteen_nine) {
    int w = c.width, h = c.height;
    game_target_memory(base, &w, &h);
    s.width.store(w);
    s.height.store(h);
    install_render_size_hooks(base);
    logf(LogLevel::info, kBrvRenderTag, "render resolution %dx%d (window %dx%d, scale %d%%%s%s), dynamic resolution %s", w, h,
         window_width, window_height, display.render_scale, c.fixed ? ", fixed size" : "",
         handheld && display.render_scale <= 0 && !c.fixed ? ", handheld: the window's size" : "", dynamic);
  } else if (c.path == RenderPath::letterboxed) {
    // The target size in State is not written on this path, and the copy hook is the only one
    // added here: it still applies the scene scale.
    add_hook(hook_add_entry(base + kSiteCopyParams, hook_copy_params, nullptr));
    gfx::tuning()->render_scale.store(c.output_scale);
    logf(LogLevel::info, kBrvRenderTag, "aspect 16:9 (%s, window %dx%d): letterboxed on other window shapes",
         forced ? "[display] aspect" : "auto", window_width, window_height);
    const std::string scale = display.render_scale > 0 ? std::to_string(display.render_scale) : std::string("auto");
    logf(LogLevel::info, kBrvRenderTag,
         "render resolution: 1920x1080 targets at scale %.3f (window %dx%d, [display] render_scale %s), dynamic "
         "resolution %s",
         double(c.output_scale), window_width, window_height, scale.c_str(), dynamic);
  } else {
    int w = c.width, h = c.height;
    game_target_memory(base, &w, &h);
    s.width.store(w);
    s.height.store(h);
    install_render_size_hooks(base);
    add_hook(hook_add_mid(base + kSiteCamSubmit, hook_cam_submit, nullptr));
    add_hook(hook_add_mid(base + kSiteProjBuild, hook_proj_build, nullptr));
    const uint64_t block = mem::alloc_kernel(16, 4096);
    // The block is filled and published before its hook exists. If the allocation fails, the UI
    // camera hook is left out and the game's own size stays in use.
    if (block) {
      const uint32_t size[4] = {uint32_t(w), uint32_t(h), 0, 0};
      std::memcpy(reinterpret_cast<void*>(block), size, sizeof size);
      s.ui_block.store(block);
      add_hook(hook_add_mid(base + kSiteUiCamera, hook_ui_camera, nullptr));
    }
    const bool wide = c.aspect > k169;
    // Text spacing needs correcting only when the picture is stretched sideways, so taller shapes
    // do without these hooks.
    if (wide) {
      add_hook(hook_add_mid(base + kSiteTextSpacing, hook_text_spacing, nullptr));
      add_hook(hook_add_mid(base + kSiteTextWriterStyle, hook_text_writer_style, nullptr));
    }
    gfx::tuning()->render_scale.store(c.output_scale);
    logf(LogLevel::info, kBrvRenderTag,
         "aspect %.4f (%s, window %dx%d): %dx%d game targets at scale %.3f, 3D view %s, UI kept 16:9 and centred, "
         "dynamic resolution %s",
         c.aspect, forced ? "[display] aspect" : "auto", window_width, window_height, w, h, double(c.output_scale),
         wide     ? "Hor+ (same vertical FOV, wider horizontal)"
         : taller ? "16:9 width kept, taller (camera FOV and aspect, [brv] taller_fov)"
                  : "16:9 width kept, taller",
         dynamic);
  }
  publish_counters();
}

game::DisplayLive play_display_live() {
  State& s = S();
  game::DisplayLive live;
  live.render_width = s.width.load(std::memory_order_relaxed);
  live.render_height = s.height.load(std::memory_order_relaxed);
  const double aspect = s.aspect.load(std::memory_order_relaxed);
  live.aspect = is_169(aspect) ? 0 : aspect;
  live.dynamic_resolution = s.dynamic.load(std::memory_order_relaxed) ? 1 : 0;
  live.flag_a = 1;
  live.flag_b = 1;
  // The play status reads the counters from here; once a frame is enough.
  if (s.installed.load(std::memory_order_relaxed)) publish_counters();
  return live;
}

// Only dynamic resolution takes effect while running, from the next copy on; sizes and aspect stay
// as installed.
void render_settings_changed(const play::DisplaySettings& display) {
  S().dynamic.store(display.dynamic_resolution, std::memory_order_relaxed);
}

// Clears just the flag: play_display_live stops publishing and a later install may run. The other
// State values remain.
void render_removed() { S().installed.store(false); }

// The 64-bit total is cut to 32 bits and wraps, so compare successive values rather than relying
// on their size.
uint32_t play_display_calls() {
  State& s = S();
  return static_cast<uint32_t>(s.size_calls.load() + s.copies.load());
}

namespace detail {
// Loads each atomic in turn, so counters that move during the call may be slightly out of step
// with each other.
RenderStats render_stats() {
  State& s = S();
  RenderStats r{};
  r.size_calls = s.size_calls;
  r.copies = s.copies;
  r.rect_fixes = s.rect_fixes;
  r.stretches = s.stretches;
  r.cam_fixes = s.cam_fixes;
  r.aspect_puts = s.aspect_puts;
  r.fov_puts = s.fov_puts;
  r.ui_fixes = s.ui_fixes;
  r.text_fixes = s.text_fixes;
  r.fraction_x = s.fraction_x;
  r.fraction_y = s.fraction_y;
  r.ui_block = s.ui_block;
  r.target_mode = s.target_mode;
  r.installed = s.installed;
  return r;
}
}  // namespace detail

}  // namespace zolt::games::brv
