// The settings audio/ reads (host audio sinks), each declared once.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [audio]
inline constexpr TextKey kAudioDevice{"audio", "device", "default"};
inline constexpr RealKey kAudioPacedPpm{"audio", "paced_ppm", 0.0};
inline constexpr TextKey kAudioSink{"audio", "sink", "auto"};
inline constexpr RealKey kAudioStatsInterval{"audio", "stats_interval", 10.0};
inline constexpr RealKey kAudioVolume{"audio", "volume", 1.0};
inline constexpr TextKey kAudioWavDump{"audio", "wav_dump", ""};

}  // namespace zolt::keys
