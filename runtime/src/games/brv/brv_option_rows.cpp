// The 55 PC rows: what each shows and which play setting it edits. A row
// value is a small integer; getters turn settings into it, setters write it
// back (halves round away from zero, scaled values by fused multiply-add).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/hostdetect.h"
#include "games/brv/brv_options.h"
#include "games/brv/brv_options_state.h"
#include "games/brv/brv_quality.h"
#include "gfx/extras_state.h"
#include "play/play.h"
#include "play/settings.h"
#include "play/sizing.h"
#include "play/vocab.h"

namespace zolt::games::brv {
namespace {

using play::Settings;
using Get = int (*)(const Settings&);
using Set = void (*)(Settings&, int);

// std::lround rounds to the nearest whole number whatever the current rounding mode. The cast
// alone would truncate: a stored 0.29 times 100 is 28.999999999999996, which would read back as 28
// and move the slider by itself.
int round_half_away(double v) { return static_cast<int>(std::lround(v)); }

// The row's value is the index into names, so min stays 0 and max is the last index. A name_count
// above zero is what makes row_largest, write_one and the hooks treat the row as a list. The name
// pointers are stored as they are, so they must outlive the row, as string literals do.
OptionRow list(const char* label, const char* description, std::initializer_list<const char*> names, Get get, Set set,
               uint8_t restart = 0, uint8_t live = 0) {
  OptionRow r{};
  r.label = label;
  r.description = description;
  int i = 0;
  for (const char* n : names) r.names[i++] = n;
  r.name_count = static_cast<uint8_t>(i);
  r.max = static_cast<uint8_t>(i - 1);
  r.get = get;
  r.set = set;
  r.restart = restart;
  r.live = live;
  return r;
}

// Text is value * scale + offset, printed through format. name_count stays 0, which marks the row
// as a slider even when named() or system_text() later replaces its number with words.
OptionRow slider(const char* label, const char* description, uint8_t min, uint8_t max, const char* format, double scale,
                 double offset, Get get, Set set, uint8_t restart = 0, uint8_t live = 0) {
  OptionRow r{};
  r.label = label;
  r.description = description;
  r.min = min;
  r.max = max;
  r.format = format;
  r.scale = scale;
  r.offset = offset;
  r.get = get;
  r.set = set;
  r.restart = restart;
  r.live = live;
  return r;
}

// row_text looks the table up with value - min, so the first name belongs to the row's smallest
// value, not to value 0.
OptionRow named(OptionRow r, const char* const* table, uint8_t count) {
  r.name_table = table;
  r.table_count = count;
  return r;
}
// Reached in row_text only when the row has neither a text function nor a name table, since both
// are tried first.
OptionRow at_min(OptionRow r, const char* text) {
  r.text_at_min = text;
  return r;
}
// The text function overrides every other way to show the value, and max_fn overrides the fixed
// max. Output Device passes a max of 1 to slider(), but row_largest asks device_max instead.
OptionRow system_text(OptionRow r, const char* (*text)(int, char*, size_t), int (*max_fn)()) {
  r.text = text;
  r.max_fn = max_fn;
  return r;
}

// The field is pasted in as a member path, so nested ones such as display.vsync work. The lambdas
// capture nothing and therefore convert to the plain Get and Set pointers. Extra arguments are
// passed on as restart and live.
#define BOOL_ROW(label, description, field, ...)                                              \
  list(                                                                                       \
      label, description, {"Off", "On"}, [](const Settings& s) { return (s.field) ? 1 : 0; }, \
      [](Settings& s, int v) { s.field = v != 0; } __VA_OPT__(, ) __VA_ARGS__)
// The setter casts back to the field's own type, so the row's range has to fit that type.
#define INT_ROW(field) \
  [](const Settings& s) { return int(s.field); }, [](Settings& s, int v) { s.field = decltype(s.field)(v); }
// For fields stored as fractions: 0.15 shows as 15, and 15 is written back as 0.15.
#define PERCENT_ROW(field) \
  [](const Settings& s) { return round_half_away(s.field * 100); }, [](Settings& s, int v) { s.field = v / 100.0; }
#define SCALED_ROW(field, scale, offset)                                             \
  [](const Settings& s) { return round_half_away((s.field - (offset)) / (scale)); }, \
      [](Settings& s, int v) { s.field = std::fma(double(v), scale, offset); }

// ---- Tables the rows choose from ----

const char* const kWindowKeys[] = {"windowed", "borderless", "exclusive"};
// Index i names kWidths[i] by kHeights[i]. Custom, index 5, has no entry there, so the size
// functions handle it apart; a new size has to go into all three tables, and the 4 and 5 in those
// functions have to follow.
const char* const kSizeNames[] = {"1280 x 720", "1600 x 900", "1920 x 1080", "2560 x 1440", "3840 x 2160", "Custom"};
constexpr int32_t kWidths[] = {1280, 1600, 1920, 2560, 3840};
constexpr int32_t kHeights[] = {720, 900, 1080, 1440, 2160};
// Parallel to kFpsValues, with one name more: Custom is index 11 and has no value of its own.
const char* const kFpsNames[] = {"Match Display", "30",  "40",  "45",  "60",        "90",
                                 "120",           "144", "165", "240", "Unlimited", "Custom"};
// -1 stands for Match Display and 0 for Unlimited; the rest are frames per second.
constexpr int32_t kFpsValues[] = {-1, 30, 40, 45, 60, 90, 120, 144, 165, 240, 0};
const char* const kUpscalerNames[] = {"Off", "MetalFX", "MetalFX (Anti-Aliasing Only)", "FSR 1", "Nearest"};
// Same order as kUpscalerNames. get_upscaler holds the reverse mapping as a switch, so a change
// here needs the same change there.
constexpr gfx::UpscaleMode kUpscalers[] = {gfx::UpscaleMode::off, gfx::UpscaleMode::metalfx,
                                              gfx::UpscaleMode::metalfx_aa, gfx::UpscaleMode::fsr1,
                                              gfx::UpscaleMode::nearest};
const char* const kAheadNames[] = {"No Limit", "0", "1", "2", "3"};
const char* const kAnisoNames[] = {"Game Default", "2x", "4x", "8x", "16x"};
constexpr int32_t kAniso[] = {0, 2, 4, 8, 16};
// The strings kept in the settings, in the order of the row's names. key_index reads exactly three
// entries, so this table and kWindowKeys must keep that length.
const char* const kAstcKeys[] = {"fast", "high", "uncompressed"};
const char* const kPromptNames[] = {"Switch",     "Xbox",     "PlayStation", "Steam Controller",
                                    "Steam Deck", "Keyboard", "Automatic"};
// 0.022 degrees in radians: one tenth of a sensitivity step per count.
constexpr double kSensitivityUnit = 0.00038397243543875244;

// Returns the first match, or the fallback. The fallback decides how an unlisted value is shown:
// Custom for the frame rate, Game Default for texture filtering.
template <size_t N>
int index_of(const int32_t (&table)[N], int32_t value, int fallback) {
  for (size_t i = 0; i < N; ++i)
    if (table[i] == value) return static_cast<int>(i);
  return fallback;
}

// ---- Getters and setters that are more than a field ----

int get_device(const Settings& s) {
  const std::vector<std::string>& devices = options_state().devices;
  // Same limit as device_max: the row's largest value has to fit the one byte the game's record
  // has for it.
  const size_t n = std::min<size_t>(devices.size(), 250);
  for (size_t i = 0; i < n; ++i)
    if (devices[i] == s.audio_device) return static_cast<int>(i + 1);
  // A saved device that is not in the list shows as System Default. Its name still stays in the
  // settings, because build_settings calls a setter only for a row whose value changed.
  return 0;
}
void set_device(Settings& s, int v) {
  const std::vector<std::string>& devices = options_state().devices;
  // Row value 1 is devices[0]. The upper check matters for an empty list too, since device_max
  // still offers value 1 then; that choice stores "default".
  s.audio_device = (v >= 1 && size_t(v) <= devices.size()) ? devices[size_t(v) - 1] : "default";
}

int get_window_size(const Settings& s) {
  // Width and height must both match: 1920 x 1080 gives 2, while 1920 x 1200 falls through to 5,
  // Custom.
  for (int i = 0; i < 5; ++i)
    if (s.display.width == kWidths[i] && s.display.height == kHeights[i]) return i;
  return 5;
}
void set_window_size(Settings& s, int v) {
  if (v < 0 || v > 4) return;  // Custom keeps the size
  s.display.width = kWidths[v];
  s.display.height = kHeights[v];
}

int get_fps(const Settings& s) {
  const int32_t f = s.display.fps_limit;
  // A limit of 60 gives row value 4; an unlisted one such as 48 gives 11, Custom.
  return index_of(kFpsValues, f, 11);
}
void set_fps(Settings& s, int v) {
  if (v < 0 || v > 10) return;  // Custom keeps the rate
  s.display.fps_limit = kFpsValues[v];
  // Reached after a listed rate was stored. Choosing Custom returns earlier, so it neither changes
  // the rate nor reports an edit to the preset code.
  play::quality_preset_edited(s.display, 3);
}

int get_render_scale(const Settings& s) {
  const int32_t scale = s.display.render_scale;
  // The setting is a percentage, with zero or less meaning Auto. Row value 1 is 25% and 76 is
  // 400%; 100% gives (100 - 20) / 5 = 16, and percentages between two steps round down, so 103%
  // also shows as 16.
  if (scale <= 0) return 0;
  // Without this, 1 to 24 percent would divide down to 0 and be shown as Auto.
  if (scale < 25) return 1;
  return std::min((scale - 20) / 5, 76);
}
void set_render_scale(Settings& s, int v) {
  // The inverse of the getter: 16 stores 5 * 16 + 20 = 100. Zero is stored as 0 and not as 20,
  // which the getter would read as value 1.
  s.display.render_scale = v <= 0 ? 0 : 5 * v + 20;
  play::quality_preset_edited(s.display, 2);
}

int get_upscaler(const Settings& s) {
  switch (static_cast<gfx::UpscaleMode>(s.upscale.mode)) {
    case gfx::UpscaleMode::fsr1:
      return 3;
    case gfx::UpscaleMode::nearest:
      return 4;
    case gfx::UpscaleMode::metalfx:
      return 1;
    case gfx::UpscaleMode::metalfx_aa:
      return 2;
    // Covers off as well as a stored number that matches no known mode.
    default:
      return 0;
  }
}
void set_upscaler(Settings& s, int v) {
  if (v >= 0 && v <= 4) s.upscale.mode = static_cast<uint8_t>(kUpscalers[v]);
}

int get_preset(const Settings& s) {
  int count = 0;
  const play::QualityPreset* presets = play::quality_presets(&count);
  for (int i = 0; i < count; ++i)
    if (s.display.quality_preset == presets[i].id) return i;
  // An id that matches no preset shows as the last entry, which set_preset in turn refuses to
  // apply.
  return count - 1;
}
void set_preset(Settings& s, int v) {
  int count = 0;
  const play::QualityPreset* presets = play::quality_presets(&count);
  // The last entry is left out: it stands for settings that match no other preset, so there is
  // nothing to copy. With 8 presets, values 0 to 6 act and 7 does nothing.
  if (v >= 0 && v < count - 1) quality_preset(presets[v].id, s.display);
}

int get_aniso(const Settings& s) {
  // An unlisted level such as 3 reads as 0, Game Default, because this row has no Custom entry.
  const int i = index_of(kAniso, s.display.anisotropy, 0);
  return i;
}
void set_aniso(Settings& s, int v) {
  if (v < 0 || v > 4) return;
  s.display.anisotropy = kAniso[v];
  play::quality_preset_edited(s.display, 1);
}

void set_lod_bias(Settings& s, int v) {
  // Steps of 0.05 from -2 to +2 over the values 0 to 80; value 20 gives -1. The row's getter
  // undoes it with (bias + 2) / 0.05.
  s.display.lod_bias = std::fma(double(v), 0.05, -2.0);
  play::quality_preset_edited(s.display, 0);
}

int get_colour_preset(const Settings& s) {
  const gfx::PictureSettings& p = s.picture;
  // The vivid numbers are fetched and not repeated here, so they cannot drift from what
  // set_colour_preset applies. The comparison is exact on all four fields, and one that is
  // slightly off makes the row show Custom.
  gfx::PictureSettings vivid;
  gfx::picture_preset("vivid", &vivid);
  if (p.contrast == 1 && p.saturation == 1 && p.black == 0 && p.gamma == 1) return 0;
  if (p.contrast == vivid.contrast && p.saturation == vivid.saturation && p.black == vivid.black &&
      p.gamma == vivid.gamma)
    return 1;
  return 2;
}
void set_colour_preset(Settings& s, int v) {
  // Custom, value 2, leaves the picture as it is. build_settings runs the rows from top to bottom,
  // so a Contrast or Gamma changed in the same pass is written after the preset and wins over it.
  if (v == 0) gfx::picture_preset("neutral", &s.picture);
  if (v == 1) gfx::picture_preset("vivid", &s.picture);
}

int levels_get(double nits, double offset, double step, int largest) {
  // Zero or less means Auto. Any positive brightness is held at 1 or above so that it cannot be
  // mistaken for Auto: with offset 150 and step 50, 1000 nits gives 17, and 100 nits computes -1
  // but shows as 1.
  if (nits <= 0) return 0;
  return std::clamp(round_half_away((nits - offset) / step), 1, largest);
}

int get_snap(const Settings& s) {
  if (s.display.fps_snap == "true") return 1;
  // "auto" shows what it amounts to on this machine. The row's setter writes "true" or "false", so
  // once the row has been changed the setting no longer follows the host.
  if (s.display.fps_snap == "auto") return host_is_steam_deck() ? 1 : 0;
  return 0;
}

// ---- The tabs ----

const OptionRow kSound[] = {
    slider("Master Volume", "The volume of everything in the game, on top of the sliders above.", 0, 100, "%.0f%%", 1,
           0, PERCENT_ROW(volume)),
    BOOL_ROW("Mute in Background", "Silence the game while its window is not in focus.", mute_unfocused),
    system_text(slider("Output Device", "The sound device the game plays through.", 0, 1, nullptr, 1, 0, get_device,
                       set_device, 1),
                device_text, device_max),
};

// The position of a row is its index in the values and committed arrays. Window Mode clamps its
// index before reading kWindowKeys, and Render Scale passes 5 and 20 to the slider to match the
// arithmetic in its getter.
const OptionRow kDisplay[] = {
    list(
        "Window Mode", "Windowed, borderless fullscreen or exclusive fullscreen.",
        {"Windowed", "Borderless", "Fullscreen"},
        [](const Settings& s) { return key_index(kWindowKeys, s.display.window_mode); },
        [](Settings& s, int v) { s.display.window_mode = kWindowKeys[std::clamp(v, 0, 2)]; }),
    system_text(slider("Monitor", "The display the window moves to. Fullscreen modes use this display.", 0, 1, nullptr,
                       1, 0, INT_ROW(display.monitor)),
                monitor_text, monitor_max),
    named(slider("Window Size", "The size of the window in windowed mode.", 0, 5, nullptr, 1, 0, get_window_size,
                 set_window_size),
          kSizeNames, 6),
    BOOL_ROW("Keep 16:9 Picture", "Letterbox the picture instead of stretching it to the window.", display.keep_aspect),
    BOOL_ROW("VSync", "Wait for the display between frames: no tearing, a little more delay.", display.vsync),
    named(slider("Frame Rate Limit", "The highest frame rate. Match Display follows the refresh rate.", 0, 11, nullptr,
                 1, 0, get_fps, set_fps),
          kFpsNames, 12),
    list("Even Frame Pacing", "With VSync, run at an even divisor of the refresh rate (Steam Deck: 30 instead of 40).",
         {"Off", "On"}, get_snap, [](Settings& s, int v) { s.display.fps_snap = v != 0 ? "true" : "false"; }),
    at_min(slider("Render Scale", "The game's resolution; 100% is 1920 x 1080. Auto follows the window.", 0, 76,
                  "%.0f%%", 5, 20, get_render_scale, set_render_scale, 1),
           "Auto"),
};

// Frames Ahead is stored one lower than its row value, so No Limit, value 0, is stored as -1 and
// value 3 means 2 frames.
const OptionRow kPerformance[] = {
    named(slider("Upscaler", "How the picture is enlarged from a lower resolution.", 0, 4, nullptr, 1, 0, get_upscaler,
                 set_upscaler),
          kUpscalerNames, 5),
    slider("Sharpness", "How much FSR 1 sharpens the picture.", 0, 20, "%.2f", 0.05, 0,
           SCALED_ROW(upscale.sharpness, 0.05, 0.0)),
    slider("Scene Resolution", "Renders the 3D scene smaller and keeps the menus sharp. 100% turns it off.", 25, 100,
           "%.0f%%", 1, 0, INT_ROW(upscale.scene_scale)),
    list("Low Latency", "Reduces input delay on GPUs that support it.", {"Off", "Auto", "On", "Boost"},
         INT_ROW(latency_mode), 1),
    named(slider(
              "Frames Ahead", "How many frames may wait for the screen. Fewer is more responsive.", 0, 4, nullptr, 1, 0,
              [](const Settings& s) { return int(s.frames_ahead) + 1; },
              [](Settings& s, int v) { s.frames_ahead = v - 1; }, 1),
          kAheadNames, 5),
    BOOL_ROW("Frame Rate Counter", "Show the frame rate on screen.", fps.show),
    list("Counter Corner", "Where the frame rate counter sits.",
         {"Top Left", "Top Right", "Bottom Left", "Bottom Right"}, INT_ROW(fps.corner)),
    list("Counter Detail", "What the frame rate counter shows.", {"FPS", "FPS and Time", "Full"}, INT_ROW(fps.detail)),
};

// Quality Preset has to stay above the rows it affects. build_settings goes top down, so a Texture
// Filtering changed together with the preset is written after it and is not overwritten.
const OptionRow kGraphics[] = {
    system_text(
        slider("Quality Preset", "Sets the texture options together.", 0, 7, nullptr, 1, 0, get_preset, set_preset),
        preset_text, preset_max),
    BOOL_ROW("Dynamic Resolution", "Let the game lower its resolution when the GPU falls behind.",
             display.dynamic_resolution),
    named(slider("Texture Filtering", "Sharper textures at an angle.", 0, 4, nullptr, 1, 0, get_aniso, set_aniso),
          kAnisoNames, 5),
    slider(
        "Texture Sharpness", "Texture level of detail. Negative is sharper.", 0, 80, "%+.2f", 0.05, -2,
        [](const Settings& s) { return round_half_away((s.display.lod_bias + 2) / 0.05); }, set_lod_bias),
    list(
        "Texture Compression", "Fast loads quickest; Uncompressed uses a lot of video memory.",
        {"Fast", "High", "Uncompressed"},
        [](const Settings& s) { return key_index(kAstcKeys, s.display.astc_quality); },
        [](Settings& s, int v) { s.display.astc_quality = kAstcKeys[std::clamp(v, 0, 2)]; }, 1),
    BOOL_ROW("Faster GPU Memory", "Uses more video memory for smoother drawing.", display.fast_gpu_memory, 1),
    BOOL_ROW("Fewer GPU Waits", "Skips pipeline waits that are not needed.", display.fewer_gpu_waits, 1),
    BOOL_ROW("Prepare Shaders", "Builds known shaders early to reduce stutter.", display.shader_prewarm, 1),
};

// The five rows from Color Preset down are marked live: hook_store previews them while they move.
// That preview passes on just the picture settings, so the live mark would show nothing on a row
// that edits another part.
const OptionRow kPicture[] = {
    list("HDR", "High dynamic range output on a display that supports it.", {"Off", "Auto", "On", "Native"},
         INT_ROW(hdr_mode), 1),
    list("HDR Format", "The HDR signal sent to the display.", {"Auto", "HDR10", "scRGB"}, INT_ROW(hdr_format), 1),
    at_min(slider(
               "Peak Brightness", "The brightest the display can go in HDR.", 0, 197, "%.0f nits", 50, 150,
               [](const Settings& s) { return levels_get(s.peak_nits, 150, 50, 197); },
               [](Settings& s, int v) { s.peak_nits = v <= 0 ? 0 : std::fma(double(v), 50.0, 150.0); }),
           "Auto"),
    at_min(slider(
               "Paper White", "The brightness of white in HDR.", 0, 43, "%.0f nits", 10, 70,
               [](const Settings& s) { return levels_get(s.paper_white_nits, 70, 10, 43); },
               [](Settings& s, int v) { s.paper_white_nits = v <= 0 ? 0 : std::fma(double(v), 10.0, 70.0); }),
           "Auto"),
    slider("Highlight Boost", "How far highlights reach toward peak brightness.", 0, 40, "%.2f", 0.05, 0,
           SCALED_ROW(highlight_boost, 0.05, 0.0)),
    list("Color Preset", "Neutral is the game's own picture.", {"Neutral", "Vivid", "Custom"}, get_colour_preset,
         set_colour_preset, 0, 1),
    slider("Contrast", "Spreads the tones away from mid grey. 1.00 is the game's own.", 0, 100, "%.2f", 0.01, 0.5,
           SCALED_ROW(picture.contrast, 0.01, 0.5), 0, 1),
    slider("Saturation", "Color intensity. 1.00 is the game's own.", 0, 100, "%.2f", 0.02, 0,
           SCALED_ROW(picture.saturation, 0.02, 0.0), 0, 1),
    slider("Black Level", "Below 0 deepens the blacks, above 0 lifts them.", 0, 150, "%+.3f", 0.005, -0.5,
           SCALED_ROW(picture.black, 0.005, -0.5), 0, 1),
    slider("Gamma", "Mid-tone brightness. 1.00 is the game's own.", 0, 150, "%.2f", 0.01, 0.5,
           SCALED_ROW(picture.gamma, 0.01, 0.5), 0, 1),
};

// Both sensitivities start at 1, so the mouse cannot be set to zero speed; value 10 shows 1.0 and
// stores one kSensitivityUnit. Mouse Mode Key must stay at index 6, which kMouseModeRow in
// brv_options.cpp repeats. Its getter always gives 100, the middle of 0 to 200, so there is room
// to step either way, and its empty setter leaves the binding to options_frame.
const OptionRow kMouse[] = {
    slider(
        "Horizontal Sensitivity", "How fast the mouse turns the camera sideways.", 1, 200, "%.1f", 0.1, 0,
        [](const Settings& s) { return round_half_away(s.yaw / kSensitivityUnit * 10); },
        [](Settings& s, int v) { s.yaw = v / 10.0 * kSensitivityUnit; }),
    slider(
        "Vertical Sensitivity", "How fast the mouse tilts the camera.", 1, 200, "%.1f", 0.1, 0,
        [](const Settings& s) { return round_half_away(s.pitch / kSensitivityUnit * 10); },
        [](Settings& s, int v) { s.pitch = v / 10.0 * kSensitivityUnit; }),
    BOOL_ROW("Invert Vertical", "Moving the mouse up looks down.", invert_y),
    BOOL_ROW("Invert Horizontal", "Moving the mouse left looks right.", invert_x),
    BOOL_ROW("Mouse Pointer in Menus", "Use the mouse as a pointer: hover, click, right click, wheel.", menu_cursor),
    named(slider("Button Icons", "The button icons in prompts. Automatic follows the last device used.", 0, 6, nullptr,
                 1, 0, INT_ROW(prompt_style)),
          kPromptNames, 7),
    system_text(slider(
                    "Mouse Mode Key",
                    "Turns the Joy-Con 2 mouse mode on and off (point and click to place and break). To change it, "
                    "press left or right on this row (or click it), then press the new key or mouse button. Esc "
                    "cancels.",
                    0, 200, nullptr, 1, 0, [](const Settings&) { return 100; }, [](Settings&, int) {}),
                mouse_mode_text, mouse_mode_max),
};

// Stick ranges start at 50 and the trigger threshold at 5, which keeps zero out of those settings.
// Look Sensitivity reaches 1.00x at value 15 and Motion Strength at value 18, since 18 * 0.05 +
// 0.1 = 1.
const OptionRow kController[] = {
    list(
        "Face Buttons", "Switch keeps the buttons by position, Xbox by their letters.", {"Switch", "Xbox"},
        [](const Settings& s) { return s.pad.label_abxy ? 1 : 0; },
        [](Settings& s, int v) { s.pad.label_abxy = v != 0; }),
    slider("Left Stick Dead Zone", "Ignores small movements of the left stick.", 0, 50, "%.0f%%", 1, 0,
           PERCENT_ROW(pad.deadzone)),
    slider("Right Stick Dead Zone", "Ignores small movements of the right stick.", 0, 50, "%.0f%%", 1, 0,
           PERCENT_ROW(pad.right_deadzone)),
    slider("Left Stick Range", "How much of the stick's travel counts as full. Lower it for a worn stick.", 50, 100,
           "%.0f%%", 1, 0, PERCENT_ROW(pad.stick_max)),
    slider("Right Stick Range", "How much of the stick's travel counts as full. Lower it for a worn stick.", 50, 100,
           "%.0f%%", 1, 0, PERCENT_ROW(pad.right_stick_max)),
    BOOL_ROW("Invert Look", "Stick up looks down. Adds to the game's own invert option.", pad.invert_y),
    slider("Look Sensitivity", "Multiplies the right stick while playing.", 0, 55, "%.2fx", 0.05, 0.25,
           SCALED_ROW(pad.look_sens, 0.05, 0.25)),
    slider("Trigger Threshold", "How far a trigger must be pressed to count.", 5, 100, "%.0f%%", 1, 0,
           PERCENT_ROW(pad.trigger_threshold)),
    BOOL_ROW("Motion Sensor", "Pass the controller's gyro to the game.", pad.gyro),
    slider("Motion Strength", "Scales the gyro.", 0, 78, "%.2fx", 0.05, 0.1, SCALED_ROW(pad.gyro_scale, 0.05, 0.1)),
    slider("Rumble Strength", "Scales the vibration.", 0, 200, "%.0f%%", 1, 0, PERCENT_ROW(pad.rumble_scale)),
};

const char* copy_text(const char* text, char* buffer, size_t size) {
  // Callers get a usable string even without a buffer. Otherwise snprintf cuts a long text to size
  // and terminates it.
  if (!buffer || size == 0) return "";
  std::snprintf(buffer, size, "%s", text);
  return buffer;
}

}  // namespace

// Indexed by the page's own tab number. The first two entries have no rows but keep the numbering
// aligned, and the first three have no title because hook_bar_title answers from tab 3 on. The
// last number is the row count, written by hand: it must equal the array's length, or place_row
// would miss rows or read past the end.
const OptionTab kTabs[kTabCount] = {
    {nullptr, 1, nullptr, 0},
    {nullptr, 2, nullptr, 0},
    {nullptr, 3, kSound, 3},
    {"Display", 4, kDisplay, 8},
    {"Performance", 5, kPerformance, 8},
    {"Graphics", 6, kGraphics, 8},
    {"Picture", 7, kPicture, 10},
    {"Mouse", 8, kMouse, 7},
    {"Controller", 9, kController, 11},
};

// Asked anew on each call, so a max_fn row follows the current number of devices, displays or
// presets.
int row_largest(const OptionRow& row) {
  if (row.name_count > 0) return row.name_count - 1;
  if (row.max_fn) return row.max_fn();
  return row.max;
}

int row_value(const OptionRow& row, const play::Settings& settings) {
  // The inner max keeps the upper bound from falling below the lower one, for which std::clamp is
  // undefined. It matters for preset_max, which gives -1 when there are no presets.
  return std::clamp(row.get(settings), int{row.min}, std::max(int{row.min}, row_largest(row)));
}

// The first source that exists wins: text function, name table, text at the minimum, format, plain
// number. List rows made by list() have none of these, so they end as a plain number here; the
// menu gets their names from hook_value_names.
std::string row_text(const OptionRow& row, int value) {
  char buf[256];
  if (row.text) return row.text(value, buf, sizeof buf);
  if (row.name_table) {
    // The last usable index, counted from min: the row's largest value or the end of the table,
    // whichever comes first. The outer max keeps it from going negative.
    const int last = std::min(row_largest(row), row.min + row.table_count - 1) - row.min;
    return row.name_table[std::clamp(value - row.min, 0, std::max(last, 0))];
  }
  if (row.text_at_min && value == row.min) return row.text_at_min;
  if (!row.format) return std::to_string(value);
  // The same formula as the scaled setters, so the text matches the stored value: Render Scale 16
  // becomes 5 * 16 + 20 and prints "100%".
  std::snprintf(buf, sizeof buf, row.format, std::fma(double(value), row.scale, row.offset));
  return buf;
}

const char* device_text(int value, char* buffer, size_t size) {
  const std::vector<std::string>& devices = options_state().devices;
  if (value >= 1 && size_t(value) <= devices.size()) return copy_text(devices[size_t(value) - 1].c_str(), buffer, size);
  return copy_text("System Default", buffer, size);
}

// At least 1, so the slider keeps a range even when no device is listed, and at most 250 to fit a
// byte.
int device_max() { return std::clamp(static_cast<int>(options_state().devices.size()), 1, 250); }

const char* monitor_text(int value, char* buffer, size_t size) {
  if (value <= 0) return copy_text("Automatic", buffer, size);
  // The size is capped before it is narrowed to int. When the platform has no name for the
  // display, the text falls back to its number, such as "Display 2".
  if (buffer && size > 0 &&
      options_env().display_name(value, buffer, static_cast<int>(std::min<size_t>(size, 1 << 20))))
    return buffer;
  char text[32];
  std::snprintf(text, sizeof text, "Display %d", value);
  return copy_text(text, buffer, size);
}

int monitor_max() { return std::max(options_env().display_count(), 1); }

const char* preset_text(int value, char* buffer, size_t size) {
  int count = 0;
  const play::QualityPreset* presets = play::quality_presets(&count);
  // Without presets the clamp below would get -1 as its upper bound and index outside the table.
  if (count <= 0) return copy_text("", buffer, size);
  return copy_text(presets[std::clamp(value, 0, count - 1)].label, buffer, size);
}

int preset_max() {
  int count = 0;
  play::quality_presets(&count);
  return count - 1;
}

std::string mouse_mode_key_name(const play::Settings& settings) {
  std::string names;
  for (const play::Binding& b : settings.bindings) {
    // Bindings for other contexts are left out, since they do not act while playing. Several keys
    // are joined, as in "A, B". options_frame compares this same text with pending_key, so its
    // form matters beyond display.
    if (b.action != play::Act::mouse_mode || (b.context != play::Ctx::all && b.context != play::Ctx::play)) continue;
    if (!names.empty()) names += ", ";
    names += play::input_name(b.input);
  }
  return names.empty() ? "None" : names;
}

const char* mouse_mode_text(int, char* buffer, size_t size) {
  OptionsState& o = options_state();
  std::string text;
  {
    // The lock covers just the two shared fields and is released before the settings are read. The
    // capture prompt comes first, then a key that was chosen but is not yet in the settings, then
    // the bound keys.
    std::lock_guard<std::mutex> hold(o.lock);
    if (o.capturing)
      text = "Press the new key (Esc: cancel)";
    else
      text = o.pending_key;
  }
  if (text.empty()) text = mouse_mode_key_name(play::current_settings());
  return copy_text(text.c_str(), buffer, size);
}

int mouse_mode_max() { return 200; }

int key_index(const char* const* keys, const std::string& text) {
  // Unknown text gives 0, so an unexpected string in the settings shows as the first choice.
  for (int i = 0; i < 3; ++i)
    if (text == keys[i]) return i;
  return 0;
}

bool build_settings(play::Settings& settings) {
  OptionsState& o = options_state();
  bool any = false;
  // Starts at 2 because the two tabs before it have no rows.
  for (int t = 2; t < kTabCount; ++t) {
    const OptionTab& tab = kTabs[t];
    for (int r = 0; r < tab.count; ++r) {
      // Skipping unchanged rows is essential, not just quicker: after a new Color Preset, the old
      // Contrast value would otherwise be written over it, and Custom or rounded settings would
      // lose their exact value. The result tells hook_commit whether there is anything to apply.
      if (o.values[t][r] == o.committed[t][r]) continue;
      any = true;
      tab.rows[r].set(settings, o.values[t][r]);
    }
  }
  return any;
}

}  // namespace zolt::games::brv
