// The picture, HDR, upscaling and latency settings record. Play mode embeds
// its upscale and picture groups in its own settings, so the record stands
// apart from the state that publishes it.
#pragma once

#include <cstdint>
#include <string>

#include "win/platform.h"

namespace zolt::gfx {

enum class UpscaleMode : uint8_t {
  off = 0,
  fsr1 = 1,
  fsr3 = 2,
  dlss = 3,
  xess = 4,
  nis = 5,
  dlaa = 6,
  nearest = 7,
  metalfx = 8,
  metalfx_aa = 9,
};

enum class OutputKind : uint8_t { sdr8 = 0, hdr10 = 1, scrgb = 2 };

struct HdrSettings {
  uint8_t mode = 1;    // 0 off, 1 auto, 2 on, 3 native
  uint8_t format = 0;  // 0 auto, 1 hdr10, 2 scrgb
  double peak_nits = 0;         // 0: from the display
  double paper_white_nits = 0;  // 0: from the display
  double highlight_boost = 1.0;
};

// MetalFX where Metal is; FSR 1 elsewhere, where MetalFX would only report
// itself off.
inline constexpr uint8_t kDefaultUpscaleMode =
    static_cast<uint8_t>(zwin::kHostHasMetal ? UpscaleMode::metalfx : UpscaleMode::fsr1);

struct UpscaleSettings {
  uint8_t mode = kDefaultUpscaleMode;  // UpscaleMode
  uint8_t quality = 1;  // native, quality, balanced, performance, ultra_performance, custom
  double sharpness = 0.8;
  int32_t scene_scale = 100;
  std::string fsr_dll;
  std::string dlss_dll;
  std::string xess_dll;
  bool frame_generation = false;
};

struct PictureSettings {
  double contrast = 1.0;
  double saturation = 1.0;
  double black = 0.0;
  double gamma = 1.0;
};

struct Settings : HdrSettings {
  UpscaleSettings upscale;
  uint8_t latency_mode = 0;  // 0 off, 1 auto, 2 on, 3 boost
  int32_t frames_ahead = 1;  // -1..3
  bool log_timings = false;
  PictureSettings picture;
};

}  // namespace zolt::gfx
