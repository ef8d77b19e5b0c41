#include <atomic>

#include "nvn/pipeline/gpl.h"

namespace zolt::nvn::be::gpu {
namespace {
std::atomic<bool> g_gate_for_test{false};
std::atomic<bool> g_playing{false};
std::atomic<uint64_t> g_presents{0};
std::atomic<uint64_t> g_latches{0};
}  // namespace

bool gpl_gate_open() { return g_gate_for_test.load(std::memory_order_relaxed); }

void gpl_latch_play(bool playing) {
  g_playing.store(playing, std::memory_order_relaxed);
  g_latches.fetch_add(1, std::memory_order_relaxed);
}

void gpl_note_presents(uint64_t presents) { g_presents.store(presents, std::memory_order_relaxed); }

void detail::gpl_set_gate_for_test(bool open) { g_gate_for_test.store(open, std::memory_order_relaxed); }

detail::GplNotes detail::gpl_notes() {
  return {g_playing.load(std::memory_order_relaxed), g_presents.load(std::memory_order_relaxed),
          g_latches.load(std::memory_order_relaxed)};
}

}  // namespace zolt::nvn::be::gpu
