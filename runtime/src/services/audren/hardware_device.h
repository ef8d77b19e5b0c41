// The renderer's view of an output: a driver that opens devices, and a
// device that takes the mixed frames and says how much is still queued.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace zolt::audren {

// A pointer and an element count (samples, not frames).
template <class T>
using Span = std::span<T>;

class IHardwareDevice {
 public:
  virtual ~IHardwareDevice() = default;
  virtual void SetVolume(float volume) = 0;
  virtual float GetVolume() = 0;
  virtual uint32_t GetSampleRate() = 0;
  virtual uint32_t GetChannelCount() = 0;
  // Whole frames of `channel_count` interleaved channels.
  virtual void AppendBuffer(Span<const int16_t> samples, uint32_t channel_count) = 0;
  // How long the sound already handed over will still play; all-ones when
  // the queue depth cannot be measured.
  virtual uint64_t GetQueuedNanoseconds() = 0;
};

class IHardwareDeviceDriver {
 public:
  virtual ~IHardwareDeviceDriver() = default;
  virtual std::unique_ptr<IHardwareDevice> OpenHardwareDevice(uint32_t sample_rate, uint32_t channel_count) = 0;
  virtual bool SupportsChannelCount(uint32_t channel_count) const = 0;
};

}  // namespace zolt::audren
