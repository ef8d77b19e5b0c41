/*
 * Adds a 3D reverb to mix-buffer frames, one sample at a time. Process keeps one state between
 * frames, builds or retunes it as the status byte asks, and copies input to output when it has no
 * usable state. UpdateParameter turns the raw parameter bytes into gains, tap lengths and filter
 * coefficients, which ProcessReverb3dGeneric reads for each sample. The delay lines must exist
 * before UpdateParameter runs, because the decay filters are computed from their lengths.
 */
#include "services/audren/Dsp/reverb3d_command.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "services/audren/Server/update_types.h"

namespace zolt::audren {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

float F(const Reverb3dParameter& p, size_t offset) { return Load<float>(p.data(), offset); }
uint32_t ChannelCount(const Reverb3dParameter& p) { return Load<uint16_t>(p.data(), 0x0E); }
uint32_t SampleRate(const Reverb3dParameter& p) { return Load<uint32_t>(p.data(), 0x14); }
// Whole samples only: 44100 gives 44. A rate below 1000 gives 0, which Process refuses.
uint32_t SamplesPerMs(const Reverb3dParameter& p) { return SampleRate(p) / 1000u; }
bool Supported(uint32_t channels) { return channels == 1 || channels == 2 || channels == 4 || channels == 6; }

// 1 at or above 0, 0 at or below -5.3 (and for NaN), else 10^x.
float Threshold(float x) {
  if (x >= 0.0f) return 1.0f;
  if (!(x > -5.3f)) return 0.0f;
  return std::pow(10.0f, x);
}

constexpr int8_t kMonoEarlyOutput[20] = {};
constexpr int8_t kTaps20[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
constexpr int8_t kMonoLate[1] = {0};
constexpr int8_t kStereoEarlyOutput[20] = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1};
constexpr int8_t kStereoLate[2] = {0, 1};
constexpr int8_t kQuadEarlyOutput[20] = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3};
constexpr int8_t kQuadLate[4] = {0, 1, 2, 3};
// Each tap appears twice, once for an output of its own and once for output 5, so tap 0 feeds
// outputs 4 and 5, and tap 1 feeds 0 and 5.
constexpr int8_t kSurroundEarlyOutput[40] = {4, 5, 0, 5, 0, 5, 1, 5, 1, 5, 1, 5, 1, 5, 2, 5, 2, 5, 2, 5,
                                             1, 5, 1, 5, 1, 5, 0, 5, 0, 5, 0, 5, 0, 5, 3, 5, 3, 5, 3, 5};
constexpr int8_t kSurroundEarlyTap[40] = {0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,  7,  8,  8,  9,  9,
                                          10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18, 19, 19};
// -1 keeps output 4 out of the common late sum; the sample loop writes it separately through the
// centre line.
constexpr int8_t kSurroundLate[6] = {0, 1, 2, 3, -1, 3};

}  // namespace

// 2000 mB is a factor of ten in amplitude, so -2000 gives 0.1.
float MillibelGain(float v) { return Threshold(v / 2000.0f); }

const Reverb3dCommand::Tables& Reverb3dCommand::TablesFor(uint32_t channels) {
  static const Tables kMono{kMonoEarlyOutput, kTaps20, kMonoLate};
  static const Tables kStereo{kStereoEarlyOutput, kTaps20, kStereoLate};
  static const Tables kQuad{kQuadEarlyOutput, kTaps20, kQuadLate};
  static const Tables kSurround{kSurroundEarlyOutput, kSurroundEarlyTap, kSurroundLate};
  switch (channels) {
    case 1: return kMono;
    case 2: return kStereo;
    case 4: return kQuad;
    default: return kSurround;
  }
}

uint64_t Reverb3dState::SampleBytes(const Reverb3dParameter& p) {
  const uint32_t per_ms = SamplesPerMs(p);
  uint64_t floats = uint64_t{per_ms} * 400 + 1 + uint64_t{per_ms} * 5 + 1;
  for (size_t i = 0; i < 4; ++i) {
    floats += DelayLine3d::BufferFloats(per_ms, kFdnMaxTimes[i]) + DelayLine3d::BufferFloats(per_ms, kAllPassTimes1[i]) +
              DelayLine3d::BufferFloats(per_ms, kAllPassTimes2[i]);
  }
  return floats * sizeof(float);
}

Reverb3dState::Reverb3dState(const Reverb3dParameter& p) {
  const uint32_t per_ms = SamplesPerMs(p);
  for (size_t i = 0; i < 4; ++i) {
    fdn[i] = DelayLine3d(per_ms, kFdnMaxTimes[i]);
    all_pass1[i] = DecayDelay<DelayLine3d>(DelayLine3d(per_ms, kAllPassTimes1[i]));
    all_pass2[i] = DecayDelay<DelayLine3d>(DelayLine3d(per_ms, kAllPassTimes2[i]));
  }
  pre_delay = DelayLine3d(per_ms, per_ms * 400, 400.0f);
  centre = DelayLine3d(per_ms, per_ms * 5, 5.0f);
  UpdateParameter(p);
}

void Reverb3dState::UpdateParameter(const Reverb3dParameter& p) {
  const float fs = static_cast<float>(SampleRate(p));
  const float per_ms = static_cast<float>(SamplesPerMs(p));
  early_lengths.fill(0);
  dry_gain = F(p, 0x44);
  lp_memory = 0.0f;
  memory.fill(0.0f);

  const float room = F(p, 0x28);
  // Levels add in millibels, so their gains multiply: room -1000 and reflections -1000 together
  // give 0.1.
  early_gain = MillibelGain(std::min(room + F(p, 0x2C), 5000.0f));
  late_gain = MillibelGain(std::min(room + F(p, 0x30), 5000.0f));

  const float reference = F(p, 0x1C);
  const float x = F(p, 0x18) / 2000.0f;
  const float b = Threshold(x);
  // A gain of 1 needs no filter, and the formula below would divide by 1 - b = 0.
  if (b >= 1.0f) {
    lp = 0.0f;
    lp_complement = 1.0f;
  } else {
    const float c = std::cos(reference * 256.0f / fs * kPi / 180.0f);
    const float q = 2.0f - 2.0f * b * c;
    // The smaller root of (1-b)a^2 - qa + (1-b) = 0, which makes the one-pole's squared gain b at
    // the angle whose cosine is c. The roots multiply to 1, so the smaller is the stable one. With
    // b = 0.25 and c = 0, lp is about 0.451; with b = 0, lp is 1 and the input is muted.
    lp = (q - std::sqrt(q * q - 4.0f * (1.0f - b) * (1.0f - b))) / (2.0f * (1.0f - b));
    lp_complement = 1.0f - lp;
  }

  const float reflections = F(p, 0x38), reverb = F(p, 0x3C);
  // Held to the pre-delay line like the early taps: a longer tap would read
  // beyond the line.
  late_length = std::min(pre_delay.SampleCountMax(), Nearest((reflections + reverb) * 1000.0f * per_ms));
  all_pass_coefficient = F(p, 0x34) * 0.6f * 0.01f;

  const float density = F(p, 0x40), decay = F(p, 0x20), ratio = F(p, 0x24);
  const float omega = reference * 64.0f / fs * kPi / 180.0f;
  const float k = std::cos(omega) / std::sin(omega);
  for (size_t i = 0; i < 4; ++i) {
    fdn[i].SetDelay(kFdnMinTimes[i] + density / 100.0f * (kFdnMaxTimes[i] - kFdnMinTimes[i]));
    const float n = static_cast<float>(fdn[i].CurrentSampleCount() + all_pass1[i].CurrentSampleCount() +
                                       all_pass2[i].CurrentSampleCount());
    // Decibels lost in one trip through the line and its two all-passes, for 60 dB over the decay
    // time: 4800 samples at 48000 Hz with a 2 s decay give -3.
    const float s = -60.0f * n / (decay * fs);
    const float t = s / ratio;
    const float h = Threshold((t - s) / 40.0f);
    // The shelf passes v/h at zero frequency and v*h at the top, that is s and t decibels: a ratio
    // of 0.5 turns -3 into -6. From ratio 1 up, h is held at 1 and the filter is flat. The 0.7071
    // offsets the sqrt(2) growth of the feedback mix in the sample loop.
    const float v = Threshold((s + t) / 40.0f) * 0.7071f;
    b0[i] = (h * k + 1.0f) * v / (k + h);
    b1[i] = (1.0f - h * k) * v / (k + h);
    a1[i] = (k - h) / (k + h);
    all_pass1[i].g = all_pass_coefficient;
    all_pass2[i].g = -0.9f * all_pass_coefficient;
  }

  const uint32_t max = pre_delay.SampleCountMax();
  for (size_t i = 0; i < 20; ++i) {
    // A tap time of 0 leaves the reflections delay alone: 0.02 s at 48 samples per ms is 960.
    early_lengths[i] =
        std::min(max, Nearest((kEarlyTapTimes[i] * 1000.0f * (reverb * 0.9998f + 0.02f) + reflections * 1000.0f) * per_ms));
  }
}

void ProcessReverb3dGeneric(Reverb3dState& s, std::span<float* const> outputs, std::span<const float* const> inputs,
                            uint32_t samples, const Reverb3dCommand::Tables& t) {
  const size_t n = outputs.size();
  for (uint32_t k = 0; k < samples; ++k) {
    float e[6] = {};
    const float l = s.pre_delay.TapUnsafe(s.late_length, 1);
    for (size_t j = 0; j < t.early_output.size(); ++j) {
      const size_t tap = static_cast<size_t>(t.early_tap[j]);
      e[t.early_output[j]] += s.pre_delay.TapUnsafe(s.early_lengths[tap], 1) * Reverb3dState::kEarlyGains[tap];
    }
    float x[6];
    float sum = 0.0f;
    for (size_t c = 0; c < n; ++c) {
      // All inputs are taken before an output is written, so a buffer may serve as both.
      x[c] = inputs[c][k];
      sum += x[c];
      e[c] *= s.early_gain;
    }
    s.lp_memory = sum * s.lp_complement + s.lp_memory * s.lp;
    s.pre_delay.Update(s.lp_memory);
    float y[4];
    for (size_t i = 0; i < 4; ++i) {
      const float r = s.fdn[i].Read();
      y[i] = r * s.b0[i] + s.memory[i];
      s.memory[i] = r * s.b1[i] + y[i] * s.a1[i];
    }
    // Orthogonal rows of two unit terms each; with the 0.7071 already in y, the mix itself neither
    // adds nor removes energy.
    const float f[4] = {y[1] + y[2], -y[0] - y[3], y[0] - y[3], y[1] - y[2]};
    float o[4];
    for (size_t i = 0; i < 4; ++i) {
      o[i] = s.all_pass2[i].Update(s.all_pass1[i].Update(l * s.late_gain + f[i]));
      s.fdn[i].Update(o[i]);
    }
    for (size_t c = 0; c < n; ++c) {
      if (t.late_source[c] >= 0) outputs[c][k] = e[c] + o[t.late_source[c]] + x[c] * s.dry_gain;
    }
    if (n == 1) outputs[0][k] += o[1];
    if (n == 6) outputs[4][k] = e[4] + s.centre.Update((o[2] - o[3]) * 0.5f) + x[4] * s.dry_gain;
  }
}

void Reverb3dCommand::Process(CommandList& list) {
  const uint32_t channels = ChannelCount(parameter);
  EffectStateHolder* holder = state.holder.get();
  Reverb3dState* s = nullptr;
  if (effect_enabled && Supported(channels) && holder != nullptr && work_buffer != 0 && SamplesPerMs(parameter) != 0) {
    s = static_cast<Reverb3dState*>(holder->state.get());
    const uint8_t status = parameter[0x48];
    // Status 0 starts afresh, as does a missing state whatever the status. If the new one does not
    // fit, s stays null and the input is passed through.
    if (status == 0 || s == nullptr) {
      holder->state.reset();
      s = nullptr;
      if (StateFits(*holder, Reverb3dState::SampleBytes(parameter), state.size, "3D reverb")) {
        holder->state = std::make_unique<Reverb3dState>(parameter);
        s = static_cast<Reverb3dState*>(holder->state.get());
      }
    } else if (status == 1) {
      s->UpdateParameter(parameter);
    }
  }
  if (s == nullptr || inputs.size() < channels || outputs.size() < channels) {
    CopyEffectChannels(list, inputs, outputs);
    return;
  }
  float* out[6];
  const float* in[6];
  if (!EffectBuffers(list, inputs, outputs, channels, in, out)) return;
  ProcessReverb3dGeneric(*s, {out, channels}, {in, channels}, list.sample_count, TablesFor(channels));
}

}  // namespace zolt::audren
