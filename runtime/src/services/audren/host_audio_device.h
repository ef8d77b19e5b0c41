// The renderer's only output: devices that convert its frames to their own
// channel count, apply the device volume and write into the process sink.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "services/audren/hardware_device.h"

namespace zolt::audren {

// The renderer path's lock around every use of the process sink; taken
// before the sink's own call lock.
extern std::mutex gSinkMutex;

struct Constants {
  // Front, centre, low frequency, rear: L = FL + 0.707 C + 0.251 LFE + 0.707 RL.
  static constexpr std::array<float, 4> DefaultSurroundToStereoCoefficients{1.0f, 0.707f, 0.251f, 0.707f};
};

class HostAudioDeviceDriver final : public IHardwareDeviceDriver {
 public:
  // 6 channels when [audio] channels is 6, else 2.
  HostAudioDeviceDriver();
  // Nothing is opened on the host until the first AppendBuffer.
  std::unique_ptr<IHardwareDevice> OpenHardwareDevice(uint32_t sample_rate, uint32_t channel_count) override;
  bool SupportsChannelCount(uint32_t channel_count) const override { return channel_count == channels_; }

 private:
  uint32_t channels_;
};

class HostAudioDevice final : public IHardwareDevice {
 public:
  HostAudioDevice(uint32_t sample_rate, uint32_t channel_count);

  // Stored as given: 1.0 copies, anything else scales with saturation.
  void SetVolume(float volume) override { volume_ = volume; }
  float GetVolume() override { return volume_; }
  uint32_t GetSampleRate() override { return sample_rate_; }
  uint32_t GetChannelCount() override { return channel_count_; }
  // Channels beyond the device's are dropped, missing ones are silent, and a
  // mono frame fills both front channels.
  void AppendBuffer(Span<const int16_t> samples, uint32_t channel_count) override;
  uint64_t GetQueuedNanoseconds() override;

 private:
  uint32_t sample_rate_;
  uint32_t channel_count_;
  float volume_ = 1.0f;
  std::vector<int16_t> block_;  // reused: the DSP thread alone appends
};

}  // namespace zolt::audren
