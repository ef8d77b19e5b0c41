// Sessions opening and closing while two guest threads stream updates into
// a running one, the command and DSP threads working all along; built with
// ThreadSanitizer, which also reports any lock taken against the order
// front, manager, then a render system or the processor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/hardware_device.h"
#include "services/audren/update_fixture.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::RendererConfig;

// Two threads call Update and SetVoiceDropParameter on one started renderer while the main thread
// opens, starts and destroys a second one 25 times through the same manager. Output goes to a
// device that plays nothing, and the events only count their signals. The threads share the
// update's bytes, which they only read, and write to buffers of their own. They must be joined
// before the streamed renderer is destroyed; only then are the manager's session count and running
// state checked.
class SilentDevice final : public audren::IHardwareDevice {
 public:
  explicit SilentDevice(uint32_t channels) : channels_(channels) {}
  void SetVolume(float v) override { volume_ = v; }
  float GetVolume() override { return volume_; }
  uint32_t GetSampleRate() override { return 48000; }
  uint32_t GetChannelCount() override { return channels_; }
  void AppendBuffer(audren::Span<const int16_t> samples, uint32_t) override { frames_ += samples.size(); }
  // The queue looks as full as the type allows whatever was appended, so this device never reads
  // as running dry.
  uint64_t GetQueuedNanoseconds() override { return UINT64_MAX; }

 private:
  uint32_t channels_;
  std::atomic<float> volume_{1.0f};
  std::atomic<uint64_t> frames_{0};
};

class Driver final : public audren::IHardwareDeviceDriver {
 public:
  std::unique_ptr<audren::IHardwareDevice> OpenHardwareDevice(uint32_t, uint32_t channels) override {
    return std::make_unique<SilentDevice>(channels);
  }
  bool SupportsChannelCount(uint32_t channels) const override { return channels == 2; }
};

class Event final : public audren::IWritableEvent {
 public:
  void Signal() override { ++signals; }
  void Clear() override {}
  std::atomic<int> signals{0};
};

// Copying bytes lets `at` be any offset, aligned or not; at + sizeof(T) must not pass v.size().
template <typename T>
void Put(std::vector<uint8_t>& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(T));
}

TEST(RendererStress, OpenAndCloseWhileTwoThreadsStreamUpdates) {
  // The driver and the events are declared before the manager, which holds their addresses, so
  // they are destroyed after it.
  Driver driver;
  Event events[2];
  audren::AudioRendererManager manager(&driver);
  for (uint32_t i = 0; i < 2; ++i) manager.SetSessionEvent(i, &events[i]);
  const auto config = RendererConfig(11);
  const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(config);

  std::unique_ptr<audren::AudioRenderSystem> streamed;
  ASSERT_EQ(manager.OpenAudioRenderer(streamed, config, 0, 0, size, 0), 0u);
  zolt::test::UpdateBuilder b(config);
  const uint64_t samples = zolt::test::GuestPages(0x10000);
  b.Pool(0, samples, 0x10000, 4);
  b.Voice(0, 2, 32000, 1, 0);
  Put<uint32_t>(b.voices, b.VoiceAt(0, 0x04), 1u << 28);
  Put<uint32_t>(b.voices, b.VoiceAt(0, 0x3C), 1);
  b.WaveBuffer(0, 0, samples, 0x10000, 0, 0x8000);
  Put<float>(b.channels, 4, 1.0f);
  b.Mix(0, 2, 0x7FFFFFFF);
  // Built before NotNew and sent once; the bytes built after it are what both threads repeat.
  const std::vector<uint8_t> first = b.Build();
  b.NotNew();
  const std::vector<uint8_t> steady = b.Build();
  std::vector<uint8_t> out(b.OutputSize()), perf(0x4000);
  ASSERT_EQ(streamed->Update(out, perf, first), 0u);
  streamed->Start();

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto stream = [&] {
    std::vector<uint8_t> o(b.OutputSize()), p(0x4000);
    while (!stop.load()) {
      if (streamed->Update(o, p, steady) != 0) ++failures;
      streamed->SetVoiceDropParameter(0.5f);
      std::this_thread::yield();
    }
  };
  std::thread t1(stream), t2(stream);
  for (int round = 0; round < 25; ++round) {
    std::unique_ptr<audren::AudioRenderSystem> other;
    ASSERT_EQ(manager.OpenAudioRenderer(other, config, 0, 0, size, 0), 0u);
    other->Start();
    // Rounds 0, 3, 6 and so on wait 7 ms, longer than a 5 ms frame (240 samples at 48000 Hz); the
    // others close within 1 ms of starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 7 : 1));
    // Rounds 0, 5, 10, 15 and 20 stop first; in the others the renderer is destroyed while still
    // started.
    if (round % 5 == 0) other->Stop();
  }
  // Both threads use `streamed` until they see the flag, so the joins have to come before the
  // reset below.
  stop = true;
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(events[0].signals.load(), 0);
  streamed.reset();
  EXPECT_EQ(manager.SessionsInUse(), 0u);
  EXPECT_FALSE(manager.Running());
}

}  // namespace
