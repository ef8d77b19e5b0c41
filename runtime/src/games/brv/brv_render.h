// Render size, aspect and field of view: the game renders its scene into
// 1920 by 1080 targets and draws a 16:9 picture. This patch hands the
// game's size functions play mode's render size, fixes the viewports and
// scissors computed for 1920 by 1080, widens or heightens the scene camera
// for other window shapes, keeps the UI 16:9 and narrows text on wide ones.
#pragma once

#include <cstdint>

#include "core/ctx.h"
#include "core/game.h"
#include "play/game_tables.h"

namespace zolt::play {
struct DisplaySettings;
}

namespace zolt::games::brv {

// Sites, as offsets from the main module's base.
inline constexpr uint64_t kSiteFullW = 0x1129980;
inline constexpr uint64_t kSiteLevelW = 0x1129990;
inline constexpr uint64_t kSiteFullH = 0x11299C0;
inline constexpr uint64_t kSiteLevelH = 0x11299D0;
inline constexpr uint64_t kSiteCopyParams = 0x22D1E0;
inline constexpr uint64_t kSiteSetViewport = 0x17B50AC;
inline constexpr uint64_t kSiteSetViewports = 0x17B5254;
inline constexpr uint64_t kSiteRecordViewports = 0x17C0420;
inline constexpr uint64_t kSiteReplayViewports = 0x17B6C98;
inline constexpr uint64_t kSiteCreateTarget = 0x1796810;
inline constexpr uint64_t kSiteCamSubmit = 0x8CC124;
inline constexpr uint64_t kSiteProjBuild = 0x1F12130;
inline constexpr uint64_t kSiteUiCamera = 0x1FBAB98;
inline constexpr uint64_t kSiteTextSpacing = 0x1F779D0;
inline constexpr uint64_t kSiteTextWriterStyle = 0x1F877B0;

// Game records, as offsets from the main module's base.
inline constexpr uint64_t kViewCountObjectSlot = 0x3561880;
inline constexpr uint64_t kDialogueManagerSlot = 0x3D0A6B0;

// Scene camera fields.
inline constexpr uint64_t kCamView = 0x80;
inline constexpr uint64_t kCamProjection = 0xC0;
inline constexpr uint64_t kCamViewProjection = 0x100;
inline constexpr uint64_t kCamFov = 0x148;
inline constexpr uint64_t kCamAspect = 0x14C;
inline constexpr uint64_t kCamFlags = 0x158;
inline constexpr uint64_t kCamBytes = 360;
inline constexpr uint64_t kTextWriterSpacing = 0x38EC;

struct TargetSite {
  uint32_t caller;  // return address of the creation call, from the base
  uint16_t width;
  uint16_t height;
  uint8_t kind;  // 0 screen-sized, 1 fractional, 2 capture, 3 dialogue text
  const char* name;
};
inline constexpr TargetSite kTargetSites[] = {
    {0x10F4408, 1920, 1080, 0, "local-light buffer"},   {0x10F4440, 1920, 1080, 0, "local-light buffer twin"},
    {0x10F4518, 1920, 1080, 0, "frame copy, view 1"},   {0x10F4554, 1920, 1080, 0, "frame copy, view 2"},
    {0x110D330, 1920, 1080, 0, "frame snapshot"},       {0x10F4204, 960, 540, 1, "half-size scene colour"},
    {0x10F4228, 960, 540, 1, "half-size scene depth"},  {0x10F4320, 480, 270, 1, "quarter-size lighting input"},
    {0x10F4358, 480, 270, 1, "quarter-size depth"},     {0x10FD930, 1920, 1080, 2, "photo capture"},
    {0x10FD988, 1920, 1080, 2, "photo capture"},        {0x10FE210, 1920, 1080, 2, "capture scratch"},
    {0x1FB35F8, 1400, 1024, 3, "dialogue text target"},
};

// How installation treats a window.
enum class RenderPath : uint8_t { sixteen_nine = 0, letterboxed = 1, other_aspect = 2 };

struct RenderChoice {
  RenderPath path = RenderPath::sixteen_nine;
  int32_t width = 1920;  // the game's screen-sized targets, before the heap plan
  int32_t height = 1080;
  double aspect = 16.0 / 9.0;
  bool bars = false;  // a taller window kept 16:9
  bool fixed = false;
  float output_scale = 0;  // 0: not set (the 16:9 path with the size hooks)
};
// The size, path and output scale for these settings and window.
RenderChoice choose_render(const play::DisplaySettings& display, int window_width, int window_height, bool handheld,
                           bool taller_fov, bool render_override);

void play_install_render(uint64_t base, const play::DisplaySettings& display, int window_width, int window_height);
game::DisplayLive play_display_live();
uint32_t play_display_calls();
// New play settings: the frame copy follows the dynamic-resolution flag.
void render_settings_changed(const play::DisplaySettings& display);
// Play mode stopped: the render hooks went with the play hook list, so the
// next start places them again.
void render_removed();

// Asks the heap plan for the size (writing back a smaller one when the
// pools cannot hold it) and installs the plan.
void game_target_memory(uint64_t base, int* width, int* height);
void install_render_size_hooks(uint64_t base);

// "0", "no", "off", "false": 0; "all": 2; anything else 1.
uint8_t target_fix_mode(const char* text);

namespace detail {
struct RenderStats {
  uint64_t size_calls, copies, rect_fixes, stretches, cam_fixes, aspect_puts, fov_puts, ui_fixes, text_fixes;
  float fraction_x, fraction_y;
  uint64_t ui_block;
  uint8_t target_mode;
  bool installed;
};
RenderStats render_stats();
// The text-by-id style benchmark needs a hook that reaches guest memory.
int hook_create_target(Ctx* ctx, uint64_t site, void* user);
}  // namespace detail

}  // namespace zolt::games::brv
