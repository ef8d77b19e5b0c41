/*
 * Turns display settings into numbers the renderer can use: an internal picture size, an aspect
 * ratio and texture filtering values. Out-of-range input is mostly pulled into range rather than
 * refused, so callers get a usable result. The preset half looks names up in one constant table
 * and switches the settings to "custom" once an edit departs from the named preset.
 */
#include "play/sizing.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "gfx/frame_limiter.h"
#include "play/vocab.h"

namespace zolt::play {
namespace {

constexpr double kPixelCap = 134217728.0;  // 2^27

// The last number is `device`; quality_preset_edited reads it to decide whether render scale and
// frame limit belong to the preset.
constexpr QualityPreset kQualityPresets[] = {
    {"switch2", "Switch 2 (console)", "The console's picture.", 0},
    {"high", "High", "A sharper picture than the console's.", 0},
    {"ultra", "Ultra", "The sharpest picture.", 0},
    {"steamdeck", "Steam Deck", "For the Steam Deck's 1280 x 800 screen: a steady frame rate over sharpness.", 1},
    {"legion_go_s", "Legion Go S", "For the Legion Go S's 1920 x 1200 screen: a steady 60 fps.", 1},
    {"laptop", "Laptop", "For laptops with built-in or entry graphics: light on the GPU and the battery.", 1},
    {"desktop", "Desktop PC", "For a desktop with a dedicated graphics card: sharp and as fast as the display.", 1},
    {"custom", "Custom", "Your own values.", 0},
};
constexpr int kPresetCount = static_cast<int>(sizeof(kQualityPresets) / sizeof(kQualityPresets[0]));

// Clamping before the cast keeps the value within integer range. Both final bounds are even, so
// the result stays even: 1281 gives 1280.
int even_clamped(double v) {
  const double rounded = std::round(v);  // halves away from zero
  const auto whole = static_cast<int64_t>(std::clamp(rounded, 0.0, 1e9)) & ~int64_t{1};
  return static_cast<int>(std::clamp<int64_t>(whole, 320, 16384));
}

}  // namespace

// An explicit size counts only when both sides are at least 1; otherwise the window is scaled, and
// a scale below 1 means 100 percent.
void internal_size(const DisplaySettings& display, int window_w, int window_h, int* w, int* h) {
  double width = 0, height = 0;
  if (display.render_width >= 1 && display.render_height >= 1) {
    width = display.render_width;
    height = display.render_height;
  } else {
    const double s = display.render_scale >= 1 ? std::clamp(display.render_scale, 25, 400) / 100.0 : 1.0;
    width = s * std::max(window_w, 1);
    height = s * std::max(window_h, 1);
  }
  // An explicit size goes through the cap and the clamp as well: a typed-in
  // 16000x9000 must not ask the GPU for more than it can hold.
  const double pixels = width * height;
  if (pixels > kPixelCap) {
    // The square root spreads the cut over both sides and so keeps the shape: 16000x9000 shrinks
    // by about 0.965 to 15446x8688.
    const double f = std::sqrt(kPixelCap / pixels);
    width *= f;
    height *= f;
  }
  if (w) *w = even_clamped(width);
  if (h) *h = even_clamped(height);
}

double display_aspect(const DisplaySettings& display, int window_w, int window_h) {
  double a = display.aspect;
  // Written as a negation so that NaN also falls back to the window's shape.
  if (!(a > 0)) {
    if (window_w < 1 || window_h < 1) return 16.0 / 9.0;
    a = static_cast<double>(window_w) / window_h;
  }
  return std::clamp(a, 1.0, 5.0);
}

void display_tuning(const DisplaySettings& display) {
  gfx::Tuning* t = gfx::tuning();
  t->anisotropy.store(display.anisotropy, std::memory_order_relaxed);
  // NaN would pass through std::clamp unchanged, hence the separate test.
  const double bias = std::isnan(display.lod_bias) ? 0.0 : std::clamp(display.lod_bias, -2.0, 2.0);
  t->lod_bias.store(static_cast<float>(bias), std::memory_order_relaxed);
}

const QualityPreset* quality_presets(int* count) {
  if (count) *count = kPresetCount;
  return kQualityPresets;
}

const QualityPreset* find_quality_preset(std::string_view id) {
  std::string name = trim(id);
  // "Legion-Go-S" finds "legion_go_s". The unsigned char cast is needed because tolower is
  // undefined for negative values.
  for (char& c : name) c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const QualityPreset& p : kQualityPresets)
    if (name == p.id) return &p;
  return nullptr;
}

// True only when the preset name changes here. With "high", a new render scale keeps the name;
// with "laptop" it becomes "custom".
bool quality_preset_edited(DisplaySettings& display, QualityField field) {
  if (display.quality_preset == "custom") return false;
  const QualityPreset* p = find_quality_preset(display.quality_preset);
  const bool device_value = field == QualityField::render_scale || field == QualityField::frame_limit;
  if (device_value && (!p || !p->device)) return false;
  display.quality_preset = "custom";
  return true;
}

}  // namespace zolt::play
