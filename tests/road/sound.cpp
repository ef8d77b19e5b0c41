/*
 * Computes in doubles the stereo frames the road scene should play, and reads a WAV file into the
 * same interleaved 16-bit layout. expected_output drives the computation: it decodes the ADPCM
 * data once, passes one sample per frame through a single Reverb, then adds the PCM voice, which
 * bypasses the reverb, and clamps. The Reverb keeps its state in delay lines, so frames must go
 * through it in order from the first, silence included.
 */
#include "sound.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "game/road_scene.h"

namespace road {

namespace scene = testgame::road;

std::vector<int16_t> read_wav(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, so it fails the header check below and is
  // reported with 0 bytes.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() < 12 || text.compare(0, 4, "RIFF") != 0 || text.compare(8, 4, "WAVE") != 0) {
    *error = path + " is not a WAV file (" + std::to_string(text.size()) + " bytes)";
    return {};
  }
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  for (size_t at = 12; at + 8 <= text.size();) {
    uint32_t size = 0;
    std::memcpy(&size, text.data() + at + 4, 4);
    const std::string id = text.substr(at, 4);
    if (id == "fmt " && size >= 16) {
      std::memcpy(&channels, text.data() + at + 10, 2);
      std::memcpy(&rate, text.data() + at + 12, 4);
      std::memcpy(&bits, text.data() + at + 22, 2);
    } else if (id == "data") {
      // The format is checked only here, so a data chunk that comes before any "fmt " chunk is
      // refused with 0 channels, 0 bits and 0 Hz.
      if (channels != 2 || bits != 16 || rate != scene::kSampleRate) {
        *error = path + ": " + std::to_string(channels) + " channels of " + std::to_string(bits) + " bits at " +
                 std::to_string(rate) + " Hz";
        return {};
      }
      // A data size larger than what is left of the file is cut to the bytes present, and an odd
      // last byte is dropped.
      const size_t n = std::min<size_t>(size, text.size() - at - 8) / 2;
      std::vector<int16_t> out(n);
      std::memcpy(out.data(), text.data() + at + 8, n * 2);
      return out;
    }
    // RIFF chunks start at even offsets: a chunk of 5 bytes takes 8 + 5 + 1 = 14, the pad byte not
    // being counted in its size.
    at += 8 + size + (size & 1);
  }
  *error = path + " has no data chunk";
  return {};
}

// Each 8-byte frame is a header byte and 14 signed nibbles, high nibble first. A trailing partial
// frame is ignored, so the result can be shorter than `samples`. The history h0, h1 carries over
// from one frame to the next.
std::vector<int32_t> decode_adpcm(const std::vector<uint8_t>& bytes, const int16_t coefficients[16], uint32_t samples) {
  std::vector<int32_t> out;
  int64_t h0 = 0, h1 = 0;
  for (size_t frame = 0; frame * 8 + 8 <= bytes.size() && out.size() < samples; ++frame) {
    const uint8_t header = bytes[frame * 8];
    const int p = header >> 4, s = header & 15;
    const int64_t c0 = coefficients[2 * p], c1 = coefficients[2 * p + 1];
    for (int k = 0; k < 14 && out.size() < samples; ++k) {
      const uint8_t byte = bytes[frame * 8 + 1 + k / 2];
      int64_t v = k % 2 == 0 ? byte >> 4 : byte & 15;
      if (v >= 8) v -= 16;
      // The sum has 11 fraction bits and 1024 is half a unit, for rounding. With zero history, s =
      // 2 and nibble 15 (v = -1) it is (-8192 + 1024) >> 11 = -4, which is v times 2^s. The
      // clamped value, not the raw one, feeds the next prediction.
      const int64_t x = std::clamp<int64_t>((c0 * h0 + c1 * h1 + v * (int64_t{1} << (s + 11)) + 1024) >> 11, -32768, 32767);
      h1 = h0;
      h0 = x;
      out.push_back(static_cast<int32_t>(x));
    }
  }
  return out;
}

namespace {

// Lengths in samples: a product rounded to the nearest integer, ties to even.
uint32_t nearest(double x) { return static_cast<uint32_t>(std::nearbyint(x)); }

// A delay line whose write index returns to 0 at its wrap index (one
// below its length), so it repeats every length - 1 samples.
class DelayLine {
 public:
  DelayLine(uint32_t per_ms, double max_ms) : per_ms_(per_ms), max_(nearest(max_ms * per_ms)), buffer_(max_ + 1, 0.0) {
    set_delay(max_ms);
  }
  // Restarts the write index but keeps the buffer's contents. 5 ms at 48 samples per ms gives
  // count_ 240 and wrap_ 239, so indices 0 to 238 are written in turn. A longer delay than the
  // constructor allowed for is cut to max_.
  void set_delay(double ms) {
    count_ = std::min(nearest(ms * per_ms_), max_);
    write_ = 0;
    wrap_ = count_ == 0 ? 0 : count_ - 1;
  }
  double read() const { return buffer_[write_]; }
  double update(double x) {
    const double r = read();
    buffer_[write_] = x;
    if (++write_ >= wrap_) write_ = 0;
    return r;
  }
  // With count_ 240, write_ 10, k 20 and b -1 the index is 10 - 19 = -9, which wraps once to 231.
  // The single wrap is enough only while k + b is at most write_ + count_; tap's clamp on k
  // ensures that.
  double tap_unsafe(uint32_t k, int32_t b) const {
    int64_t i = static_cast<int64_t>(write_) - (static_cast<int64_t>(k) + b);
    if (i < 0) i += count_;
    return buffer_[static_cast<size_t>(i)];
  }
  double tap(uint32_t k) const { return tap_unsafe(std::min(k, count_ - 1), -1); }
  uint32_t count() const { return count_; }
  uint32_t max() const { return max_; }
  uint32_t write() const { return write_; }
  double at(size_t i) const { return buffer_[i]; }

 private:
  uint32_t per_ms_;
  uint32_t max_;
  std::vector<double> buffer_;
  uint32_t write_ = 0, wrap_ = 0, count_ = 0;
};

// An all-pass section over a delay line.
struct DecayDelay {
  DelayLine line;
  double g = 0;
  double update(double x) {
    const double r = line.read();
    const double v = x - g * r;
    line.update(v);
    return r + g * v;
  }
};

// Milliseconds, one row per late_mode. The last row holds the longest time of each column here and
// in kAllPassTimes, which is why Reverb sizes its lines from row 4 and can then switch to any row
// without being cut.
constexpr double kFdnTimes[5][4] = {{53.953247, 79.192566, 116.23877, 130.615295},
                                    {53.953247, 79.192566, 116.23877, 170.615295},
                                    {5, 10, 5, 10},
                                    {47.03, 71, 103, 170},
                                    {53.953247, 79.192566, 116.23877, 170.615295}};
constexpr double kAllPassTimes[5][4] = {{7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17}};
constexpr double kPreDelays[5] = {12.5, 40, 50, 50, 0};
constexpr double kTapDelays[5][10] = {{0, 3.5, 2.8, 3.9, 2.7, 13.4, 7.9, 8.4, 9.9, 12.0},
                                      {0, 11.8, 5.5, 11.2, 10.4, 38.1, 22.2, 29.6, 21.2, 24.8},
                                      {0, 41.5, 20.5, 41.3, 0, 29.5, 33.8, 45.2, 46.8, 0},
                                      {33.1, 43.3, 22.8, 37.9, 14.9, 35.3, 17.9, 34.2, 0, 43.3},
                                      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
constexpr double kTapGains[5][10] = {{0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.68, 0.68},
                                     {0.7, 0.68, 0.7, 0.68, 0.7, 0.68, 0.68, 0.68, 0.68, 0.68},
                                     {0.5, 0.7, 0.7, 0.68, 0.5, 0.68, 0.68, 0.7, 0.68, 0},
                                     {0.93, 0.92, 0.87, 0.86, 0.94, 0.81, 0.8, 0.77, 0.76, 0.65},
                                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
// Two channels: where each early tap and each late line goes.
constexpr int kEarlyOutput[10] = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1};
constexpr int kLateSource[4] = {2, 0, 3, 1};
constexpr int kLateOutput[4] = {0, 0, 1, 1};

// 16384 stands for 1.0, so 8192 becomes 0.5.
double q14(int32_t v) { return v / 16384.0; }

// The stereo reverb of a mix with the long pre-delay line.
class Reverb {
 public:
  explicit Reverb(const scene::Reverb& r)
      : r_(r), p_(static_cast<uint32_t>(r.samples_per_ms_q14 >> 14)), pre_(p_, 350), centre_(p_, 5) {
    for (int i = 0; i < 4; ++i) {
      fdn_.emplace_back(p_, kFdnTimes[4][i]);
      all_pass_.push_back(DecayDelay{DelayLine(p_, kAllPassTimes[4][i]), 0});
    }
    const double pd = q14(r.pre_delay_ms);
    const uint32_t big = pre_.max();
    for (int i = 0; i < 10; ++i) {
      // The extra 1 is added after the limit. At 48 samples per ms, no pre-delay and mode 0, tap 1
      // is 3.5 * 48 + 1 = 169 samples back from the write index.
      tap_length_[i] = std::min(big, nearest((pd + kTapDelays[r.early_mode][i]) * p_)) + 1;
      tap_gain_[i] = q14(r.early_gain) * kTapGains[r.early_mode][i];
      if (i == 4 || i == 5) tap_gain_[i] /= 2;
    }
    pre_length_ = std::min(big, nearest((pd + kPreDelays[r.early_mode]) * p_));
    const double c = std::cos(1280.0 / p_ * 3.1415927 / 180);
    // t is seconds times samples per millisecond, a thousandth of the decay in samples, which is
    // why e is divided by 1000 for the gain below.
    const double h = q14(r.hf_decay_ratio), t = q14(r.decay_s) * p_, k = (1 / h - 1) * 2 / 100;
    const double a = (1 - q14(r.colouration)) * 0.6;
    for (int i = 0; i < 4; ++i) {
      fdn_[i].set_delay(kFdnTimes[r.late_mode][i]);
      all_pass_[i].line.set_delay(kAllPassTimes[r.late_mode][i]);
      const double n = fdn_[i].count() + all_pass_[i].line.count();
      const double e = -3 * n / t;
      double w = 1;
      lp_[i] = 0;
      // Near a ratio of 1 the filter is left out: b would approach 1 and the division by 1 - b
      // would break down.
      if (h < 0.995) {
        const double x = k * e / 10;
        const double b = x >= 0 ? 1 : x <= -5.3 ? 0 : std::pow(10.0, x);
        const double q = 2 - 2 * b * c;
        // The smaller root of the quadratic that gives a one-pole low-pass a squared gain of b at
        // the angle whose cosine is c. Scaling the input by w = 1 - lp_ keeps its gain at zero
        // frequency at 1.
        lp_[i] = (q - std::sqrt(q * q - 4 * (1 - b) * (1 - b))) / (2 * (1 - b));
        w = 1 - lp_[i];
      }
      const double g = e / 1000 >= 0 ? 1 : e / 1000 <= -5.3 ? 0 : std::pow(10.0, e / 1000);
      gain_[i] = g * w * 0.7071;
      memory_[i] = 0;
      all_pass_[i].g = a;
    }
  }

  // One sample of both channels in, both out.
  void process(const double in[2], double out[2]) {
    // The early taps are read before this call's input enters the pre-delay line, while the late
    // tap l is read after it.
    double w[2] = {0, 0};
    for (int e = 0; e < 10; ++e) {
      int64_t i = static_cast<int64_t>(pre_.write()) - tap_length_[e];
      if (i < 0) i += pre_.count();
      w[kEarlyOutput[e]] += pre_.at(static_cast<size_t>(i)) * tap_gain_[e];
    }
    const double x[2] = {in[0] * 64, in[1] * 64};
    pre_.update((x[0] + x[1]) * q14(r_.base_gain));
    const double l = pre_.tap(pre_length_) * q14(r_.late_gain);
    double f[4];
    for (int i = 0; i < 4; ++i) {
      f[i] = fdn_[i].read() * gain_[i] + memory_[i] * lp_[i];
      memory_[i] = f[i];
    }
    // The rows are orthogonal with length sqrt(2), and the 0.7071 in gain_ cancels that, so mixing
    // adds no energy to the loop. All four f must be read before the next loop overwrites the
    // lines.
    const double m[4] = {f[1] + f[2], -f[0] - f[3], f[0] - f[3], f[1] - f[2]};
    double o[4];
    for (int i = 0; i < 4; ++i) {
      o[i] = all_pass_[i].update(l + m[i]);
      fdn_[i].update(o[i]);
    }
    for (int e = 0; e < 4; ++e) w[kLateOutput[e]] += o[kLateSource[e]];
    for (int ch = 0; ch < 2; ++ch) out[ch] = (w[ch] * q14(r_.wet_gain) + x[ch] * q14(r_.dry_gain)) / 64;
  }

 private:
  scene::Reverb r_;
  uint32_t p_;
  DelayLine pre_, centre_;
  std::vector<DelayLine> fdn_;
  std::vector<DecayDelay> all_pass_;
  int64_t tap_length_[10] = {};
  double tap_gain_[10] = {};
  uint32_t pre_length_ = 0;
  double gain_[4] = {}, lp_[4] = {}, memory_[4] = {};
};

}  // namespace

std::vector<int16_t> expected_output(size_t frames) {
  const std::vector<int32_t> adpcm =
      decode_adpcm(scene::adpcm_bytes(), scene::kAdpcmCoefficients.data(), scene::kAdpcmSamples);
  Reverb reverb(scene::kReverb);
  std::vector<int16_t> out(frames * 2);
  for (size_t n = 0; n < frames; ++n) {
    // The voices start kVoiceDelay samples late.
    const size_t v = n - scene::kVoiceDelay;
    const bool started = n >= scene::kVoiceDelay;
    const double a = started && v < adpcm.size() ? adpcm[v] : 0;
    const double in[2] = {a, a};
    double wet[2];
    reverb.process(in, wet);
    const double direct = started && v < scene::kPcmSamples ? scene::pcm_sample(static_cast<uint32_t>(v)) : 0;
    // Only the reverb's part is rounded, before the sum; the clamp comes last so that the cast to
    // 16 bits cannot overflow.
    for (int ch = 0; ch < 2; ++ch)
      out[n * 2 + ch] = static_cast<int16_t>(std::clamp(direct + std::nearbyint(wet[ch]), -32768.0, 32767.0));
  }
  return out;
}

}  // namespace road
