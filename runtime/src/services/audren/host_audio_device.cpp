#include "services/audren/host_audio_device.h"

#include <algorithm>
#include <cstring>

#include "audio/process_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "core/log.h"
#include "services/keys.h"

namespace zolt::audren {
namespace {

constexpr const char* kHostAudioDeviceTag = "AudioRenderer";

// Under gSinkMutex: whether this path has the sink open (the last open it
// made succeeded).
bool g_remembered = false;

// Copies the first N input channels of each frame; the rest of each output
// frame is silent. A mono frame fills both front channels: a mono sink heard
// in the left speaker only would be plainly wrong to a player.
template <uint32_t N>
void copy_channels(const int16_t* in, uint32_t in_ch, int16_t* out, uint32_t out_ch, size_t frames) {
  for (size_t f = 0; f < frames; ++f, in += in_ch, out += out_ch) {
    for (uint32_t c = 0; c < N; ++c) out[c] = in[c];
    for (uint32_t c = N; c < out_ch; ++c) out[c] = 0;
    if (N == 1 && out_ch >= 2) out[1] = in[0];
  }
}

void convert(const int16_t* in, uint32_t in_ch, int16_t* out, uint32_t out_ch, size_t frames) {
  switch (std::min(in_ch, out_ch)) {
    case 1: return copy_channels<1>(in, in_ch, out, out_ch, frames);
    case 2: return copy_channels<2>(in, in_ch, out, out_ch, frames);
    case 4: return copy_channels<4>(in, in_ch, out, out_ch, frames);
    case 6: return copy_channels<6>(in, in_ch, out, out_ch, frames);
    default: {
      const uint32_t n = std::min(in_ch, out_ch);
      for (size_t f = 0; f < frames; ++f, in += in_ch, out += out_ch) {
        for (uint32_t c = 0; c < out_ch; ++c) out[c] = c < n ? in[c] : 0;
      }
    }
  }
}

}  // namespace

std::mutex gSinkMutex;

HostAudioDeviceDriver::HostAudioDeviceDriver()
    : channels_(setting(keys::kAudioChannels) == 6 ? 6 : 2) {}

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
  block_.resize(frames * out_ch);
  if (channel_count == out_ch) {
    audio::scale_samples(samples.data(), block_.data(), block_.size(), volume_);
  } else {
    convert(samples.data(), channel_count, block_.data(), out_ch, frames);
    audio::scale_samples(block_.data(), block_.data(), block_.size(), volume_);
  }

  std::lock_guard g(gSinkMutex);
  audio::SinkLock sink;
  if (!sink.open_at(sample_rate_, out_ch)) {
    g_remembered = sink.open(sample_rate_, out_ch);
    if (!g_remembered) {
      logf(LogLevel::warning, kHostAudioDeviceTag, "host audio sink %s failed to open (%u Hz, %u channels)",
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
