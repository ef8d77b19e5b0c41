// The picture, HDR, upscaling and latency settings in force, the per-frame
// values the render thread reads without a lock, and the process-wide HDR
// state with its level arithmetic.
#pragma once

#include <cstdint>
#include <string>

#include "gfx/extras_settings.h"

namespace zolt::gfx {

// ---- Settings ----

// Every key of [hdr], [upscale], [latency] and [picture]; changes nothing.
Settings settings_from_config();
// The record in force; the first call loads it from the configuration.
Settings settings();
// Makes `s` the record in force (modes that do not run here become off)
// and publishes its per-frame values.
void set_settings(const Settings& s);

// `name` must already be lower case; false (and `out` untouched) for a
// name without a preset.
bool picture_preset(const std::string& name, PictureSettings* out);
PictureSettings picture_clamped(PictureSettings p);

struct PictureLive {
  float contrast = 1;
  float saturation = 1;
  float black = 0;
  float gamma = 1;
  bool active = false;
};
// Clamps and publishes the live picture; the stored record stays as it is.
void set_picture_live(const PictureSettings& p);
// Neutral values while no adjustment is active.
PictureLive picture_live();

UpscaleMode upscale_mode();
float upscale_sharpness();
// Percent of the output per axis that the scene is rendered at.
int upscale_scene_scale();
bool upscale_temporal();
// Runs `mode` in place of the configured one until the next set_settings.
void upscale_fallback(UpscaleMode mode);
bool upscale_fell_back();

// The part of the render target the game's scene covers, per axis; values
// outside (0, 1) mean all of it.
void scene_fraction_set(float x, float y);
void scene_fraction(float* x, float* y);

const char* output_kind_name(OutputKind kind);

// ---- HDR state ----

struct HdrState {
  uint8_t active = 0;
  uint8_t kind = 0;  // OutputKind
  float paper_white_nits = 203;
  float peak_nits = 1000;
  float peak_ratio = 1.0f;
  uint8_t display_hdr = 0;
  float display_peak_nits = 0;
  float display_sdr_white_nits = 80;
  float layer_standard_nits = 0;  // 0: never set
  float layer_extended_nits = 0;
  int32_t window_colour_space = -1;  // -1: never given
  float content_max_cll = 0;
  float content_max_fall = 0;
  float window_display_max_nits = 0;
  uint32_t generation = 0;
};

// A consistent copy, without a lock; any thread.
HdrState hdr_state();
// Replaces the whole record (the renderer's output decision).
void hdr_set_state(const HdrState& s);

// Paper white and peak for these settings and what the display reports;
// either out-pointer may be null.
void hdr_resolve_levels(const HdrSettings& s, bool display_known, float display_peak, float display_sdr_white,
                        float* paper, float* peak);
float peak_ratio(float peak, float paper, float boost);
// Recomputes the levels from the settings in force; nothing while the HDR
// path is off.
void hdr_refresh_levels();

// The game's display-layer luminance (`layer` is not used).
void hdr_note_layer_luminance(bool extended, uint32_t layer, uint32_t nits);
// The game's NVN window HDR metadata; a negative colour space keeps the
// stored one. Display metadata: its f32 at byte 32 is the maximum display
// luminance; content metadata: two f32, max CLL and max FALL. Either may
// be null.
void hdr_note_window_hdr(int32_t colour_space, const void* display_metadata, const void* content_metadata);

// The VkFormat an 8-bit sRGB scene target is made in instead so values
// above 1.0 survive to the tone map (half float), or 0 to keep `format`.
uint32_t hdr_promote_target(uint32_t format, int32_t guest_flags, bool not_3d, uint32_t levels, uint32_t layers,
                            uint32_t samples, bool eligible);

}  // namespace zolt::gfx
