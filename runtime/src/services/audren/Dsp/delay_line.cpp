/*
 * Converts delays in milliseconds to sample counts and works out which float a tap reads, for two
 * kinds of ring. DelayLine restarts its single index at 0 with each new length, while DelayLine3d
 * moves its write index relative to its read index.
 */
#include "services/audren/Dsp/delay_line.h"

#include <algorithm>
#include <cmath>

namespace zolt::audren {
namespace {

// An index the arithmetic left outside the buffer is wrapped by the
// buffer's length, so no read lands before or after it.
size_t Wrap(int64_t i, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  // The remainder keeps the sign of i: -1 in a buffer of 5 stays -1 and becomes 4.
  i %= n;
  return static_cast<size_t>(i < 0 ? i + n : i);
}

}  // namespace

uint32_t Nearest(float x) {
  if (!std::isfinite(x) || !(x > 0.0f)) return 0;
  if (x >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(std::nearbyint(x));
}

uint64_t DelayLine::BufferFloats(uint32_t samples_per_ms, float max_ms) {
  return uint64_t{Nearest(max_ms * static_cast<float>(samples_per_ms))} + 1;
}

DelayLine::DelayLine(uint32_t samples_per_ms, float max_ms)
    : samples_per_ms_(samples_per_ms), max_(Nearest(max_ms * static_cast<float>(samples_per_ms))) {
  // The extra float keeps the buffer non-empty at length 0, which Read and the modulo in Wrap
  // need.
  buffer_.assign(size_t{max_} + 1, 0.0f);
  SetDelay(max_ms);
}

void DelayLine::SetDelay(float ms) {
  // A longer delay is cut to max_, as the buffer does not grow here.
  const uint32_t n = std::min(Nearest(ms * static_cast<float>(samples_per_ms_)), max_);
  current_ = n;
  write_ = 0;
  wrap_ = n == 0 ? 0 : n - 1;
}

float DelayLine::TapUnsafe(uint32_t k, int32_t b) const {
  int64_t i = int64_t{static_cast<int32_t>(write_)} - static_cast<int32_t>(k + static_cast<uint32_t>(b));
  // With write_ 1, k 5 and b -1, 1 - 4 = -3, and a current_ of 100 makes it 97.
  if (i < 0) i += current_;
  return buffer_[Wrap(i, buffer_.size())];
}

float DelayLine::Tap(uint32_t k) const {
  const uint32_t limit = current_ == 0 ? 0 : current_ - 1;
  return TapUnsafe(std::min(k, limit), -1);
}

DelayLine3d::DelayLine3d(uint32_t samples_per_ms, float ms)
    : DelayLine3d(samples_per_ms, Nearest(ms * static_cast<float>(samples_per_ms)), ms) {}

DelayLine3d::DelayLine3d(uint32_t samples_per_ms, uint32_t max_samples, float ms)
    : samples_per_ms_(samples_per_ms), max_(max_samples) {
  buffer_.assign(size_t{max_} + 1, 0.0f);
  SetDelay(ms);
}

void DelayLine3d::SetDelay(float ms) {
  const uint32_t n = Nearest(ms * static_cast<float>(samples_per_ms_));
  // Unlike DelayLine, a delay that is too long is ignored and the old length stays.
  if (n > max_) return;
  // Puts write n ahead of read: with max_ 100, read_ 90 and n 20, 110 % 101 gives 9.
  write_ = static_cast<uint32_t>((uint64_t{read_} + n) % (uint64_t{max_} + 1));
  current_ = n;
}

float DelayLine3d::TapUnsafe(uint32_t k, int32_t b) const {
  int64_t i = int64_t{write_} - (int64_t{k} + b);
  if (i < 0) i += int64_t{max_} + 1;
  return buffer_[Wrap(i, buffer_.size())];
}

}  // namespace zolt::audren
