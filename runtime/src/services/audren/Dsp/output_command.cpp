/*
 * Takes finished mixes out of the list: a fold of six channels to stereo, an upsampler, and two
 * sinks that write 16-bit samples. The device sink interleaves its channels into one frame and
 * hands that to the device, while the circular sink writes each channel as a separate block into a
 * ring in memory. Both sinks convert through the same clamping function.
 */
#include "services/audren/Dsp/output_command.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Utils/fault.h"
#include "services/audren/hardware_device.h"

namespace zolt::audren {

// NaN and out-of-range values are handled first because casting them would be undefined. The rest
// truncates toward zero, so 1.9 becomes 1 and -1.9 becomes -1.
int16_t SampleToPcm16(float sample) {
  if (std::isnan(sample)) return 0;
  if (sample > 32767.0f) return 32767;
  if (sample < -32768.0f) return -32768;
  return static_cast<int16_t>(sample);
}

void DownMixSurroundToStereoCommand::Process(CommandList& list) {
  std::array<const float*, 6> in{};
  std::array<float*, 6> out{};
  // Every buffer is resolved before any is written, so a bad index leaves them all unchanged.
  for (size_t i = 0; i < 6; ++i) {
    in[i] = list.GetBuffer(inputs[i]);
    out[i] = list.GetBuffer(outputs[i]);
    if (in[i] == nullptr || out[i] == nullptr) {
      AUDREN_FAULT("CommandList::GetBufferPointer: index out of range");
      return;
    }
  }
  const auto [c0, c1, c2, c3] = coefficients;
  for (uint32_t k = 0; k < list.sample_count; ++k) {
    const float centre = in[2][k], lfe = in[3][k];
    // With coefficients 1, 0.5, 0 and 0.5, a front sample of 1000, a centre of 200 and a surround
    // of 100 give 1000 + 100 + 50 = 1150. Both sides are computed before either is stored, so the
    // outputs may be the input buffers.
    float left = c2 * lfe;
    left = std::fma(c3, in[4][k], left);
    left = std::fma(c1, centre, left);
    left = std::fma(c0, in[0][k], left);
    float right = c2 * lfe;
    right = std::fma(c3, in[5][k], right);
    right = std::fma(c1, centre, right);
    right = std::fma(c0, in[1][k], right);
    out[0][k] = std::nearbyint(left);
    out[1][k] = std::nearbyint(right);
  }
  // Cleared only after the loop, since these may be the very buffers it read from.
  for (size_t i = 2; i < 6; ++i) std::fill_n(out[i], list.sample_count, 0.0f);
}

void UpsampleCommand::Process(CommandList& list) {
  if (upsampler == nullptr || output == nullptr) return;
  const uint32_t count = std::min({upsampler->input_count, buffer_count,
                                   static_cast<uint32_t>(upsampler->inputs.size()),
                                   static_cast<uint32_t>(upsampler->states.size())});
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t c = upsampler->inputs[i];
    const float* in = list.GetBuffer(c);
    // Each channel's 240 outputs sit at c * 240 in an area of six channels.
    if (in == nullptr || (uint64_t{c} + 1) * UpsamplerInfo::kSampleCount > output_size) continue;
    // The output place follows the channel number, but the filter state follows the position in
    // the input list. Channel 2 starts at sample 480 and needs an area of at least 720.
    UpsamplerHelper::Upsample({output + size_t{c} * UpsamplerInfo::kSampleCount, UpsamplerInfo::kSampleCount},
                              {in, list.processing_sample_count}, UpsamplerInfo::kSampleCount, source_sample_count,
                              upsampler->states[i]);
  }
}

void DeviceSinkCommand::Process(CommandList& list) {
  IHardwareDevice* device = list.output_device;
  if (device == nullptr) return;
  if (device->GetSampleRate() != 48000) {
    AUDREN_FAULT("DeviceSinkCommand: resampling to a device with another sample rate is not implemented");
    return;
  }
  const uint32_t device_channels = device->GetChannelCount();
  const uint32_t used = std::min({input_count, device_channels, 6u});
  // A six-channel device gets frames six wide even with fewer inputs, the rest staying silent.
  // Otherwise the frame is as wide as the channels used: six inputs on a stereo device give two.
  const uint32_t channels = device_channels == 6 ? 6 : used;

  // Zeroed up front, so a channel skipped below plays as silence.
  int16_t frame[kFrameSamples * 6] = {};
  for (uint32_t i = 0; i < used; ++i) {
    const uint64_t first = uint64_t{inputs[i]} * kFrameSamples;
    if (sample_buffer == nullptr || first + kFrameSamples > sample_buffer_size) continue;  // silent channel
    const float* source = sample_buffer + first;
    // Interleaved: at two channels, sample 3 of channel 1 lands at index 7.
    for (uint32_t j = 0; j < kFrameSamples; ++j) frame[j * channels + i] = SampleToPcm16(source[j]);
  }
  device->AppendBuffer(Span<const int16_t>(frame, size_t{kFrameSamples} * channels), channels);
}

void CircularBufferSinkCommand::Process(CommandList& list) {
  if (size == 0 || input_count == 0 || address == 0) return;
  const uint32_t n = list.sample_count;
  const uint64_t block = uint64_t{n} * sizeof(int16_t);
  // A block larger than the ring could not fit even from its start, and the wrap below relies on
  // that.
  if (block == 0 || block > size) return;
  const uint32_t count = std::min<uint32_t>(input_count, 6);
  for (uint32_t i = 0; i < count; ++i) {
    if (list.GetBuffer(inputs[i]) == nullptr) {
      AUDREN_FAULT("CommandList::GetBufferPointer: index out of range");
      return;
    }
  }
  uint8_t* ring = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  uint64_t p = position;
  for (uint32_t i = 0; i < count; ++i) {
    // Blocks are not split across the end. In a ring of 1000 bytes with 480-byte blocks, the first
    // two go to 0 and 480, and the third returns to 0 because 960 + 480 is too far.
    if (p + block > size) p = 0;
    const float* source = list.GetBuffer(inputs[i]);
    for (uint32_t k = 0; k < n; ++k) {
      const int16_t sample = SampleToPcm16(source[k]);
      std::memcpy(ring + p + uint64_t{k} * 2, &sample, 2);
    }
    p += block;
    if (p >= size) p = 0;
  }
}

}  // namespace zolt::audren
