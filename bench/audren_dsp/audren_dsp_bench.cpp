// Per 240 samples (one 5 ms frame at 48 kHz), each pair in one run:
// - vector volume and mix commands next to the per-sample rule (target:
//   at least 2x faster, results equal; a pair whose results differ fails);
// - the high-quality resampler next to a plain 8-tap dot product over the
//   same input (target: at most 1.5x);
// - ADPCM decoding next to PCM16 decoding of the same sample count;
// - a 6-channel 32 kHz frame through down-mix, upsampler and device sink.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "services/audren/Dsp/command_list.h"
#include "services/audren/Dsp/data_source_helper.h"
#include "services/audren/Dsp/mix_command.h"
#include "services/audren/Dsp/output_command.h"
#include "services/audren/Dsp/resampler_helper.h"
#include "services/audren/Dsp/upsampler.h"
#include "services/audren/Server/command_buffer.h"
#include "services/audren/Server/command_processing_time_estimator.h"
#include "services/audren/hardware_device.h"
#include "services/audren/host_audio_device.h"

namespace {

namespace audren = zolt::audren;
constexpr uint32_t kSamples = 240;

// The fixed seed gives the same samples on each run. Each value is a whole number in the 16-bit
// range, and an odd second draw adds 0.5, so about half the inputs carry a fraction; a float holds
// them all exactly.
std::vector<float> RandomSamples(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(d(rng)) + (d(rng) & 1 ? 0.5f : 0.0f);
  return v;
}

struct Buffers {
  Buffers() : storage(kSamples * 3), list(kSamples, 48000, storage.data(), storage.size(), 3) {
    const auto in = RandomSamples(kSamples, 1);
    std::copy(in.begin(), in.end(), storage.begin());
  }
  float* buffer(uint32_t b) { return storage.data() + b * kSamples; }
  // Must stay declared ahead of list: members are built in declaration order, and the list's
  // constructor takes this vector's address and size. Resizing the vector later could leave the
  // list with a stale address.
  std::vector<float> storage;
  audren::CommandList list;
};

constexpr float kVolume = 0.7071f;

// The per-sample rules, kept to one sample at a time.
__attribute__((optimize("no-tree-vectorize"))) void ScalarVolume(float* out, const float* in, float v, uint32_t n) {
  // nearbyint follows the current rounding mode, by default nearest with ties to even: 100 *
  // 0.7071 = 70.71 gives 71.
  for (uint32_t k = 0; k < n; ++k) out[k] = std::nearbyint(in[k] * v);
}
__attribute__((optimize("no-tree-vectorize"))) void ScalarMix(float* out, const float* in, float v, uint32_t n) {
  // Only the product is rounded, then added to what the output holds. With out 0.5 and in 1 the
  // result is 0.5 + 1 = 1.5, where rounding the sum 1.2071 would give 1.
  for (uint32_t k = 0; k < n; ++k) out[k] += std::nearbyint(in[k] * v);
}

// Compares bits, which is stricter than ==: 0.0 and -0.0 count as different. An input of -0.5 at
// kVolume rounds to -0.0, so the vector code has to match the sign of zero too.
bool SameBits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

void BM_VolumeScalarRule(benchmark::State& state) {
  Buffers f;
  for (auto _ : state) {
    ScalarVolume(f.buffer(1), f.buffer(0), kVolume, kSamples);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VolumeScalarRule);

void BM_VolumeCommand(benchmark::State& state) {
  Buffers f;
  audren::VolumeCommand command;
  command.input = 0;
  command.output = 1;
  command.volume = kVolume;
  for (auto _ : state) {
    command.Process(f.list);
    benchmark::ClobberMemory();
  }
  std::vector<float> expected(kSamples);
  // Volume overwrites its output instead of adding to it, so the buffer left by the last timed
  // pass can be checked against the rule directly, outside the timing.
  ScalarVolume(expected.data(), f.buffer(0), kVolume, kSamples);
  if (!SameBits(expected.data(), f.buffer(1), kSamples)) state.SkipWithError("vector volume differs from the rule");
}
BENCHMARK(BM_VolumeCommand);

void BM_MixScalarRule(benchmark::State& state) {
  Buffers f;
  for (auto _ : state) {
    ScalarMix(f.buffer(1), f.buffer(0), kVolume, kSamples);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MixScalarRule);

void BM_MixCommand(benchmark::State& state) {
  Buffers f;
  audren::MixCommand command;
  command.input = 0;
  command.output = 1;
  command.volume = kVolume;
  for (auto _ : state) {
    command.Process(f.list);
    benchmark::ClobberMemory();
  }
  // One more pass of each from the same start must agree.
  const auto start = RandomSamples(kSamples, 2);
  // The timed passes kept adding to buffer 1, so its contents depend on the iteration count; both
  // sides restart from these samples.
  std::copy(start.begin(), start.end(), f.buffer(1));
  std::vector<float> expected(start);
  ScalarMix(expected.data(), f.buffer(0), kVolume, kSamples);
  command.Process(f.list);
  if (!SameBits(expected.data(), f.buffer(1), kSamples)) state.SkipWithError("vector mix differs from the rule");
}
BENCHMARK(BM_MixCommand);

// 32 kHz to 48 kHz: 160 inputs for 240 outputs.
constexpr float kRatio = 32000.0f / 48000.0f;

std::vector<int16_t> ResamplerInput() {
  // The dot product starts its last output at about 239 * 2/3 = 159 and reads 8 samples from
  // there, up to index 166, well inside these 256.
  std::vector<int16_t> x(kSamples + 16);
  for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<int16_t>(12000.0 * std::sin(0.3 * n));
  return x;
}

void BM_PlainDotProduct8(benchmark::State& state) {
  const auto x = ResamplerInput();
  const auto& row = audren::ResamplerHelper::HighCurveLut1F()[40];
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    float f = 0.0f;
    size_t i = 0;
    for (uint32_t k = 0; k < kSamples; ++k) {
      float acc = 0.0f;
      for (size_t j = 0; j < 8; ++j) acc = std::fma(static_cast<float>(x[i + j]), row[j], acc);
      out[k] = acc;
      // f is the position between two inputs and i the input it starts from. The ratio 2/3 takes f
      // to 0.667, 1.333 and 1.0, so i moves by 0, 1 and 1: two inputs for three outputs.
      f += kRatio;
      const float whole = std::trunc(f);
      i += static_cast<size_t>(whole);
      f -= whole;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainDotProduct8);

void BM_ResampleHighQuality(benchmark::State& state) {
  const auto x = ResamplerInput();
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    float fraction = 0.0f;
    audren::ResamplerHelper::Resample(out, x, kRatio, fraction, kSamples, audren::SampleRateConversionQuality::High);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ResampleHighQuality);

// One 240-sample frame decoded as it is (no conversion) from a buffer that
// holds far more, rewound each time.
void DecodeFrame(benchmark::State& state, audren::SampleFormat format) {
  const uint32_t frames = 2000;
  // Both buffers hold 2000 * 14 = 28000 samples. ADPCM packs 14 samples in 8 bytes, a header and
  // seven bytes of two 4-bit codes; PCM16 needs 28 bytes for them.
  std::vector<uint8_t> data(format == audren::SampleFormat::Adpcm ? frames * 8 : frames * 14 * 2);
  std::mt19937 rng(3);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  if (format == audren::SampleFormat::Adpcm) {
    // The random header bytes are replaced: the high nibble names the predictor, kept to 0 to 7 as
    // there are eight coefficient pairs, and the low nibble is a scale of 2. Frame 3 gets 0x32.
    for (uint32_t f = 0; f < frames; ++f) data[f * 8] = static_cast<uint8_t>(((f % 8) << 4) | 2);
  }
  const std::array<int16_t, 16> coefficients{0, 0, 2048, 0, 3900, -1900, 3000, -1000, 1024, 1024, 2500, -500, 1800, 0, 0, 0};
  audren::WaveBuffer wb;
  wb.buffer = reinterpret_cast<uintptr_t>(data.data());
  wb.buffer_size = static_cast<uint32_t>(data.size());
  wb.end_offset = frames * 14;
  std::array<audren::WaveBuffer, 4> wbs{wb};
  audren::DataSourceHelper::WaveBufferInformation info;
  info.source_sample_rate = 48000;
  info.flags = audren::DataSourceHelper::kSkipConversion;
  info.format = format;
  info.coefficients = reinterpret_cast<uintptr_t>(coefficients.data());
  info.coefficients_size = sizeof coefficients;
  std::vector<float> out(kSamples);
  audren::VoiceState voice;
  voice.held[0] = true;
  for (auto _ : state) {
    // Goes back to the start when fewer than 240 samples are left: at offset 27840, after 116
    // frames, 27840 + 240 passes 28000. Only the offset is reset here; the rest of the voice state
    // carries on.
    if (voice.offset + kSamples > frames * 14) voice.offset = 0;
    audren::DataSourceHelper::ProcessWaveBuffers(out, info, wbs, voice, 48000, kSamples);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_DecodePcm16(benchmark::State& state) { DecodeFrame(state, audren::SampleFormat::PcmInt16); }
BENCHMARK(BM_DecodePcm16);
void BM_DecodeAdpcm(benchmark::State& state) { DecodeFrame(state, audren::SampleFormat::Adpcm); }
BENCHMARK(BM_DecodeAdpcm);

class DiscardDevice final : public audren::IHardwareDevice {
 public:
  void SetVolume(float) override {}
  float GetVolume() override { return 1.0f; }
  uint32_t GetSampleRate() override { return 48000; }
  uint32_t GetChannelCount() override { return 2; }
  void AppendBuffer(audren::Span<const int16_t> samples, uint32_t) override { benchmark::DoNotOptimize(samples.data()); }
  uint64_t GetQueuedNanoseconds() override { return ~uint64_t{0}; }
};

// A 32 kHz session's final mix of six buffers: folded to two, raised to
// 48 kHz and handed to a stereo device as the generator lays it out.
void BM_SixChannelOutputFrame(benchmark::State& state) {
  std::vector<float> mix = RandomSamples(160 * 12, 4);
  std::vector<float> area(1440);
  audren::UpsamplerManager manager(area, 1);
  audren::UpsamplerInfo* upsampler = manager.Allocate();
  DiscardDevice device;
  audren::CommandProcessingTimeEstimatorVersion5 estimator(160, 6);
  const std::array<uint8_t, 6> inputs{0, 1, 2, 3, 4, 5};
  std::vector<float> buffers(mix);
  audren::CommandList list(160, 32000, buffers.data(), buffers.size(), 12);
  list.output_device = &device;
  audren::CommandBuffer commands(list, estimator);
  // The three commands are generated once, outside the loop, in the order they depend on each
  // other. The same indexes are given as inputs and outputs, so the fold writes over buffers it
  // reads.
  commands.GenerateDownMixSurroundToStereo(0, inputs, inputs, audren::Constants::DefaultSurroundToStereoCoefficients,
                                           audren::kSinkNodeId);
  commands.GenerateUpsample(0, *upsampler, 6, inputs, 12, 160, 32000, audren::kSinkNodeId);
  const audren::DeviceSinkSource sink{6, inputs, upsampler};
  commands.GenerateDeviceSink(0, sink, buffers, audren::kSinkNodeId);
  for (auto _ : state) {
    // A second pass without this copy would fold buffers that are already folded. The 1920 floats
    // copied are part of the measured time.
    std::copy(mix.begin(), mix.end(), buffers.begin());  // the down-mix works in place
    list.ProcessCommands();
  }
}
BENCHMARK(BM_SixChannelOutputFrame);

}  // namespace
