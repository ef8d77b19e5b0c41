#include "services/audren/host_audio_device.h"

#include <algorithm>
#include <cstring>

#include "audio/process_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "core/log.h"

namespace zolt::audren {
namespace {

constexpr const char* kTag = "AudioRenderer";

// Under gSinkMutex: whether this path has the sink open (the last open it
// made succeeded).
bool g_remembered = false;

}  // namespace

std::mutex gSinkMutex;

HostAudioDeviceDriver::HostAudioDeviceDriver()
    : channels_(config_get_int("audio", "channels", 2) == 6 ? 6 : 2) {}

std::unique_ptr<IHardwareDevice> HostAudioDeviceDriver::OpenHardwareDevice(uint32_t sample_rate,
                                                                          uint32_t channel_count) {
  return std::make_unique<HostAudioDevice>(sample_rate, channel_count);
}

HostAudioDevice::HostAudioDevice(uint32_t sample_rate, uint32_t channel_count)
    : sample_rate_(sample_rate), channel_count_(channel_count) {}

void HostAudioDevice::AppendBuffer(Span<const int16_t> samples, uint32_t channel_count) {
  if (channel_count == 0 || samples.size() < channel_count || channel_count_ == 0) return;
  const size_t frames = std::min<size_t>(samples.size() / channel_count, UINT32_MAX);
  const uint32_t out_ch = channel_count_;
  const int16_t* in = samples.data();
  if (channel_count == out_ch) {
    block_.resize(frames * out_ch);
    audio::scale_samples(in, block_.data(), block_.size(), volume_);
  } else {
    block_.assign(frames * out_ch, 0);
    const uint32_t n = std::min(channel_count, out_ch);
    const bool mono_to_front = channel_count == 1 && out_ch >= 2;
    for (size_t f = 0; f < frames; ++f) {
      const int16_t* src = in + f * channel_count;
      int16_t* dst = block_.data() + f * out_ch;
      for (uint32_t c = 0; c < n; ++c) dst[c] = src[c];
      if (mono_to_front) dst[1] = src[0];
    }
    audio::scale_samples(block_.data(), block_.data(), block_.size(), volume_);
  }

  std::lock_guard g(gSinkMutex);
  audio::SinkLock sink;
  if (!sink.open_at(sample_rate_, out_ch)) {
    g_remembered = sink.open(sample_rate_, out_ch);
    if (!g_remembered) {
      logf(LogLevel::warning, kTag, "host audio sink %s failed to open (%u Hz, %u channels)",
           sink.sink() ? sink->name().c_str() : "?", sample_rate_, out_ch);
      return;
    }
  }
  g_remembered = true;
  sink.write(block_.data(), static_cast<uint32_t>(frames));
}

uint64_t HostAudioDevice::GetQueuedNanoseconds() {
  std::lock_guard g(gSinkMutex);
  audio::SinkLock sink{audio::SinkLock::ExistingOnly{}};
  // Frames queued at another format say nothing about this device's.
  if (!g_remembered || !sink.sink() || !sink.open_at(sample_rate_, channel_count_)) return UINT64_MAX;
  if (!sink->has_device_clock() || sample_rate_ == 0) return UINT64_MAX;
  return uint64_t{sink->queued_frames()} * 1000000000ull / sample_rate_;
}

}  // namespace zolt::audren
