// The delay lines of the delay and reverb effects. Lengths come from game
// parameters, so every read stays inside the line's buffer whatever the
// index arithmetic gives.
#pragma once

#include <cstdint>
#include <vector>

namespace zolt::audren {

// x rounded to the nearest whole number, ties to even; negative and
// non-finite values give 0, values past the u32 range its largest.
uint32_t Nearest(float x);

class IDelayLine {
 public:
  virtual ~IDelayLine() = default;
  virtual uint32_t CurrentSampleCount() const = 0;
  virtual uint32_t SampleCountMax() const = 0;
  virtual void SetDelay(float ms) = 0;
  virtual float Read() const = 0;
  virtual float Update(float x) = 0;
  virtual float TapUnsafe(uint32_t k, int32_t b) const = 0;
  virtual float Tap(uint32_t k) const = 0;
};

class DelayLine final : public IDelayLine {
 public:
  DelayLine() = default;
  DelayLine(uint32_t samples_per_ms, float max_ms);
  // Floats a line of `max_ms` holds, for sizing a state before building it.
  static uint64_t BufferFloats(uint32_t samples_per_ms, float max_ms);

  uint32_t CurrentSampleCount() const override { return current_; }
  uint32_t SampleCountMax() const override { return max_; }
  void SetDelay(float ms) override;
  float Read() const override { return buffer_[write_]; }
  float Update(float x) override {
    const float r = buffer_[write_];
    buffer_[write_] = x;
    // The wrap index is n - 1, not n: the line repeats every n - 1 samples.
    if (++write_ >= wrap_) write_ = 0;
    return r;
  }
  float TapUnsafe(uint32_t k, int32_t b) const override;
  float Tap(uint32_t k) const override;
  uint32_t WriteIndex() const { return write_; }
  const std::vector<float>& Buffer() const { return buffer_; }

 private:
  std::vector<float> buffer_ = std::vector<float>(1, 0.0f);
  uint32_t samples_per_ms_ = 0;
  uint32_t write_ = 0;
  uint32_t wrap_ = 0;
  uint32_t current_ = 0;
  uint32_t max_ = 0;
};

// The 3D reverb's line: a read index that trails the write index by the
// current length.
class DelayLine3d final : public IDelayLine {
 public:
  DelayLine3d() = default;
  DelayLine3d(uint32_t samples_per_ms, float ms);
  // A line of exactly `max_samples`, then SetDelay(ms).
  DelayLine3d(uint32_t samples_per_ms, uint32_t max_samples, float ms);
  static uint64_t BufferFloats(uint32_t samples_per_ms, float ms) { return uint64_t{Nearest(ms * static_cast<float>(samples_per_ms))} + 1; }

  uint32_t CurrentSampleCount() const override { return current_; }
  uint32_t SampleCountMax() const override { return max_; }
  void SetDelay(float ms) override;
  float Read() const override { return buffer_[read_]; }
  float Update(float x) override {
    buffer_[write_] = x;
    if (++write_ >= max_) write_ = 0;
    const float r = buffer_[read_];
    if (++read_ >= max_) read_ = 0;
    return r;
  }
  float TapUnsafe(uint32_t k, int32_t b) const override;
  float Tap(uint32_t k) const override { return TapUnsafe(k, -1); }

 private:
  std::vector<float> buffer_ = std::vector<float>(1, 0.0f);
  uint32_t samples_per_ms_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t current_ = 0;
  uint32_t max_ = 0;
};

// An all-pass section around an owned line: v = x - g r is stored, r + g v
// comes out.
template <class Line>
class DecayDelay final : public IDelayLine {
 public:
  DecayDelay() = default;
  explicit DecayDelay(Line line) : line_(std::move(line)) {}

  uint32_t CurrentSampleCount() const override { return line_.CurrentSampleCount(); }
  uint32_t SampleCountMax() const override { return line_.SampleCountMax(); }
  void SetDelay(float ms) override { line_.SetDelay(ms); }
  float Read() const override { return line_.Read(); }
  float Update(float x) override {
    const float r = line_.Read();
    const float v = x - g * r;
    line_.Update(v);
    return r + g * v;
  }
  float TapUnsafe(uint32_t k, int32_t b) const override { return line_.TapUnsafe(k, b); }
  float Tap(uint32_t k) const override { return line_.Tap(k); }

  float g = 0.0f;

 private:
  Line line_;
};

}  // namespace zolt::audren
