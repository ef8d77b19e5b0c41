/*
 * Adds reverberation to one, two, four or six channels, one sample at a time, from delay lines
 * that persist between runs. Process decides from the enable flag, the status byte and the stored
 * state whether to build, retune or keep that state, and copies inputs to outputs when it has none
 * to use. Retuning turns raw parameter bytes into tap lengths, gains and filter coefficients,
 * which the sample loop reads but does not change. The loop takes its base, late, wet and dry
 * gains straight from the parameter block, so those follow the block without a retune.
 */
#include "services/audren/Dsp/reverb_command.h"

#include <algorithm>
#include <cmath>

#include "services/audren/Server/update_types.h"

namespace zolt::audren {
namespace {

constexpr float kQ14 = 1.0f / 16384.0f;
constexpr float kPi = 3.1415927f;

// Signed fixed point with 14 fraction bits: a raw 8192 reads as 0.5 and -16384 as -1.
float SQ14(const ReverbParameter& p, size_t offset) { return static_cast<float>(Load<int32_t>(p.data(), offset)) * kQ14; }
uint32_t ChannelCount(const ReverbParameter& p) { return Load<uint16_t>(p.data(), 0x0E); }
// The cast drops the fraction: raw 786432 gives 48, and a raw value below 16384 gives 0, which
// Process turns away because UpdateParameter divides by this result.
uint32_t SamplesPerMs(const ReverbParameter& p) {
  return static_cast<uint32_t>(static_cast<float>(Load<uint32_t>(p.data(), 0x10)) * kQ14);
}
// Modes past the tables read as the last row.
uint32_t Mode(const ReverbParameter& p, size_t offset) { return std::min<uint32_t>(Load<uint32_t>(p.data(), offset), 4); }
bool Supported(uint32_t channels) { return channels == 1 || channels == 2 || channels == 4 || channels == 6; }

// 1 at or above 0, 0 at or below -5.3 (and for NaN), else 10^x.
float Decibel(float x) {
  if (x >= 0.0f) return 1.0f;
  if (!(x > -5.3f)) return 0.0f;
  // x is a power of ten, not a count of decibels: -3 gives 0.001.
  return std::pow(10.0f, x);
}

float PreDelayMs(bool long_pre_delay) { return long_pre_delay ? 350.0f : 150.0f; }

constexpr int8_t kMonoEarlyOutput[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int8_t kTaps10[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr int8_t kMonoLateSource[4] = {0, 1, 2, 3};
constexpr int8_t kMonoLateOutput[4] = {0, 0, 0, 0};
constexpr int8_t kStereoEarlyOutput[10] = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1};
constexpr int8_t kStereoLateSource[4] = {2, 0, 3, 1};
constexpr int8_t kStereoLateOutput[4] = {0, 0, 1, 1};
constexpr int8_t kQuadEarlyOutput[10] = {0, 0, 1, 1, 0, 1, 2, 2, 3, 3};
constexpr int8_t kQuadLate[4] = {0, 1, 2, 3};
// Read together with kSurroundEarlyTap: each tap goes once to a main output and once to output 5,
// so output 5 gathers all ten taps, which the sample loop then scales by 0.2.
constexpr int8_t kSurroundEarlyOutput[20] = {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5};
constexpr int8_t kSurroundEarlyTap[20] = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9};
// Output 4 takes no network line directly; the sample loop feeds it from the centre line instead.
constexpr int8_t kSurroundLateSource[6] = {0, 1, 2, 3, -1, 3};
constexpr int8_t kSurroundLateOutput[6] = {0, 1, 2, 3, 4, 5};

}  // namespace

const ReverbCommand::Tables& ReverbCommand::TablesFor(uint32_t channels) {
  static const Tables kMono{kMonoEarlyOutput, kTaps10, kMonoLateSource, kMonoLateOutput};
  static const Tables kStereo{kStereoEarlyOutput, kTaps10, kStereoLateSource, kStereoLateOutput};
  static const Tables kQuad{kQuadEarlyOutput, kTaps10, kQuadLate, kQuadLate};
  static const Tables kSurround{kSurroundEarlyOutput, kSurroundEarlyTap, kSurroundLateSource, kSurroundLateOutput};
  switch (channels) {
    case 1: return kMono;
    case 2: return kStereo;
    case 4: return kQuad;
    default: return kSurround;
  }
}

// Must count the same lines, with the same times, as the constructor builds, since Process checks
// this size before constructing. Row 4 holds the longest time of each column in both tables, so
// lines sized by it have room for every mode that UpdateParameter may select.
uint64_t ReverbState::SampleBytes(const ReverbParameter& p, bool long_pre_delay) {
  const uint32_t per_ms = SamplesPerMs(p);
  uint64_t floats = DelayLine::BufferFloats(per_ms, PreDelayMs(long_pre_delay)) + DelayLine::BufferFloats(per_ms, 5.0f);
  for (size_t i = 0; i < 4; ++i)
    floats += DelayLine::BufferFloats(per_ms, kFdnTimes[4][i]) + DelayLine::BufferFloats(per_ms, kAllPassTimes[4][i]);
  return floats * sizeof(float);
}

ReverbState::ReverbState(const ReverbParameter& p, bool long_pre_delay_) : long_pre_delay(long_pre_delay_) {
  const uint32_t per_ms = SamplesPerMs(p);
  pre_delay = DelayLine(per_ms, PreDelayMs(long_pre_delay));
  centre = DelayLine(per_ms, 5.0f);
  for (size_t i = 0; i < 4; ++i) {
    fdn[i] = DelayLine(per_ms, kFdnTimes[4][i]);
    all_pass[i] = DecayDelay<DelayLine>(DelayLine(per_ms, kAllPassTimes[4][i]));
  }
  // Comes last because it reads the pre-delay's capacity and sets delays on the lines built above.
  UpdateParameter(p);
}

void ReverbState::UpdateParameter(const ReverbParameter& p) {
  const uint32_t per_ms = SamplesPerMs(p);
  const float fp = static_cast<float>(per_ms);
  const uint32_t early = Mode(p, 0x14), late = Mode(p, 0x20);
  const float pd = SQ14(p, 0x1C);
  const uint32_t P = pre_delay.SampleCountMax();
  const float early_gain = SQ14(p, 0x18);
  for (size_t i = 0; i < 10; ++i) {
    // The cap is applied before the 1 is added, so a length can reach P + 1. With pd = 0, mode 0
    // and 48 samples per ms, tap 1 gives 3.5 * 48 + 1 = 169.
    early_lengths[i] = std::min(P, Nearest((pd + kEarlyTapTimes[early][i]) * fp)) + 1;
    early_gains[i] = early_gain * kEarlyGains[early][i];
  }
  // In the stereo table taps 4 and 5 feed outputs 0 and 1, so halving both keeps the sides
  // balanced.
  if (ChannelCount(p) == 2) {
    early_gains[4] *= 0.5f;
    early_gains[5] *= 0.5f;
  }
  pre_delay_length = std::min(P, Nearest((pd + kPreDelayTimes[early]) * fp));

  const float c = std::cos(1280.0f / fp * kPi / 180.0f);
  const float h = SQ14(p, 0x2C);
  const float T = SQ14(p, 0x28) * fp;
  const float k = (1.0f / h - 1.0f) * 2.0f / 100.0f;
  const float a = (1.0f - SQ14(p, 0x30)) * 0.6f;
  for (size_t i = 0; i < 4; ++i) {
    fdn[i].SetDelay(kFdnTimes[late][i]);
    all_pass[i].SetDelay(kAllPassTimes[late][i]);
    const float n = static_cast<float>(fdn[i].CurrentSampleCount() + all_pass[i].CurrentSampleCount());
    // The gain 10^(e / 1000) applies once per trip of n samples, so the sound falls to 0.001 after
    // 1000 T samples. With T = 48 and n = 4800, e is -300 and the gain about 0.501; ten trips in
    // 48000 samples give 0.001.
    const float e = -3.0f * n / T;
    float lp = 0.0f, w = 1.0f;
    if (h < 0.995f) {
      // b is the extra power gain per trip at the angle behind c. With h = 0.5, k is 0.02, so e =
      // -300 gives b of about 0.25: 6 dB lost on top of the trip's own 6 dB, which halves the
      // decay time there.
      const float b = Decibel(k * e / 10.0f);
      // b = 1 would divide 0 by 0: no damping, as for the 3D reverb.
      if (b < 1.0f) {
        // Solves (1 - lp)^2 = b * (1 - 2 * lp * c + lp^2). The two roots multiply to 1, so the
        // minus sign picks the one that is not above 1 and the filter cannot grow. Taking w = 1 -
        // lp keeps its gain for a constant signal at 1.
        const float q = 2.0f - 2.0f * b * c;
        lp = (q - std::sqrt(q * q - 4.0f * (1.0f - b) * (1.0f - b))) / (2.0f * (1.0f - b));
        w = 1.0f - lp;
      }
    }
    // 0.7071, about 1 / sqrt(2), offsets the mixing step of the sample loop, which adds two lines
    // into each result.
    fdn_gains[i] = Decibel(e / 1000.0f) * w * 0.7071f;
    fdn_lp[i] = lp;
    fdn_memory[i] = 0.0f;
    all_pass[i].g = a;
  }
}

size_t ReverbEarlyTapIndex(uint32_t write, uint32_t length, uint32_t current, size_t buffer_size) {
  const int64_t size = static_cast<int64_t>(buffer_size);
  // Signed 64-bit arithmetic lets the difference go negative: write 10, length 169 and current
  // 7200 give -159, then 7041. The final clamp needs a buffer that is not empty.
  int64_t i = int64_t{write} - length;
  if (i < 0) i += current;
  if (i < 0) i += size;
  return static_cast<size_t>(std::clamp<int64_t>(i, 0, size - 1));
}

void ProcessReverbGeneric(ReverbState& s, const ReverbParameter& p, std::span<float* const> outputs,
                          std::span<const float* const> inputs, uint32_t samples, const ReverbCommand::Tables& t) {
  const size_t n = outputs.size();
  const float base = SQ14(p, 0x34), late = SQ14(p, 0x24), wet = SQ14(p, 0x38), dry = SQ14(p, 0x3C);
  const std::vector<float>& pre = s.pre_delay.Buffer();
  const uint32_t current = s.pre_delay.CurrentSampleCount();
  for (uint32_t k = 0; k < samples; ++k) {
    float w[6] = {};
    const uint32_t write = s.pre_delay.WriteIndex();
    for (size_t e = 0; e < t.early_output.size(); ++e) {
      const size_t tap = static_cast<size_t>(t.early_tap[e]);
      w[t.early_output[e]] += pre[ReverbEarlyTapIndex(write, s.early_lengths[tap], current, pre.size())] * s.early_gains[tap];
    }
    // Done before the late part is added, so only the early taps are reduced.
    if (n == 6) w[5] *= 0.2f;
    float x[6];
    float sum = 0.0f;
    // All inputs of sample k are read before any output of sample k is written, so an output may
    // share its buffer with an input.
    for (size_t c = 0; c < n; ++c) {
      x[c] = inputs[c][k] * 64.0f;
      sum += x[c] * base;
    }
    s.pre_delay.Update(sum);
    const float l = s.pre_delay.Tap(s.pre_delay_length) * late;
    float f[4];
    // All four lines are read before any is written, because each mixed value below needs two of
    // them.
    for (size_t i = 0; i < 4; ++i) {
      f[i] = s.fdn[i].Read() * s.fdn_gains[i] + s.fdn_memory[i] * s.fdn_lp[i];
      s.fdn_memory[i] = f[i];
    }
    // Each line enters two sums, with signs that keep the four results orthogonal, so mixing only
    // scales the total energy by 2.
    const float m[4] = {f[1] + f[2], -f[0] - f[3], f[0] - f[3], f[1] - f[2]};
    float o[4];
    for (size_t i = 0; i < 4; ++i) {
      o[i] = s.all_pass[i].Update(l + m[i]);
      s.fdn[i].Update(o[i]);
    }
    for (size_t e = 0; e < t.late_source.size(); ++e) {
      if (t.late_source[e] >= 0) w[t.late_output[e]] += o[t.late_source[e]];
    }
    if (n == 6) {
      const float y = (o[2] - o[3]) * 0.5f;
      w[4] += s.centre.Update(y);
    }
    for (size_t c = 0; c < n; ++c) outputs[c][k] = (w[c] * wet + x[c] * dry) / 64.0f;
  }
}

void ReverbCommand::Process(CommandList& list) {
  const uint32_t channels = ChannelCount(parameter);
  EffectStateHolder* holder = state.holder.get();
  ReverbState* s = nullptr;
  if (effect_enabled && Supported(channels) && holder != nullptr && work_buffer != 0 && SamplesPerMs(parameter) != 0) {
    s = static_cast<ReverbState*>(holder->state.get());
    const uint8_t status = parameter[0x40];
    const bool reshaped = s != nullptr && s->long_pre_delay != long_pre_delay;
    if (status == 0 || s == nullptr || reshaped) {
      // The old state goes first, so two sets of lines never exist together; if the new one does
      // not fit, the holder stays empty and the effect passes its input through.
      holder->state.reset();
      s = nullptr;
      if (StateFits(*holder, ReverbState::SampleBytes(parameter, long_pre_delay), state.size, "reverb")) {
        holder->state = std::make_unique<ReverbState>(parameter, long_pre_delay);
        s = static_cast<ReverbState*>(holder->state.get());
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
  ProcessReverbGeneric(*s, parameter, {out, channels}, {in, channels}, list.sample_count, TablesFor(channels));
}

}  // namespace zolt::audren
