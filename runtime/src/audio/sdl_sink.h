// The SDL sink ("coreaudio": the name stays, tools read it in the log) and
// the seam it reaches SDL through. The SDL back end mirrors an audio stream
// with gain; tests put a fake with controllable queued bytes in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/sink.h"

namespace zolt::audio {

// One open playback stream of signed 16-bit little-endian samples.
class SdlStream {
 public:
  virtual ~SdlStream() = default;
  // False when SDL refuses the bytes.
  virtual bool put(const int16_t* samples, uint32_t bytes) = 0;
  // May be 0 or less when SDL reports nothing.
  virtual int64_t queued_bytes() = 0;
  virtual void set_gain(float gain) = 0;
  // A new stream starts paused.
  virtual void resume() = 0;
  // The device's name; empty when SDL gives none (the default device).
  virtual std::string device_name() const = 0;
};

class SdlAudioBackend {
 public:
  virtual ~SdlAudioBackend() = default;
  // Sets the sample-frames hint (512) and starts SDL's audio subsystem.
  virtual bool init() = 0;
  // SDL's error text.
  virtual std::string error() = 0;
  // The playback devices with a name, in SDL's order.
  virtual std::vector<std::string> playback_devices() = 0;
  // A paused stream on `device` (null: the default device); null on failure.
  virtual std::unique_ptr<SdlStream> open_stream(const char* device, uint32_t rate, uint32_t channels) = 0;
};

// SDL2: a queue-mode device with the gain applied to the samples.
std::shared_ptr<SdlAudioBackend> make_sdl2_backend();

// Starts SDL audio once per backend, shared by the sink and the device
// listing; logs "SDL audio init failed: %s" the one time it fails.
bool start_sdl_audio();
// The backend in use (SDL2 unless a test installed another).
std::shared_ptr<SdlAudioBackend> sdl_backend();

namespace detail {
// Installs `backend` with a fresh start state; null restores SDL2.
void set_sdl_backend(std::shared_ptr<SdlAudioBackend> backend);
}  // namespace detail

class SdlSink final : public AudioSink {
 public:
  SdlSink();
  ~SdlSink() override;

  bool open(uint32_t rate, uint32_t channels) override;
  void close() override;
  uint32_t write(const int16_t* frames, uint32_t count) override;
  uint32_t queued_frames() override;
  bool has_device_clock() const override { return true; }
  std::string name() const override { return "coreaudio"; }
  SinkStats stats() override;

 private:
  std::shared_ptr<SdlAudioBackend> backend_;
  std::unique_ptr<SdlStream> stream_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  float gain_ = -1.0f;
  bool started_ = false;  // frames were queued since open
  bool in_underrun_ = false;
  uint64_t written_ = 0;
  uint64_t accepted_ = 0;
  uint64_t dropped_ = 0;
  uint64_t underruns_ = 0;
  uint32_t peak_ = 0;
  uint32_t low_ = UINT32_MAX;  // none yet
};

}  // namespace zolt::audio
