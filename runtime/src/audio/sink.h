// Host audio sinks: every sample the game produces leaves the process
// through the one process sink, chosen once by [audio] sink. Also the master
// volume and mute, the statistics line and the host's playback devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolt::audio {

struct SinkStats {
  uint64_t frames_written = 0;   // offered to write, also while closed
  uint64_t frames_accepted = 0;
  uint64_t frames_dropped = 0;
  uint64_t underruns = 0;
  uint32_t queued_buffers_peak = 0;
  uint32_t queued_frames_peak = 0;
  uint32_t queued_frames_low = 0;  // 0 when none was recorded
  uint32_t rate = 0;               // of the last open
};

// Takes interleaved signed 16-bit frames and plays them (or pretends to).
// Calls on the process sink go through a SinkLock (process_sink.h).
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // An open sink may be opened again at another format (it closes first).
  virtual bool open(uint32_t rate, uint32_t channels) = 0;
  // Stops playing and logs the statistics line.
  virtual void close() = 0;
  // The number of frames taken.
  virtual uint32_t write(const int16_t* frames, uint32_t count) = 0;
  // Taken and not yet played.
  virtual uint32_t queued_frames() = 0;
  // True when queued_frames follows real playback, so callers may pace by it.
  virtual bool has_device_clock() const { return false; }
  virtual std::string name() const = 0;
  virtual SinkStats stats() = 0;
};

// Takes every frame and plays none.
class NullSink final : public AudioSink {
 public:
  bool open(uint32_t rate, uint32_t channels) override;
  void close() override;
  uint32_t write(const int16_t* frames, uint32_t count) override;
  uint32_t queued_frames() override { return 0; }
  std::string name() const override { return "null"; }
  SinkStats stats() override;

 private:
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t frames_ = 0;
};

// One host playback device.
struct OutputDevice {
  std::wstring display_name;  // decoded from the UTF-8 name
  std::string name;
};

// The process sink; the first call chooses it (closed: each writer opens it
// at its own format). Never replaced afterwards.
std::shared_ptr<AudioSink> sink();
// The SDL sink when it opens at 48000 Hz and 2 channels, closed again; else empty.
std::shared_ptr<AudioSink> make_xaudio2_sink();
std::shared_ptr<AudioSink> make_paced_sink(double ppm);

// "sink %s: written %llu, accepted %llu, ..." in at most 255 characters.
std::string format_stats(const char* name, const SinkStats& stats);
// format_stats of the process sink, or "no audio sink" before the first sink().
std::string stats_report();
// Starts the statistics thread once per process when [audio] stats_interval > 0.
void start_periodic_stats();

// Stores v clamped to 0..1 and returns it; a NaN is ignored and returned.
float set_master_volume(float v);
float master_volume();
void set_muted(bool muted);
// 0 while muted, else the master volume.
float effective_volume();

// The host's playback devices in SDL's order; empty when SDL audio cannot start.
std::vector<OutputDevice> list_output_devices();

// One sample times a volume: truncated toward zero, saturated, NaN to 0.
inline int16_t scale_sample(int16_t sample, float volume) {
  const float v = static_cast<float>(sample) * volume;
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  if (v != v) return 0;
  return static_cast<int16_t>(v);
}
// Scales `count` samples from `in` into `out` (which may be `in`); a plain
// copy at exactly 1.0.
void scale_samples(const int16_t* in, int16_t* out, size_t count, float volume);

}  // namespace zolt::audio
