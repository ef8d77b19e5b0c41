// The play patches: frame timing (time multiplier, integral tween steps,
// the game's 60 Hz wait, the fixed-step rate, the scripted-event hold), the
// mouse camera and the arbitration of the game's Joy-Con 2 mouse mode. The
// patch state also keeps the hook list the render-size and heap patches
// add to, so play mode's stop removes them together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ctx.h"
#include "services/hid/input_source.h"

namespace zolt::play {
class GameHost;
struct GameFrame;
struct Settings;
}  // namespace zolt::play

namespace zolt::games::brv {

// Sites, as offsets from the main module's base.
inline constexpr uint64_t kSiteFrameMultiplier = 0xBFC4FC;
inline constexpr uint64_t kSiteTweenStep[4] = {0xE51688, 0xE516F0, 0xE5173C, 0xE51788};
inline constexpr uint64_t kSiteSyncPeriod = 0x89E27C;
inline constexpr uint64_t kSiteFixedStepRate = 0x89E398;
inline constexpr uint64_t kSiteCamField = 0x87CD0;
inline constexpr uint64_t kSiteCamStick = 0x87D30;
inline constexpr uint64_t kSiteFollowGate = 0x249848;
inline constexpr uint64_t kSiteMmStyle = 0x2FA6F8;
inline constexpr uint64_t kSiteMmOption = 0x2FA8A0;
inline constexpr uint64_t kSiteMmStart = 0x2FA8EC;

// Game records the patches read, as offsets from the main module's base.
inline constexpr uint64_t kWorldObjectSlot = 0x3561930;
inline constexpr uint64_t kMouseOwnerSlot = 0x3561928;
inline constexpr uint64_t kScreenRecordSlot = 0x35AEBF0;

void play_install(uint64_t base, play::GameHost* host, const play::Settings& settings);
void play_settings_changed(const play::Settings& settings);
void play_frame(bool active, double dt, play::GameFrame* frame);
void play_remove();
void play_status_text(char* buffer, size_t size);
// The camera-field hook ran within the last second.
bool play_follow_live();

// The hook list of the play patches; the render-size and heap installers
// append to it.
void play_hooks_add(uint32_t id);
std::vector<uint32_t> play_hooks();

// The game's player (the mouse-mode owner's object), or 0.
uint64_t player_object(uint64_t base);

// What the render-size patch reports in the play status; zero until it runs.
struct RenderCounters {
  int32_t width = 0;
  int32_t height = 0;
  double aspect = 0;  // 0: 16:9
  uint64_t res_hooks = 0, copies = 0, set_vp = 0, vp_fixes = 0;
  uint64_t cam_fixes = 0, aspect_puts = 0, fov_puts = 0, ui_fixes = 0;
};
void play_render_counters_set(const RenderCounters& counters);

// What the patches take from outside: a steady clock, the frame limiter and
// the HID mouse. Tests put in their own; null goes back to the runtime's.
struct PlayEnv {
  uint64_t (*now_ns)();
  bool (*unpaced)();
  void (*set_max_fps)(double fps);
  double (*effective_fps)();
  void (*note_cap)(double fps);
  hid::Jc2MouseMode (*jc2_mode)();
  bool (*jc2_active)();
  bool (*jc2_wants_pointer)();
  void (*jc2_request)(bool wanted);
  void (*jc2_pointer_space)(int width, int height);
};

namespace detail {
// The tween-step hook itself, for its benchmark.
int hook_tween_step(Ctx* ctx, uint64_t site, void* user);
void set_play_env(const PlayEnv* env);
const PlayEnv& play_env();
struct PlayCounters {
  uint64_t short_frames, sync, fixed_step, cam, cam_moves, cam_field, follow_forced, cam_dropped, mm_dropped;
  uint64_t holds;
  bool held, fast_frames, allowed;
  int mode;
  float last_multiplier;
};
PlayCounters play_counters();
}  // namespace detail

}  // namespace zolt::games::brv
