// A realistic frame: 96 voices (16-bit PCM and ADPCM, 22.05, 32 and 48 kHz,
// high-quality conversion) into 4 sub mixes over 24 mix buffers, a 6-channel
// final mix and sink at 32 kHz with upsampling. The DSP pass reports its
// real-time factor (5 ms of audio per pass; target at least 20), generation
// is timed next to it, and both report heap allocations per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kernel/mem.h"
#include "services/audren/Dsp/command_list.h"
#include "services/audren/hardware_device.h"
#include "services/audren/update_builder.h"
#include "common/counting_new.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::UpdateBuilder;

class NullDevice final : public audren::IHardwareDevice {
 public:
  void SetVolume(float) override {}
  float GetVolume() override { return 1.0f; }
  uint32_t GetSampleRate() override { return 48000; }
  uint32_t GetChannelCount() override { return 6; }
  void AppendBuffer(audren::Span<const int16_t> samples, uint32_t) override {
    benchmark::DoNotOptimize(samples.data());
  }
  uint64_t GetQueuedNanoseconds() override { return UINT64_MAX; }
};

template <typename T>
void Put(std::vector<uint8_t>& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(T));
}

struct Fixture {
  Fixture() : config(Config()), builder(config) {
    const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(config);
    sys.Initialize(config, 1, std::vector<uint8_t>(size), 0, size, 0, 0);
    sys.SetOutputChannelCount(6);
    // One block for all voice data: 0x10000 PCM samples fill the first 0x20000 bytes, 0x8000 bytes
    // of ADPCM follow, and sixteen coefficients sit at 0x30000.
    const uint64_t guest = zolt::mem::alloc_kernel(0x40000, 0x1000);
    auto* pcm = reinterpret_cast<int16_t*>(guest);
    for (size_t i = 0; i < 0x10000; ++i) pcm[i] = static_cast<int16_t>((i * 2654435761u) >> 18);
    // ADPCM frames: a header naming predictor 0 at scale 7, then noise.
    auto* adpcm = reinterpret_cast<uint8_t*>(guest + 0x20000);
    for (size_t i = 0; i < 0x8000; ++i) adpcm[i] = i % 8 == 0 ? 0x07 : static_cast<uint8_t>((i * 2654435761u) >> 24);
    auto* coefficients = reinterpret_cast<int16_t*>(guest + 0x30000);
    // The frames name predictor 0, so only the first pair counts. On the format's scale of 2048 it
    // predicts the last sample less half the one before, a filter that dies away rather than
    // grows.
    for (int k = 0; k < 16; ++k) coefficients[k] = static_cast<int16_t>(k % 2 ? -1024 : 2048);
    UpdateBuilder& b = builder;
    b.Pool(0, guest, 0x40000, 4);
    const uint32_t rates[] = {48000, 32000, 22050};
    for (uint32_t i = 0; i < config.voice_count; ++i) {
      // Formats alternate and rates take turns, so the pattern repeats every 6 voices and each
      // pair of format and rate gets 96 / 6 = 16 voices.
      const uint8_t format = i % 2 ? 6 : 2;
      b.Voice(i, format, rates[i % 3], 1, i);
      Put<uint32_t>(b.voices, b.VoiceAt(i, 0x58), 1 + i % 4);
      Put<uint32_t>(b.voices, b.VoiceAt(i, 0x3C), 1);
      b.voices[b.VoiceAt(i, 0x15E)] = 1;
      if (format == 6) {
        Put<uint64_t>(b.voices, b.VoiceAt(i, 0x48), guest + 0x30000);
        Put<uint64_t>(b.voices, b.VoiceAt(i, 0x50), 32);
      }
      // The ends are counted in samples, the sizes in bytes: 0x8000 bytes are 4096 ADPCM frames of
      // 14, which is 57344 samples, or 0x4000 samples of PCM16.
      if (format == 6) b.WaveBuffer(i, 0, guest + 0x20000, 0x8000, 0, 0x8000 / 8 * 14);
      else b.WaveBuffer(i, 0, guest + 0x800 * (i % 32), 0x8000, 0, 0x4000);
      b.voices[b.VoiceAt(i, 0x60) + 0x18] = 1;  // looping without end
      Put<int32_t>(b.voices, b.VoiceAt(i, 0x60) + 0x1C, -1);
      for (uint32_t j = 0; j < 4; ++j) Put<float>(b.channels, i * 0x70 + 4 + 4 * j, 0.25f);
    }
    b.Mix(0, 6, 0x7FFFFFFF);
    for (uint32_t m = 1; m <= 4; ++m) {
      b.Mix(m, 4, 0);
      // Four entries for a sub mix's four buffers, each to the final buffer of the same index; no
      // gain is set here towards the final mix's buffers 4 and 5.
      for (uint32_t k = 0; k < 4; ++k) Put<float>(b.mixes, m * 0x930 + 0x24 + (k * 24 + k) * 4, 0.5f);
    }
    uint8_t* sink = b.Sink(0, 1);
    const uint32_t six = 6;
    // The count takes four bytes, so it is copied from a uint32_t, and the six buffer indexes
    // follow right behind it at 0x124.
    std::memcpy(sink + 0x120, &six, 4);
    for (uint8_t k = 0; k < 6; ++k) sink[0x124 + k] = k;
    output.resize(b.OutputSize());
    performance.resize(0x10000);
    // Stops at once if the update is refused, as both benchmarks would otherwise report figures
    // for a frame that lacks its voices.
    if (sys.Update(output, performance, b.Build()) != 0) std::abort();
    sys.SetStarted(true);
    // Done once here so that neither benchmark measures this first frame.
    sys.GenerateCommandList();  // the voices take their wave buffers
  }
  static audren::AudioRendererConfiguration Config() {
    auto c = zolt::test::RendererConfig(11, 96, 4, 0, 1);
    c.sample_rate = 32000;
    c.sample_count = 160;
    return c;
  }
  audren::AudioRendererConfiguration config;
  UpdateBuilder builder;
  audren::AudioRenderSystem sys;
  std::vector<uint8_t> output, performance;
  NullDevice device;
};

// Both benchmarks share one renderer, built at first use and kept, so its state carries over from
// one to the other. Each calls this ahead of its loop, which keeps the setup out of the timing.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_DspPassOfARealisticFrame(benchmark::State& state) {
  Fixture& f = Shared();
  auto list = f.sys.GenerateCommandList();
  list->output_device = &f.device;
  // Read after the list is made, so the generation's allocations are left out of the DSP figure.
  const uint64_t before = benchalloc::allocations();
  for (auto _ : state) list->ProcessCommands();
  state.counters["commands"] = static_cast<double>(list->commands.size());
  state.counters["allocs/frame"] =
      static_cast<double>(benchalloc::allocations() - before) / static_cast<double>(state.iterations());
  // 5 ms of audio per pass, per second of processing: the real-time factor.
  state.counters["realtime_factor"] =
      benchmark::Counter(0.005 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DspPassOfARealisticFrame);

void BM_GenerateARealisticFrame(benchmark::State& state) {
  Fixture& f = Shared();
  const uint64_t before = benchalloc::allocations();
  for (auto _ : state) {
    // The list is released at the end of each iteration, so the time covers freeing it as well as
    // building it. Nothing is processed here, and no device is attached.
    auto list = f.sys.GenerateCommandList();
    benchmark::DoNotOptimize(list.get());
  }
  state.counters["allocs/frame"] =
      static_cast<double>(benchalloc::allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GenerateARealisticFrame);

}  // namespace
