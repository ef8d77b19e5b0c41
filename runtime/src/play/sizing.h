// The size and aspect the game renders at, the texture-filtering push to
// the GPU back end, and the named picture-quality presets.
#pragma once

#include <cstdint>

#include "play/settings.h"

namespace zolt::play {

// Which display value a player's edit touched.
enum class QualityField : int32_t { lod_bias = 0, anisotropy = 1, render_scale = 2, frame_limit = 3 };

struct QualityPreset {
  const char* id;
  const char* label;
  const char* description;
  // Device presets also set the render scale and the frame limit.
  uint8_t device;
};

// The render size in pixels: even, 320..16384 a side, at most 2^27 pixels.
void internal_size(const DisplaySettings& display, int window_w, int window_h, int* w, int* h);
// The aspect ratio to render for, 1..5.
double display_aspect(const DisplaySettings& display, int window_w, int window_h);
// Anisotropy and LOD bias into the GPU back end's tuning record.
void display_tuning(const DisplaySettings& display);

// The 8 presets; `count` may be null.
const QualityPreset* quality_presets(int* count);
// By id, matched after trimming, lower-casing and reading "-" as "_".
const QualityPreset* find_quality_preset(std::string_view id);
// True when the edit switched the display to "custom".
bool quality_preset_edited(DisplaySettings& display, QualityField field);
inline bool quality_preset_edited(DisplaySettings& display, int field) {
  return quality_preset_edited(display, static_cast<QualityField>(field));
}

}  // namespace zolt::play
