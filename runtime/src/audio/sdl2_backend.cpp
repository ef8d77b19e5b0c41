// SDL2 in place of an audio stream with gain: a queue-mode playback device
// of signed 16-bit samples, 512 sample frames a period, the gain applied to
// the samples before they are queued.
#include <SDL2/SDL.h>

#include <string>
#include <vector>

#include "audio/sdl_sink.h"

namespace zolt::audio {
namespace {

class Sdl2Stream final : public SdlStream {
 public:
  Sdl2Stream(SDL_AudioDeviceID device, std::string name) : device_(device), name_(std::move(name)) {}
  ~Sdl2Stream() override { SDL_CloseAudioDevice(device_); }

  // At gain 1.0 the samples go to SDL untouched; otherwise they are scaled into scaled_, a buffer
  // kept between calls. SDL copies what it queues, so the next put may overwrite that buffer. A
  // new gain therefore applies to later puts and leaves audio already queued as it was.
  bool put(const int16_t* samples, uint32_t bytes) override {
    if (gain_ == 1.0f) return SDL_QueueAudio(device_, samples, bytes) == 0;
    scaled_.resize(bytes / sizeof(int16_t));
    scale_samples(samples, scaled_.data(), scaled_.size(), gain_);
    return SDL_QueueAudio(device_, scaled_.data(), bytes) == 0;
  }
  int64_t queued_bytes() override { return SDL_GetQueuedAudioSize(device_); }
  void set_gain(float gain) override { gain_ = gain; }
  void resume() override { SDL_PauseAudioDevice(device_, 0); }
  std::string device_name() const override { return name_; }

 private:
  SDL_AudioDeviceID device_;
  std::string name_;
  float gain_ = 1.0f;
  std::vector<int16_t> scaled_;
};

class Sdl2Backend final : public SdlAudioBackend {
 public:
  bool init() override { return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0; }

  std::string error() override { return SDL_GetError(); }

  std::vector<std::string> playback_devices() override {
    std::vector<std::string> out;
    const int n = SDL_GetNumAudioDevices(0);
    // SDL may answer -1 when it cannot give a count; the loop then does not run and the list stays
    // empty.
    for (int i = 0; i < n; ++i) {
      if (const char* name = SDL_GetAudioDeviceName(i, 0)) out.emplace_back(name);
    }
    return out;
  }

  std::unique_ptr<SdlStream> open_stream(const char* device, uint32_t rate, uint32_t channels) override {
    // The zeroed spec leaves the callback null, which puts the device in queue mode;
    // SDL_QueueAudio does not work on a device with a callback.
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(rate);
    want.format = AUDIO_S16LSB;
    want.channels = static_cast<Uint8>(channels);
    want.samples = 512;
    SDL_AudioSpec have{};
    // With no allowed changes SDL converts from the wanted format itself when the hardware
    // differs, so have is not looked at.
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(device, 0, &want, &have, 0);
    if (id == 0) return nullptr;
    return std::make_unique<Sdl2Stream>(id, device ? device : "");
  }
};

}  // namespace

std::shared_ptr<SdlAudioBackend> make_sdl2_backend() { return std::make_shared<Sdl2Backend>(); }

}  // namespace zolt::audio
