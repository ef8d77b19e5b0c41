// The one algorithm behind the four data-source commands: walk a voice
// channel's wave buffers, decode one frame's worth of samples, resample it
// into the channel's voice buffer and advance the channel's state.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "services/audren/Dsp/voice_state.h"
#include "services/audren/Dsp/wave_buffer.h"

namespace zolt::audren {

struct DataSourceHelper {
  // Decoding behaviour flags.
  static constexpr uint16_t kResetPlayedCountAtLoop = 1 << 0;
  static constexpr uint16_t kSkipConversion = 1 << 1;
  // 16-bit samples of scratch, history included.
  static constexpr uint32_t kScratchSamples = 16128;

  struct WaveBufferInformation {
    uint32_t source_sample_rate = 0;
    float pitch = 1.0f;
    uint64_t coefficients = 0;  // host address of the ADPCM coefficients
    uint64_t coefficients_size = 0;
    int32_t channel_index = 0;
    int32_t channel_count = 1;
    uint16_t flags = 0;
    SampleRateConversionQuality quality = SampleRateConversionQuality::Default;
    SampleFormat format = SampleFormat::PcmInt16;
  };

  // Writes `sample_count` samples into `output` (with conversion), or the
  // decoded samples alone (without). A frame whose step cannot be met
  // (a negative or NaN ratio, more samples than the scratch holds) writes
  // nothing and leaves the state as it was. Every sample read lies inside
  // its wave buffer's mapped size; past it the data reads as 0.
  static void ProcessWaveBuffers(std::span<float> output, const WaveBufferInformation& info,
                                 std::span<const WaveBuffer, 4> wave_buffers, VoiceState& state,
                                 uint32_t sample_rate, uint32_t sample_count);
};

}  // namespace zolt::audren
