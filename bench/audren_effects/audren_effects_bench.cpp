// Effects per 240-sample frame. The 6-channel delay runs next to six plain
// ring buffers making the same reads and writes (target: at most 2x), the
// 6-channel reverb next to four plain rings with the same taps (at most
// 2.5x), and the realistic frame of the main road with a 6-channel reverb,
// a 3D reverb and a limiter on its final mix reports its real-time factor
// (target at least 20), at pitch 1 and with its voices pitched.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kernel/mem.h"
#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/delay_command.h"
#include "services/audren/Dsp/reverb_command.h"
#include "services/audren/dsp_test_util.h"
#include "services/audren/hardware_device.h"
#include "services/audren/update_builder.h"

namespace {

namespace audren = zolt::audren;
using zolt::test::ListFixture;
using zolt::test::UpdateBuilder;

constexpr uint32_t kS = 240;

// As many bytes are written as T has, and nothing checks that they fit, so callers name T: a plain
// 6 at 0x0C would write four bytes and spill over the field at 0x0E. memcpy also allows offsets
// that aren't aligned for T.
template <size_t N, typename T>
void Put(std::array<uint8_t, N>& p, size_t at, T v) {
  std::memcpy(p.data() + at, &v, sizeof(T));
}
template <typename T>
void Put(uint8_t* p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof(T));
}
template <typename T>
void Put(std::vector<uint8_t>& v, size_t at, T value) {
  std::memcpy(v.data() + at, &value, sizeof(T));
}

void Noise(ListFixture& f, uint32_t channels) {
  for (uint32_t c = 0; c < channels; ++c) {
    // The 32-bit product wraps, its top 15 bits are reduced to 0 to 19999, and the subtraction
    // makes that -10000 to 9999. Sample 1 of channel 0: 2654435761 >> 17 = 20251, then 251, then
    // -9749.
    for (uint32_t k = 0; k < kS; ++k) f.buffer(c)[k] = static_cast<float>(((k * 2654435761u + c * 977u) >> 17) % 20000) - 10000.0f;
  }
}

template <size_t N>
void SixChannels(std::array<uint8_t, N>& p, std::vector<uint16_t>& in, std::vector<uint16_t>& out) {
  for (uint8_t c = 0; c < 6; ++c) {
    // The parameter names channels 0 to 5 for both input and output, while the lists send the
    // outputs to buffers 6 to 11. The inputs are thus not written over, and each pass reads the
    // same noise.
    p[c] = c;
    p[6 + c] = c;
    in.push_back(c);
    out.push_back(static_cast<uint16_t>(6 + c));
  }
  Put<N, uint16_t>(p, 0x0C, 6);
  Put<N, uint16_t>(p, 0x0E, 6);
}

void BM_Delay6Channels(benchmark::State& state) {
  ListFixture f(kS, 12);
  Noise(f, 6);
  audren::DelayCommand c;
  SixChannels(c.parameter, c.inputs, c.outputs);
  Put<0x35, uint32_t>(c.parameter, 0x10, 100);
  Put<0x35, uint32_t>(c.parameter, 0x14, 80);
  // 48000 with 14 fraction bits; on that scale the 0x2000 in the six fields after it is 0.5.
  Put<0x35, uint32_t>(c.parameter, 0x18, 48000u << 14);
  for (size_t at = 0x1C; at <= 0x30; at += 4) Put<0x35, uint32_t>(c.parameter, at, 0x2000);
  c.state = {std::make_shared<audren::EffectStateHolder>(), uint64_t{1} << 30};
  c.work_buffer = 1;
  c.effect_enabled = true;
  c.Process(f.list);
  // Set after one untimed pass with the starting value, so the setup done by that first pass stays
  // out of the figures.
  c.parameter[0x34] = 2;
  for (auto _ : state) {
    c.Process(f.list);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Delay6Channels);

// Six rings, each with its own index as each delay line has: per sample and
// ring one read, one write of a low-passed feed mixing three rings, and the
// dry/wet output.
void BM_PlainRings6Channels(benchmark::State& state) {
  ListFixture f(kS, 12);
  Noise(f, 6);
  const uint32_t n = 80 * 48;
  std::vector<std::vector<float>> rings(6, std::vector<float>(n + 1, 0.0f));
  std::array<float, 6> memory{};
  std::array<uint32_t, 6> w{};
  for (auto _ : state) {
    for (uint32_t k = 0; k < kS; ++k) {
      float d[6];
      // All six reads come before any write. Feed 4 mixes rings 4, 0 and 2, and by then the slots
      // read here in rings 0 and 2 have been overwritten.
      for (int c = 0; c < 6; ++c) d[c] = rings[static_cast<size_t>(c)][w[static_cast<size_t>(c)]];
      for (int c = 0; c < 6; ++c) {
        const float in = f.buffer(static_cast<uint32_t>(c))[k] * 64.0f;
        // The feedback gains add up to 0.3 + 0.2 + 0.2 = 0.7 and the low-pass weights to 1, so the
        // rings stay bounded however many passes run.
        const float feed = in * 0.5f + 0.3f * d[c] + 0.2f * d[(c + 2) % 6] + 0.2f * d[(c + 4) % 6];
        memory[static_cast<size_t>(c)] = 0.4f * memory[static_cast<size_t>(c)] + 0.6f * feed;
        uint32_t& i = w[static_cast<size_t>(c)];
        rings[static_cast<size_t>(c)][i] = memory[static_cast<size_t>(c)];
        if (++i >= n - 1) i = 0;
        f.buffer(static_cast<uint32_t>(6 + c))[k] = (in * 0.5f + d[c] * 0.5f) / 64.0f;
      }
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainRings6Channels);

void BM_Reverb6Channels(benchmark::State& state) {
  ListFixture f(kS, 12);
  Noise(f, 6);
  audren::ReverbCommand c;
  SixChannels(c.parameter, c.inputs, c.outputs);
  Put<0x41, uint32_t>(c.parameter, 0x10, 48u << 14);
  Put<0x41, uint32_t>(c.parameter, 0x14, 1);
  Put<0x41, int32_t>(c.parameter, 0x18, 0x2000);
  Put<0x41, int32_t>(c.parameter, 0x1C, 10 << 14);
  Put<0x41, uint32_t>(c.parameter, 0x20, 1);
  for (size_t at = 0x24; at <= 0x3C; at += 4) Put<0x41, int32_t>(c.parameter, at, 0x2000);
  // 0x28 lies inside the range the loop above fills, so this has to come after it, or the loop
  // would put 0x2000 back. With 14 fraction bits 0x8000 is 2.0.
  Put<0x41, int32_t>(c.parameter, 0x28, 0x8000);
  c.state = {std::make_shared<audren::EffectStateHolder>(), uint64_t{1} << 30};
  c.work_buffer = 1;
  c.effect_enabled = true;
  c.Process(f.list);
  c.parameter[0x40] = 2;
  for (auto _ : state) {
    c.Process(f.list);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Reverb6Channels);

// Four rings standing for the network plus a pre-delay ring with ten taps
// read for twenty contributions, as the 6-channel reverb reads them.
void BM_PlainRingsWithReverbTaps(benchmark::State& state) {
  ListFixture f(kS, 12);
  Noise(f, 6);
  const uint32_t lengths[4] = {2590, 3801, 5579, 8190};
  std::vector<std::vector<float>> rings;
  for (uint32_t n : lengths) rings.emplace_back(n + 1, 0.0f);
  std::vector<float> pre(7201, 0.0f);
  const uint32_t taps[10] = {481, 1049, 745, 1018, 980, 2309, 1546, 1901, 1498, 1671};
  uint32_t w[4] = {}, pw = 0;
  for (auto _ : state) {
    for (uint32_t k = 0; k < kS; ++k) {
      float acc[6] = {};
      // Each tap is read for two neighbouring outputs: tap 2 goes to channels 4 and 5, tap 3 to
      // channels 0 and 1. Of the twenty, channels 0 and 1 get four each and the rest three.
      for (int e = 0; e < 20; ++e) {
        // Signed, as the tap can lie before the start of the ring: 0 - 481 + 7200 = 6719. The
        // longest tap, 2309, is shorter than the ring, so one addition is enough.
        int64_t i = int64_t{pw} - taps[e / 2];
        if (i < 0) i += 7200;
        acc[e % 6] += pre[static_cast<size_t>(i)] * 0.5f;
      }
      float s = 0.0f;
      for (uint32_t c = 0; c < 6; ++c) s += f.buffer(c)[k] * 64.0f;
      pre[pw] = s;
      if (++pw >= 7199) pw = 0;
      float r[4];
      for (int i = 0; i < 4; ++i) r[i] = rings[static_cast<size_t>(i)][w[i]];
      // Each ring is fed from two others. The mix doubles the sum of squares and the 0.5 below
      // quarters it, so the loop loses half its energy each round and can't build up: r = {1, 0,
      // 0, 0} feeds back {0, -0.5, 0.5, 0}.
      const float m[4] = {r[1] + r[2], -r[0] - r[3], r[0] - r[3], r[1] - r[2]};
      for (int i = 0; i < 4; ++i) {
        rings[static_cast<size_t>(i)][w[i]] = m[i] * 0.5f + s * 0.1f;
        if (++w[i] >= lengths[i] - 1) w[i] = 0;
      }
      for (uint32_t c = 0; c < 6; ++c) f.buffer(6 + c)[k] = (acc[c] + r[c % 4]) / 64.0f;
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainRingsWithReverbTaps);

class NullDevice final : public audren::IHardwareDevice {
 public:
  void SetVolume(float) override {}
  float GetVolume() override { return 1.0f; }
  uint32_t GetSampleRate() override { return 48000; }
  uint32_t GetChannelCount() override { return 6; }
  void AppendBuffer(audren::Span<const int16_t> samples, uint32_t) override { benchmark::DoNotOptimize(samples.data()); }
  uint64_t GetQueuedNanoseconds() override { return UINT64_MAX; }
};

// The main road's realistic frame (96 voices into 4 sub mixes, a 6-channel
// final mix and sink at 32 kHz) with the three effects on the final mix.
// At pitch 1 the voices' rates step the resampler by 1.5, 1 and 0.689...,
// ratios whose float steps are all exact; pitched (1.01 to 1.07, as a game
// bends them), 36 of the 96 voices step by ratios whose steps round.
struct RealisticFrame {
  explicit RealisticFrame(bool pitched) : config(Config()), builder(config) {
    const uint64_t size = audren::AudioRenderSystem::GetWorkBufferSize(config);
    sys.Initialize(config, 1, std::vector<uint8_t>(size), 0, size, 0, 0);
    sys.SetOutputChannelCount(6);
    const uint64_t guest = zolt::mem::alloc_kernel(0x40000, 0x1000);
    auto* pcm = reinterpret_cast<int16_t*>(guest);
    for (size_t i = 0; i < 0x10000; ++i) pcm[i] = static_cast<int16_t>((i * 2654435761u) >> 18);
    auto* adpcm = reinterpret_cast<uint8_t*>(guest + 0x20000);
    for (size_t i = 0; i < 0x8000; ++i) adpcm[i] = i % 8 == 0 ? 0x07 : static_cast<uint8_t>((i * 2654435761u) >> 24);
    auto* coefficients = reinterpret_cast<int16_t*>(guest + 0x30000);
    for (int k = 0; k < 16; ++k) coefficients[k] = static_cast<int16_t>(k % 2 ? -1024 : 2048);
    const uint64_t work_bytes = 0x100000;
    const uint64_t work = zolt::mem::alloc_kernel(3 * work_bytes, 0x1000);
    UpdateBuilder& b = builder;
    b.Pool(0, guest, 0x40000, 4);
    b.Pool(1, work, 3 * work_bytes, 4);
    const uint32_t rates[] = {48000, 32000, 22050};
    for (uint32_t i = 0; i < config.voice_count; ++i) {
      const uint8_t format = i % 2 ? 6 : 2;
      b.Voice(i, format, rates[i % 3], 1, i);
      if (pitched) Put<float>(b.voices, b.VoiceAt(i, 0x1C), 1.0f + 0.01f * static_cast<float>(1 + i % 7));
      // Spreads the voices over sub mixes 1 to 4, 24 to each. Even voices are PCM, so mixes 1 and
      // 3 get PCM and mixes 2 and 4 get ADPCM.
      Put<uint32_t>(b.voices, b.VoiceAt(i, 0x58), 1 + i % 4);
      Put<uint32_t>(b.voices, b.VoiceAt(i, 0x3C), 1);
      b.voices[b.VoiceAt(i, 0x15E)] = 1;
      if (format == 6) {
        Put<uint64_t>(b.voices, b.VoiceAt(i, 0x48), guest + 0x30000);
        Put<uint64_t>(b.voices, b.VoiceAt(i, 0x50), 32);
      }
      // The PCM voices, all even, start 0x1000 bytes apart at 16 places. The last start, 0xF000,
      // plus 0x8000 bytes ends at 0x17000, short of the ADPCM data at 0x20000.
      if (format == 6) b.WaveBuffer(i, 0, guest + 0x20000, 0x8000, 0, 0x8000 / 8 * 14);
      else b.WaveBuffer(i, 0, guest + 0x800 * (i % 32), 0x8000, 0, 0x4000);
      b.voices[b.VoiceAt(i, 0x60) + 0x18] = 1;
      Put<int32_t>(b.voices, b.VoiceAt(i, 0x60) + 0x1C, -1);
      for (uint32_t j = 0; j < 4; ++j) Put<float>(b.channels, i * 0x70 + 4 + 4 * j, 0.25f);
    }
    b.Mix(0, 6, 0x7FFFFFFF);
    for (uint32_t m = 1; m <= 4; ++m) {
      b.Mix(m, 4, 0);
      // Writes the diagonal of a table with 24 gains per row: for k = 2 the entry is 50, which is
      // 200 bytes in. Buffer k of a sub mix goes to buffer k of the final mix at 0.5.
      for (uint32_t k = 0; k < 4; ++k) Put<float>(b.mixes, m * 0x930 + 0x24 + (k * 24 + k) * 4, 0.5f);
    }
    const auto effect = [&](uint32_t i, uint8_t type) {
      uint8_t* e = b.Effect(i, type, 0, static_cast<int32_t>(i));
      Put<uint64_t>(e, 0x08, work + i * work_bytes);
      Put<uint64_t>(e, 0x10, work_bytes);
      uint8_t* p = e + 0x20;
      for (uint8_t c = 0; c < 6; ++c) {
        // Inputs and outputs name the same buffers, so the effects work in place on the final mix,
        // unlike the single-effect benchmarks above.
        p[c] = c;
        p[6 + c] = c;
      }
      Put<uint16_t>(p, 0x0C, 6);
      Put<uint16_t>(p, 0x0E, 6);
      return p;
    };
    uint8_t* reverb = effect(0, 4);
    // The final mix runs at 32 kHz, so this is 32 where the reverb benchmark at 48 kHz has 48; the
    // 3D reverb below takes 32000 unshifted.
    Put<uint32_t>(reverb, 0x10, 32u << 14);
    Put<uint32_t>(reverb, 0x14, 1);
    Put<int32_t>(reverb, 0x18, 0x2000);
    Put<uint32_t>(reverb, 0x20, 1);
    for (size_t at = 0x24; at <= 0x3C; at += 4) Put<int32_t>(reverb, at, 0x2000);
    uint8_t* r3d = effect(1, 5);
    Put<uint32_t>(r3d, 0x14, 32000);
    const float r3d_values[] = {-100.0f, 5000.0f, 1.5f, 0.5f, -1000.0f, -500.0f, -300.0f, 100.0f, 0.01f, 0.02f, 100.0f, 1.0f};
    for (size_t k = 0; k < 12; ++k) Put<float>(r3d, 0x18 + 4 * k, r3d_values[k]);
    uint8_t* limiter = effect(2, 7);
    const float limiter_values[] = {0.1f, 0.01f, 0.8f, 1.0f, 1.0f};
    for (size_t k = 0; k < 5; ++k) Put<float>(limiter, 0x24 + 4 * k, limiter_values[k]);
    Put<int32_t>(limiter, 0x38, 32);
    Put<int32_t>(limiter, 0x3C, 64);
    uint8_t* sink = b.Sink(0, 1);
    const uint32_t six = 6;
    std::memcpy(sink + 0x120, &six, 4);
    for (uint8_t k = 0; k < 6; ++k) sink[0x124 + k] = k;
    output.resize(b.OutputSize());
    performance.resize(0x10000);
    // A refused update stops the program, since the loop would otherwise time a frame without
    // these voices and effects.
    if (sys.Update(output, performance, b.Build()) != 0) std::abort();
    sys.SetStarted(true);
    sys.GenerateCommandList()->ProcessCommands();  // wave buffers taken, effect states built
  }
  static audren::AudioRendererConfiguration Config() {
    auto c = zolt::test::RendererConfig(11, 96, 4, 3, 1);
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

void Run(benchmark::State& state, RealisticFrame& f) {
  // Generated once and replayed, so only processing is timed; the endless loops of the wave
  // buffers keep the voices supplied for any number of passes.
  auto list = f.sys.GenerateCommandList();
  list->output_device = &f.device;
  for (auto _ : state) list->ProcessCommands();
  state.counters["commands"] = static_cast<double>(list->commands.size());
  // Seconds of audio divided by seconds of processing: 1000 passes are 5 s, and taking 0.25 s for
  // them gives 20.
  state.counters["realtime_factor"] =
      benchmark::Counter(0.005 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RealisticFrameWithEffects(benchmark::State& state) {
  // Static, because the library may call the function again while it looks for an iteration count;
  // the frame is built once and its state goes on from call to call.
  static RealisticFrame f(false);
  Run(state, f);
}
BENCHMARK(BM_RealisticFrameWithEffects);

void BM_RealisticFramePitchedWithEffects(benchmark::State& state) {
  static RealisticFrame f(true);
  Run(state, f);
}
BENCHMARK(BM_RealisticFramePitchedWithEffects);

}  // namespace
