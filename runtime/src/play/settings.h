// The one record of every player-facing play-mode choice. controls.ini is
// its text form (one section per group); a default-constructed record holds
// the defaults, with no bindings and all-zero console outputs (the factory
// settings fill those).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/extras_settings.h"
#include "play/vocab.h"

namespace zolt::play {

enum class LockMode : uint8_t { classic = 0, free = 1 };

// One colour option of [tweaks]; what a mode means depends on the option.
struct GlowRgb {
  uint8_t mode = 0;
  uint8_t red = 255;
  uint8_t green = 255;
  uint8_t blue = 255;
};

struct TweakSettings {
  GlowRgb glow_color;  // 1 the colour, else off
  GlowRgb shell_glow;  // 0 auto, 1 off, 2 the colour
  GlowRgb orb_glow;
  GlowRgb arm_glow;
  GlowRgb shell_color{0, 40, 90, 255};  // 1 the colour, else off
  GlowRgb arm_color{0, 40, 90, 255};
};

struct PadSettings {
  PadSettings() { map.fill(-1); }
  // Console button bits per host pad source; -1 keeps the default mapping.
  std::array<int64_t, kPadSrcCount> map;
  bool label_abxy = false;
  double deadzone = 0.1;
  double right_deadzone = 0.1;
  double stick_max = 0.92;
  double right_stick_max = 0.92;
  bool invert_y = false;
  double look_sens = 1.0;
  double trigger_threshold = 0.35;
  bool gyro = true;
  double gyro_scale = 1.0;
  bool rumble = true;
  double rumble_scale = 1.0;
  double alt_orbit = 2.0;
};

struct DisplaySettings {
  std::string window_mode = "windowed";  // windowed, borderless, exclusive
  bool vsync = false;
  int32_t fps_limit = 60;  // 0 none, negative: the display's refresh rate
  std::string fps_snap = "auto";
  int32_t width = 1280;
  int32_t height = 720;
  bool keep_aspect = true;
  bool vram_cap = true;
  int32_t render_scale = 100;  // percent; 0 automatic
  int32_t render_width = 0;
  int32_t render_height = 0;
  double aspect = 0;  // 0: the window's
  double fov_offset = 0;
  bool dynamic_resolution = false;
  int32_t anisotropy = 0;
  double lod_bias = 0;
  bool bloom = true;
  bool chromatic_aberration = true;
  std::string quality_preset = "switch2";
  bool fast_gpu_memory = true;
  bool fewer_gpu_waits = true;
  bool shader_prewarm = true;
  std::string astc_quality = "high";
  int32_t monitor = 0;  // 0: the default display
};

struct FpsSettings {
  bool show = false;
  InputId key{InputId::key, 59};  // F2
  Corner corner = Corner::top_left;
  int32_t detail = 1;  // 0..2
  bool in_screenshots = false;
};

struct FastbootSettings {
  bool skip_intro = false;
  bool skip_boot_logos = false;
  bool fast_menus = false;
  int32_t menu_speed = 2;  // 1..4
  std::string language;    // empty: the game's own choice
};

struct Binding {
  InputId input;
  Ctx context = Ctx::all;
  Act action = Act::none;
  Trig trigger = Trig::press;
  int32_t ms = 0;  // 0 or less: the trigger's default

  friend bool operator==(const Binding&, const Binding&) = default;
};

// Look per mouse count: 0.044 degrees in radians.
inline constexpr double kDefaultMouseYaw = 0.000767945;

struct Settings {
  // [mouse]
  double yaw = kDefaultMouseYaw;
  double pitch = kDefaultMouseYaw;
  double alt_yaw = kDefaultMouseYaw;
  double alt_pitch = kDefaultMouseYaw;
  bool alt_camera = true;
  bool invert_y = false;
  bool invert_x = false;
  bool menu_cursor = true;  // the menu pointer owns the left button in menus
  bool wheel_cycles = true;
  // [aim]
  LockMode lock_mode = LockMode::classic;
  double free_lock_margin = 0.15;
  // [camera]
  bool arm_drives_view = true;
  TweakSettings tweaks;
  PadSettings pad;
  // [timing], milliseconds
  int32_t tap_ms = 200;
  int32_t hold_ms = 250;
  int32_t double_ms = 300;
  int32_t pulse_ms = 80;
  DisplaySettings display;
  // [audio]
  double volume = 1.0;
  bool mute_unfocused = false;
  std::string audio_device = "default";
  // [hdr]: indices into off/auto/on/native and auto/hdr10/scrgb
  uint8_t hdr_mode = 1;
  uint8_t hdr_format = 0;
  double peak_nits = 0;
  double paper_white_nits = 0;
  double highlight_boost = 1.0;
  gfx::UpscaleSettings upscale;
  // [latency]: index into off/auto/on/boost
  uint8_t latency_mode = 0;
  int32_t frames_ahead = 1;
  bool log_timings = false;
  gfx::PictureSettings picture;
  PromptStyle prompt_style = PromptStyle::auto_;
  FpsSettings fps;
  // [quit]
  uint32_t quit_pad = (1u << static_cast<uint32_t>(PadSrc::back)) | (1u << static_cast<uint32_t>(PadSrc::start));
  InputId quit_key;
  // [overlay]
  uint32_t overlay_pad = 0;
  FastbootSettings fastboot;
  // [switch]: the console output of each action, by Act.
  std::array<Output, kActCount> outputs{};
  std::vector<Binding> bindings;
  // [meta]
  int32_t defaults_rev = 0;
  int32_t display_rev = 0;
  // Set by the controls reader; never written to the file.
  bool upgraded = false;
  std::string upgrade_added;
};

// Applies one [tweaks] line when its key is a start-up shortcut. False (with
// the reason in `error`, and nothing changed) for a bad value of a known
// key; true otherwise. `known` says whether the key was one of them.
bool fastboot_apply(std::string_view key, std::string_view value, FastbootSettings* settings, bool* known,
                    std::string* error);
// Appends the five "key = value" lines.
void fastboot_format(const FastbootSettings& settings, std::string* out);

}  // namespace zolt::play
