// The renderer manager and the audio processor: sessions opening and
// closing with the two threads, the id pool, events, pending lists, the
// work buffer's bounds, two sessions in one frame, and the frame pacing on a
// clock the tests step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "guest/kit.h"
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/output_command.h"
#include "services/audren/Server/audio_render_system.h"
#include "services/audren/Server/audio_renderer_manager.h"
#include "services/audren/hardware_device.h"
#include "services/audren/update_fixture.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::RendererConfig;

// What a fake device was told, shared between the device and the driver that opened it. The
// driver's pointer keeps it alive after the device is destroyed, so tests can read the writes once
// the processor has stopped.
struct DeviceLog {
  uint32_t channels = 0;
  // Atomic, and writes has a mutex, because the code that renders may touch them from another
  // thread than the test's.
  std::atomic<float> volume{1.0f};
  std::mutex mu;
  std::vector<std::vector<int16_t>> writes;
  // Nanoseconds still queued; negative: the device has no clock.
  std::function<int64_t()> queued = [] { return -1; };
};

class FakeDevice final : public audren::IHardwareDevice {
 public:
  explicit FakeDevice(std::shared_ptr<DeviceLog> log) : log_(std::move(log)) {}
  void SetVolume(float v) override { log_->volume = v; }
  float GetVolume() override { return log_->volume; }
  uint32_t GetSampleRate() override { return 48000; }
  uint32_t GetChannelCount() override { return log_->channels; }
  void AppendBuffer(audren::Span<const int16_t> samples, uint32_t channels) override {
    std::lock_guard g(log_->mu);
    // The channel count of each write must be the one the device was opened with, whatever the
    // sink's input count was.
    EXPECT_EQ(channels, log_->channels);
    log_->writes.emplace_back(samples.begin(), samples.end());
  }
  uint64_t GetQueuedNanoseconds() override {
    const int64_t q = log_->queued();
    // The largest value stands for a device without a clock; any other value is taken as the real
    // length of the queue.
    return q < 0 ? UINT64_MAX : static_cast<uint64_t>(q);
  }

 private:
  std::shared_ptr<DeviceLog> log_;
};

// Opens fake devices and keeps their logs in opening order, so devices[0] is the first one opened
// since the driver was made. Logs of closed devices stay in the list, which lets a test count
// restarts.
class FakeDriver final : public audren::IHardwareDeviceDriver {
 public:
  explicit FakeDriver(bool six = false) : six_(six) {}
  std::unique_ptr<audren::IHardwareDevice> OpenHardwareDevice(uint32_t rate, uint32_t channels) override {
    EXPECT_EQ(rate, 48000u);
    auto log = std::make_shared<DeviceLog>();
    log->channels = channels;
    // The function is copied into the log at opening, so queued must be set before the processor
    // starts; setting it later does not reach open devices.
    if (queued) log->queued = queued;
    std::lock_guard g(mu);
    devices.push_back(log);
    return std::make_unique<FakeDevice>(log);
  }
  // Stereo is always offered, six channels only when the driver was built for it.
  bool SupportsChannelCount(uint32_t channels) const override { return channels == 2 || (six_ && channels == 6); }
  size_t Opened() {
    std::lock_guard g(mu);
    return devices.size();
  }

  std::mutex mu;
  std::vector<std::shared_ptr<DeviceLog>> devices;
  std::function<int64_t()> queued;

 private:
  bool six_;
};

// signals counts over the whole life of the event and Clear leaves it alone, while set follows the
// current state. A test can thus tell how many frames came from whether the event is set now.
class CountingEvent final : public audren::IWritableEvent {
 public:
  void Signal() override {
    ++signals;
    set = true;
  }
  void Clear() override { set = false; }
  std::atomic<int> signals{0};
  std::atomic<bool> set{false};
};

// Polls every 2 ms until the condition holds or the time is up.
bool Eventually(const std::function<bool()>& done, int ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, so that a condition that came true during the final sleep still counts.
  return done();
}

// The manager holds pointers to the driver and the events. They are declared before it, so they
// are built first and destroyed after it; moving manager up would leave it with dangling pointers
// while it shuts down.
struct Manager {
  explicit Manager(bool six = false) : driver(six), manager(&driver) {
    for (uint32_t i = 0; i < 2; ++i) manager.SetSessionEvent(i, &events[i]);
  }
  uint32_t Open(std::unique_ptr<audren::AudioRenderSystem>& out,
                audren::AudioRendererConfiguration c = RendererConfig(11), uint64_t size = 0) {
    // Zero means exactly the size the configuration needs. A test for a wrong size has to pass its
    // own number.
    if (size == 0) size = audren::AudioRenderSystem::GetWorkBufferSize(c);
    return manager.OpenAudioRenderer(out, c, 0, 0, size, 0);
  }
  FakeDriver driver;
  CountingEvent events[2];
  audren::AudioRendererManager manager;
};

TEST(RendererManager, FirstOpenStartsBothThreadsAndTheLastCloseStopsThem) {
  for (const bool six : {false, true}) {
    SCOPED_TRACE(six ? "six channels" : "stereo");
    Manager m(six);
    std::unique_ptr<audren::AudioRenderSystem> a;
    ASSERT_EQ(m.Open(a), 0u);
    EXPECT_TRUE(m.manager.Running());
    // Each start opens two devices, which is why the count is 4 after the second open below.
    ASSERT_EQ(m.driver.Opened(), 2u);
    EXPECT_EQ(m.driver.devices[0]->channels, six ? 6u : 2u);
    // Destroying the system closes its session; as it was the only one, both threads stop and the
    // id is returned.
    a.reset();
    EXPECT_FALSE(m.manager.Running());
    EXPECT_EQ(m.manager.SessionsInUse(), 0u);
    ASSERT_EQ(m.Open(a), 0u);
    EXPECT_TRUE(m.manager.Running()) << "a later open starts everything again";
    EXPECT_EQ(m.driver.Opened(), 4u) << "with new output devices";
  }
}

TEST(RendererManager, ThirdOpenFailsAndBothSessionsRunOn) {
  Manager m;
  std::unique_ptr<audren::AudioRenderSystem> a, b, c;
  ASSERT_EQ(m.Open(a), 0u);
  ASSERT_EQ(m.Open(b), 0u);
  EXPECT_EQ(a->SessionId(), 0);
  EXPECT_EQ(b->SessionId(), 1);
  a->Start();
  b->Start();
  // Ids 0 and 1 are both taken, so this open fails with its own result code and leaves the output
  // pointer null.
  EXPECT_EQ(m.Open(c), 0x40299u);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(m.manager.SessionsInUse(), 2u);
  // The counts are taken after the failed open, so the four further signals asked for below must
  // come from frames rendered after it.
  const int before0 = m.events[0].signals, before1 = m.events[1].signals;
  EXPECT_TRUE(Eventually([&] { return m.events[0].signals > before0 + 3 && m.events[1].signals > before1 + 3; }))
      << "both sessions keep getting frames";
}

TEST(RendererManager, FailedInitializeLeavesTheIdPoolAsItWas) {
  Manager m;
  std::unique_ptr<audren::AudioRenderSystem> a, b;
  ASSERT_EQ(m.Open(a), 0u);
  auto bad = RendererConfig(11);
  bad.revision = audren::RevisionValue(16);
  // The size is given outright, as the default would be worked out from the very configuration
  // that must be refused.
  EXPECT_EQ(m.Open(b, bad, 1 << 20), 0x499u);
  const auto good = RendererConfig(11);
  // One byte less than needed is already refused. Both failures come after an id was handed out,
  // and each must give it back, or the open below would find no id left.
  EXPECT_EQ(m.Open(b, good, audren::AudioRenderSystem::GetWorkBufferSize(good) - 1), 0x899u);
  EXPECT_EQ(m.manager.SessionsInUse(), 1u);
  ASSERT_EQ(m.Open(b), 0u);
  EXPECT_EQ(b->SessionId(), 1) << "the id the failed opens took came back";
  EXPECT_TRUE(m.manager.Running());
}

TEST(RendererManager, DisposingTwiceUnregistersOnce) {
  Manager m;
  std::unique_ptr<audren::AudioRenderSystem> a, b;
  ASSERT_EQ(m.Open(a), 0u);
  ASSERT_EQ(m.Open(b), 0u);
  // Capturing starts before the first unregistering, so both the disposal and the later
  // destructors are counted.
  zolt::test::LogCapture log;
  m.manager.DisposeImpl();
  EXPECT_FALSE(m.manager.Running());
  EXPECT_EQ(m.manager.SessionsInUse(), 0u);
  // The systems outlive their registration here. Their destructors must notice that the sessions
  // are gone and neither log again nor count the sessions down below zero.
  a.reset();
  b.reset();
  EXPECT_EQ(m.manager.SessionsInUse(), 0u);
  EXPECT_EQ(log.count("Unregistered renderer (0)"), 1u);
  EXPECT_EQ(log.count("Unregistered renderer (1)"), 1u);
}

TEST(RendererManager, OnlyAStartedSessionIsSignalled) {
  Manager m;
  std::unique_ptr<audren::AudioRenderSystem> a;
  ASSERT_EQ(m.Open(a), 0u);
  // At 5 ms a frame this is time for about eight frames, so a signal to a session that was not
  // started would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(m.events[0].signals, 0);
  a->Start();
  EXPECT_TRUE(Eventually([&] { return m.events[0].signals > 2; }));
  a->Stop();
  // Lets a frame that was under way when Stop was called finish before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int stopped = m.events[0].signals;
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(m.events[0].signals, stopped);
}

// No session is opened through the manager, so no thread sends frames and the test calls
// SendCommands itself, step by step.
TEST(RendererManager, PendingListSkipsTheFrame) {
  FakeDriver driver;
  audren::AudioRendererManager manager(&driver);
  CountingEvent event;
  auto c = RendererConfig(11, 4, 2, 2, 1, 0, 0, 2);
  audren::AudioRenderSystem sys(&event, &manager);
  const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(c);
  ASSERT_EQ(sys.Initialize(c, 0, std::vector<uint8_t>(size), 0, size, 0, 0), 0u);
  sys.Start();
  float storage[240] = {};
  // A list is already waiting for session 0, as if the processor had not yet rendered the last
  // frame.
  manager.Processor().Send(0, std::make_unique<audren::CommandList>(240, 48000, storage, 240, 1));
  // With a list still pending, the frame is dropped: the skip is marked and the event is not
  // signalled.
  sys.SendCommands();
  EXPECT_TRUE(sys.FrameSkipped());
  EXPECT_EQ(event.signals, 0);
  // Emptying the slot lets the next call send its list. It also drops the list that points into
  // the local storage.
  manager.Processor().DiscardSession(0);
  sys.SendCommands();
  EXPECT_EQ(event.signals, 1);
  EXPECT_TRUE(manager.Processor().HasPending(0));
  EXPECT_FALSE(sys.FrameSkipped()) << "the next frame's performance tap took the mark";
  // sys is destroyed before manager, so its list is taken out of the processor first.
  manager.Processor().DiscardSession(0);
}

TEST(RendererManager, AnUpdateClearsTheSessionEventAndTheNextFrameSignalsItAgain) {
  FakeDriver driver;
  audren::AudioRendererManager manager(&driver);
  CountingEvent event;
  const auto c = RendererConfig(11);
  audren::AudioRenderSystem sys(&event, &manager);
  const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(c);
  ASSERT_EQ(sys.Initialize(c, 0, std::vector<uint8_t>(size), 0, size, 0, 0), 0u);
  sys.Start();
  sys.SendCommands();
  ASSERT_TRUE(event.set);

  zolt::test::UpdateBuilder builder(c);
  std::vector<uint8_t> output(builder.OutputSize()), performance(0x10000);
  std::vector<uint8_t> bad = builder.Build();
  bad.resize(16);  // shorter than its own header
  EXPECT_NE(sys.Update(output, performance, bad), 0u);
  EXPECT_TRUE(event.set) << "a refused update leaves the event as it was";
  ASSERT_EQ(sys.Update(output, performance, builder.Build()), 0u);
  EXPECT_FALSE(event.set);

  // Without this the list from the first SendCommands would still be pending and the next frame
  // would be skipped without a signal.
  manager.Processor().DiscardSession(0);
  sys.SendCommands();
  EXPECT_TRUE(event.set);
  // One signal for each of the two frames; the updates in between only clear the event.
  EXPECT_EQ(event.signals, 2);
  manager.Processor().DiscardSession(0);
}

TEST(RendererManager, HostWorkBufferIsTheSizeRulesBytes) {
  Manager m;
  std::unique_ptr<audren::AudioRenderSystem> a;
  auto huge = RendererConfig(11, 200000, 2, 2, 1);
  ASSERT_GT(audren::AudioRenderSystem::GetWorkBufferSize(huge), audren::AudioRendererManager::kMaxWorkBuffer);
  // The caller offers 1 TiB, so the refusal comes from the upper limit on what the host allocates.
  // It gives the same result code as a buffer that is too small.
  EXPECT_EQ(m.Open(a, huge, uint64_t{1} << 40), 0x899u);
  EXPECT_EQ(m.manager.SessionsInUse(), 0u);
  EXPECT_FALSE(m.manager.Running());
  const auto normal = RendererConfig(11);
  // The caller offers 4 GiB, yet the host allocates only what the configuration needs: the guest's
  // number does not decide the allocation.
  ASSERT_EQ(m.Open(a, normal, uint64_t{4} << 30), 0u);
  EXPECT_EQ(a->WorkBufferBytes(), audren::AudioRenderSystem::GetWorkBufferSize(normal));
}

TEST(RendererManager, OutputVolumeReachesEveryDeviceAlsoAfterARestart) {
  Manager m;
  // No device is open yet, so the volume has to be remembered and applied when the devices are
  // opened.
  m.manager.SetOutputVolume(0.25f);
  std::unique_ptr<audren::AudioRenderSystem> a;
  ASSERT_EQ(m.Open(a), 0u);
  for (auto& d : m.driver.devices) EXPECT_EQ(d->volume, 0.25f);
  m.manager.SetOutputVolume(0.5f);
  for (auto& d : m.driver.devices) EXPECT_EQ(d->volume, 0.5f);
}

// ---- the processor ----

// One list whose device sink reads `value` on two channels.
std::unique_ptr<audren::CommandList> SinkList(std::vector<float>& storage, float value) {
  // The samples live in the caller's vector and both the list and the sink keep raw pointers to
  // it. It must neither be resized nor destroyed before the list has been rendered.
  storage.assign(240 * 2, value);
  auto list = std::make_unique<audren::CommandList>(240, 48000, storage.data(), storage.size(), 2);
  auto sink = std::make_unique<audren::DeviceSinkCommand>();
  sink->input_count = 2;
  sink->inputs = {0, 1, 0, 0, 0, 0};
  sink->sample_buffer = storage.data();
  sink->sample_buffer_size = storage.size();
  list->commands.push_back(std::move(sink));
  return list;
}

// Each session sends its own list for the same pass. The sums are traced in the table: 1000 - 250
// = 750, while 20000 + 20000 = 40000 is held at 32767, where a wrapping 16-bit sum would turn
// negative.
TEST(AudioProcessor, SessionsOfOnePassAreSummedIntoOneWrite) {
  struct {
    const char* name;
    std::vector<float> values;  // one list per session
    int16_t want;
  } cases[] = {
      {"one session is copied", {1234.0f}, 1234},
      {"two sessions add", {1000.0f, -250.0f}, 750},
      {"and saturate", {20000.0f, 20000.0f}, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDriver driver;
    audren::AudioProcessor processor;
    processor.Start(&driver);
    // Start is answered like a pass, so it needs a Wait of its own before the first Render.
    processor.Wait();
    // Declared outside the sending loop, so that the samples are still there while the pass reads
    // them.
    std::vector<float> storage[2];
    for (size_t i = 0; i < c.values.size(); ++i)
      processor.Send(static_cast<int32_t>(i), SinkList(storage[i], c.values[i]));
    processor.Render();
    processor.Wait();
    processor.Stop();
    ASSERT_EQ(driver.devices.size(), 2u);
    ASSERT_EQ(driver.devices[0]->writes.size(), 1u) << "one write a frame, not one per session";
    // Two devices are opened, but these sinks play on the first alone.
    EXPECT_TRUE(driver.devices[1]->writes.empty());
    const auto& w = driver.devices[0]->writes[0];
    ASSERT_EQ(w.size(), 480u);
    for (int16_t s : w) ASSERT_EQ(s, c.want);
  }
}

// A clock that moves only when the code under test sleeps (or the test says).
struct SteppedClock {
  std::atomic<int64_t> now{1000000000};
  audren::FrameClock Clock() {
    audren::FrameClock c;
    // Both functions capture this, so the clock must outlive the processor that uses them; the
    // tests declare it first.
    c.now_ns = [this] { return now.load(); };
    // A sleep returns at once and moves the time on by its length, so paced tests need no real
    // waiting and do not depend on the host's load.
    c.sleep_ms = [this](uint32_t ms) { now += int64_t{ms} * 1000000; };
    return c;
  }
};

TEST(AudioProcessor, WithoutADeviceClockFramesComeEvery5ms) {
  SteppedClock clock;
  FakeDriver driver;
  audren::AudioProcessor processor(clock.Clock());
  processor.Start(&driver);
  processor.Wait();
  const int64_t start = clock.now;
  int frames = 0;
  // Rendering itself takes no time on this clock, so a second passes by the pacing sleeps alone:
  // 1000 ms at 5 ms a frame makes 200 frames.
  while (clock.now - start < 1000000000) {
    processor.Render();
    processor.Wait();
    ++frames;
  }
  EXPECT_NEAR(frames, 200, 2);

  // After a 50 ms stall a few frames follow at once, not the ten missed.
  clock.now += 50000000;
  int burst = 0;
  for (;;) {
    const int64_t before = clock.now;
    processor.Render();
    processor.Wait();
    // A pass that did not move the clock did not sleep, so it was catching up. The first one that
    // sleeps is back in step and ends the burst.
    if (clock.now != before) break;
    ++burst;
  }
  EXPECT_GE(burst, 1);
  EXPECT_LE(burst, 3);
  processor.Stop();
}

// A command that takes `ms` of the stepped clock's time.
struct TakesTime final : audren::ICommand {
  TakesTime(std::atomic<int64_t>& now, int64_t ms) : now(now), ms(ms) {}
  audren::CommandType GetCommandType() const override { return audren::CommandType::Invalid; }
  // Moving the clock from inside the pass makes the pass look that long to the processor, which
  // measures it with the same clock.
  void Process(audren::CommandList&) override { now += ms * 1000000; }
  // A reference to the test's clock, which must live until the list has been processed.
  std::atomic<int64_t>& now;
  int64_t ms;
};

TEST(AudioProcessor, ASlowPassLogsTheDebugLineAndAtMostFortyWarnings) {
  zolt::test::LogCapture log;
  SteppedClock clock;
  FakeDriver driver;
  audren::AudioProcessor processor(clock.Clock());
  processor.Start(&driver);
  processor.Wait();
  const auto pass = [&](int64_t ms) {
    // A local is enough, as Wait below returns only after the pass that reads it.
    std::vector<float> storage;
    auto list = SinkList(storage, 0.0f);
    list->commands.push_back(std::make_unique<TakesTime>(clock.now, ms));
    processor.Send(0, std::move(list));
    processor.Render();
    processor.Wait();
  };
  // 10 ms exceeded by 4.24 ms puts the limit at 5.76 ms; the 20 ms passes below exceed the same
  // limit by 14.24 ms.
  pass(10);
  EXPECT_EQ(log.count("DSP too slow (exceeded by 4240000ns)"), 1u);
  EXPECT_EQ(log.count("slow DSP frame"), 0u) << "10 ms is slow, not very slow";
  // One pass more than the number of warnings allowed: the debug line appears all 41 times, the
  // warning stops at 40.
  for (int i = 0; i < 41; ++i) pass(20);
  EXPECT_EQ(log.count("DSP too slow (exceeded by 14240000ns)"), 41u);
  EXPECT_EQ(log.count("slow DSP frame: 20.0 ms"), 40u);
  processor.Stop();
}

// The wait ends when the queue is down to 40 ms or after 40 ms, whichever comes first. With 60 ms
// queued that is after 20 ms; with 100 ms the time limit ends it while 60 ms are still queued.
TEST(AudioProcessor, WithADeviceClockAtMost40msStayQueued) {
  struct {
    const char* name;
    int64_t queued_ms;
    int64_t min_wait_ms, max_wait_ms;
  } cases[] = {
      {"20 ms queued: no wait", 20, 0, 0},
      {"60 ms queued: until 40 are left", 60, 20, 21},
      {"100 ms queued: until 40 ms have passed", 100, 40, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clock;
    FakeDriver driver;
    const int64_t t0 = clock.now;
    // The queue drains as the stepped clock advances and stops at zero, so the processor's own
    // sleeps are what empties it.
    driver.queued = [&] { return std::max<int64_t>(0, c.queued_ms * 1000000 - (clock.now - t0)); };
    audren::AudioProcessor processor(clock.Clock());
    processor.Start(&driver);
    processor.Wait();
    // No Render is needed, as the pacing has already happened when the Wait after Start returns.
    // The extra millisecond allowed in the table leaves room for sleeps in whole milliseconds.
    const int64_t waited = (clock.now - t0) / 1000000;
    EXPECT_GE(waited, c.min_wait_ms);
    EXPECT_LE(waited, c.max_wait_ms);
    processor.Stop();
  }
}

// ---- the signal through the whole path ----

template <typename T>
void Put(std::vector<uint8_t>& v, size_t at, T value) {
  // Copies the value byte by byte, so the offset need not be aligned. The caller sees to it that
  // the value fits in the vector.
  std::memcpy(v.data() + at, &value, sizeof(T));
}

// A 16-bit mono voice of `samples` at `rate` into the final mix, buffer
// `buffer` at volume 1.
void Voice(zolt::test::UpdateBuilder& b, uint32_t i, const std::vector<int16_t>& samples, uint32_t rate,
           uint8_t quality, uint16_t flags, uint32_t buffer) {
  const uint64_t at = zolt::test::GuestPages(samples.size() * 2 + 0x1000);
  std::memcpy(reinterpret_cast<void*>(at), samples.data(), samples.size() * 2);
  // The pool covers the samples rounded up to whole 4 KiB pages plus one page more: 32000 samples
  // are 0xFA00 bytes, which gives 0x11000.
  b.Pool(i, at, (samples.size() * 2 + 0x1FFF) & ~size_t{0xFFF}, 4);
  b.Voice(i, 2, rate, 1, i);
  // The voice index goes in from bit 16 up, so each voice gets a value of its own: voice 3 has
  // 0x10030000.
  Put<uint32_t>(b.voices, b.VoiceAt(i, 0x04), (1u << 28) | (i << 16));
  Put<uint32_t>(b.voices, b.VoiceAt(i, 0x3C), 1);
  b.voices[b.VoiceAt(i, 0x15E)] = quality;
  Put<uint16_t>(b.voices, b.VoiceAt(i, 0x15C), flags);
  // The length is passed twice, in bytes for the buffer and in samples for its end.
  b.WaveBuffer(i, 0, at, samples.size() * 2, 0, static_cast<int32_t>(samples.size()));
  // Channel entries are 0x70 bytes apart, with the volumes as floats from offset 4, one for each
  // mix buffer. Voice 1 into buffer 2 is therefore at 0x70 + 4 + 8 = 0x7C.
  Put<float>(b.channels, i * 0x70 + 4 + 4 * buffer, 1.0f);
}

// The phase is in radians and by default not zero, so the very first sample is already audible and
// a late start would show. The cast does not clamp, so the amplitude must stay within 16 bits.
std::vector<int16_t> Sine(double frequency, uint32_t rate, size_t n, double amplitude, double phase = 0.5) {
  std::vector<int16_t> v(n);
  for (size_t k = 0; k < n; ++k)
    v[k] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * frequency * k / rate + phase)));
  return v;
}

void Sink(zolt::test::UpdateBuilder& b, std::vector<uint8_t> inputs) {
  // The sink's number of inputs is a 32-bit value at 0x120, and the mix buffer indices follow from
  // 0x124 with one byte each.
  uint8_t* s = b.Sink(0, 1);
  const uint32_t n = static_cast<uint32_t>(inputs.size());
  std::memcpy(s + 0x120, &n, 4);
  for (size_t k = 0; k < inputs.size(); ++k) s[0x124 + k] = inputs[k];
}

// Runs `frames` frames of the session through a processor on a stepped
// clock: what output device 0 was given, interleaved stereo.
std::vector<int16_t> RunFrames(audren::AudioRenderSystem& sys, int frames) {
  SteppedClock clock;
  FakeDriver driver;
  audren::AudioProcessor processor(clock.Clock());
  processor.Start(&driver);
  processor.Wait();
  for (int f = 0; f < frames; ++f) {
    // The list goes straight from the system to the processor, without the manager and its events.
    // It has to be generated anew for each frame, since generating it is what moves the session
    // on.
    processor.Send(0, sys.GenerateCommandList());
    processor.Render();
    // The pass must be over before the next list is generated, as both work on the same session's
    // memory.
    processor.Wait();
  }
  processor.Stop();
  std::vector<int16_t> out;
  // Read without the lock, which is fine once Stop has ended the rendering.
  for (const auto& w : driver.devices[0]->writes) out.insert(out.end(), w.begin(), w.end());
  return out;
}

// Signal-to-noise ratio in dB of channel `c` of `stereo` against the sine
// of `frequency` at 48 kHz fitted to it (amplitude, phase and offset), from
// sample `skip` on.
double Snr(const std::vector<int16_t>& stereo, uint32_t c, double frequency, size_t skip) {
  const size_t n = stereo.size() / 2;
  // The normal equations of a least-squares fit, three unknowns with the right-hand side in the
  // fourth column.
  double m[3][4] = {};
  for (size_t k = skip; k < n; ++k) {
    const double w = 2 * M_PI * frequency * k / 48000;
    // With the frequency known, amplitude and phase are expressed as a sine and a cosine part,
    // which makes the fit linear. The constant takes up a DC offset, so an offset does not count
    // as noise.
    const double basis[3] = {std::sin(w), std::cos(w), 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
      m[i][3] += basis[i] * stereo[2 * k + c];
    }
  }
  for (int i = 0; i < 3; ++i) {  // Gauss-Jordan on the normal equations
    for (int r = 0; r < 3; ++r) {
      if (r == i) continue;
      // There is no pivoting. The diagonal holds sums of squares, which stay well above zero as
      // long as the range covers a good part of a period.
      const double f = m[r][i] / m[i][i];
      for (int j = 0; j < 4; ++j) m[r][j] -= f * m[i][j];
    }
  }
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], o = m[2][3] / m[2][2];
  double signal = 0, noise = 0;
  for (size_t k = skip; k < n; ++k) {
    const double w = 2 * M_PI * frequency * k / 48000;
    const double fit = a * std::sin(w) + b * std::cos(w) + o;
    signal += fit * fit;
    noise += (stereo[2 * k + c] - fit) * (stereo[2 * k + c] - fit);
  }
  // The floor keeps a perfect fit from dividing by zero. Both sums are powers, hence the factor
  // 10: 50 dB means the noise is a hundred thousandth of the signal.
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// The same 32 kHz sine reaches 48 kHz in two ways: the voice is converted as it is read into a 48
// kHz session, or the whole session runs at 32 kHz and the upsampler turns 160 samples into 240
// before the sink.
TEST(SignalPath, ConvertedAndUpsampledSinesStayClean) {
  struct {
    const char* name;
    uint32_t session_rate, sample_count;
    uint8_t quality;
    uint16_t flags;
  } cases[] = {
      {"a 32 kHz voice at quality 1 in a 48 kHz session", 48000, 240, 1, 0},
      {"a 32 kHz session through the upsampler", 32000, 160, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = RendererConfig(11, 1, 0, 0, 1);
    config.mix_buffer_count = 2;
    config.sample_rate = c.session_rate;
    config.sample_count = c.sample_count;
    zolt::test::Session s(config);
    s.sys.SetOutputChannelCount(2);
    Voice(s.builder, 0, Sine(1000, 32000, 32000, 8000), 32000, c.quality, c.flags, 0);
    s.builder.Mix(0, 2, 0x7FFFFFFF);
    Put<uint32_t>(s.builder.mixes, 0x04, c.session_rate);
    Sink(s.builder, {0, 1});
    ASSERT_EQ(s.Update(), 0u);
    // 40 frames of 5 ms are 0.2 s, and the voice holds one second, so it cannot run out during the
    // measurement.
    const std::vector<int16_t> out = RunFrames(s.sys, 40);
    ASSERT_EQ(out.size(), 40u * 240 * 2);
    // The first 480 samples, two frames, are left out, as the filters start with empty history
    // there.
    EXPECT_GT(Snr(out, 0, 1000, 480), 50.0);
  }
}

TEST(SignalPath, SixInputSinkOnStereoFollowsTheDownMixFormula) {
  auto config = RendererConfig(11, 6, 0, 0, 1);
  config.mix_buffer_count = 6;
  zolt::test::Session s(config);
  s.sys.SetOutputChannelCount(2);
  std::vector<std::vector<int16_t>> in;
  for (uint32_t i = 0; i < 6; ++i) {
    // Each channel has its own frequency, from 300 to 1150 Hz, so a channel in the wrong place
    // breaks the sums below. At an amplitude of 3000 a sum stays under 3000 * 2.665 = 7995 and
    // cannot saturate.
    in.push_back(Sine(300.0 + 170.0 * i, 48000, 9600, 3000, 0.3 * i + 0.2));
    Voice(s.builder, i, in.back(), 48000, 0, 2, i);
  }
  s.builder.Mix(0, 6, 0x7FFFFFFF);
  Sink(s.builder, {0, 1, 2, 3, 4, 5});
  ASSERT_EQ(s.Update(), 0u);
  const std::vector<int16_t> out = RunFrames(s.sys, 20);
  ASSERT_EQ(out.size(), 20u * 240 * 2);
  for (size_t k = 0; k < out.size() / 2; ++k) {
    // Front left, front right, centre, low frequency, rear left, rear right.
    const double left = in[0][k] + 0.707 * in[2][k] + 0.251 * in[3][k] + 0.707 * in[4][k];
    const double right = in[1][k] + 0.707 * in[2][k] + 0.251 * in[3][k] + 0.707 * in[5][k];
    // The down-mix result is a whole number and the reference is not, so an exact comparison would
    // fail.
    ASSERT_NEAR(out[2 * k], left, 1.0) << k;
    ASSERT_NEAR(out[2 * k + 1], right, 1.0) << k;
  }
}

// The sink has a single input, yet the device must receive two-channel frames with the same sample
// on both sides.
TEST(SignalPath, MonoSinkPlaysOnBothChannels) {
  auto config = RendererConfig(11, 1, 0, 0, 1);
  config.mix_buffer_count = 1;
  zolt::test::Session s(config);
  s.sys.SetOutputChannelCount(2);
  const std::vector<int16_t> in = Sine(440, 48000, 4800, 12000);
  Voice(s.builder, 0, in, 48000, 0, 2, 0);
  s.builder.Mix(0, 1, 0x7FFFFFFF);
  Sink(s.builder, {0});
  ASSERT_EQ(s.Update(), 0u);
  const std::vector<int16_t> out = RunFrames(s.sys, 10);
  ASSERT_EQ(out.size(), 10u * 240 * 2);
  for (size_t k = 0; k < out.size() / 2; ++k) {
    // Equality is exact: at volume 1 and with equal rates, 16-bit samples must pass through the
    // float mix unchanged.
    ASSERT_EQ(out[2 * k], in[k]) << k;
    ASSERT_EQ(out[2 * k + 1], in[k]) << k;
  }
}

}  // namespace
