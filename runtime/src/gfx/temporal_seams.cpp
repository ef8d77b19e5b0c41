#include "gfx/temporal_seams.h"

#include <atomic>
#include <bit>

namespace zolt::extras {
namespace {
// Both halves in one word, so a reader never sees x of one frame and y of another.
std::atomic<uint64_t> g_jitter{0};
std::atomic<uint64_t> g_notes{0};
}  // namespace

void temporal_note_game_jitter(float x, float y) {
  const uint64_t word = uint64_t{std::bit_cast<uint32_t>(x)} | (uint64_t{std::bit_cast<uint32_t>(y)} << 32);
  g_jitter.store(word, std::memory_order_relaxed);
  g_notes.fetch_add(1, std::memory_order_release);
}

uint64_t temporal_game_jitter(float* x, float* y) {
  const uint64_t n = g_notes.load(std::memory_order_acquire);
  const uint64_t word = g_jitter.load(std::memory_order_relaxed);
  if (x) *x = std::bit_cast<float>(static_cast<uint32_t>(word));
  if (y) *y = std::bit_cast<float>(static_cast<uint32_t>(word >> 32));
  return n;
}

}  // namespace zolt::extras
