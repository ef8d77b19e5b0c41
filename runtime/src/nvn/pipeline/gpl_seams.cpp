#include <atomic>

#include "core/config.h"
#include "core/gauge.h"
#include "gfx/vk_gauges.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"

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

VkPipeline gpl_link(const GraphicsKey&, const ProgLayout&, std::shared_ptr<PipeUpgrade>*, bool* deferred) {
  if (deferred) *deferred = false;
  return VK_NULL_HANDLE;
}

bool gpl_ready(const GraphicsKey&, const ProgLayout&) { return false; }

void gpl_take_upgrade(VkPipeline& current, VkPipeline& alternate, std::shared_ptr<PipeUpgrade>& upgrade) {
  if (!upgrade || upgrade->state.load(std::memory_order_acquire) != 1) return;
  const VkPipeline made = upgrade->pipeline;
  upgrade->pipeline = VK_NULL_HANDLE;
  if (made) {
    // With nothing current to compare against, the upgrade simply serves.
    if (current && config_get_int("nvn", "gpl_ab", 0) >= 1) {
      alternate = made;
    } else {
      if (const VkPipeline old = current) {
        defer_destroy([old] {
          if (!installed()) return;
          vkDestroyPipeline(vkdev(), old, nullptr);
          vk_gauge_pipelines().sub();
        });
      }
      current = made;
    }
  }
  upgrade->state.store(2, std::memory_order_release);
  upgrade.reset();
}

bool gpl_ab_whole() { return false; }
void gpl_stop() {}
void gpl_shutdown() {}

void prewarm_init() {}
bool prewarm_take(const GraphicsKey&, VkPipeline*, const std::function<bool()>&, std::shared_ptr<PipeUpgrade>*,
                  bool) {
  return false;
}
void prewarm_record(const GraphicsKey&) {}
void prewarm_record_compute(const ShaderInfo*, uint64_t) {}
void prewarm_shutdown() {}

void detail::gpl_set_gate_for_test(bool open) { g_gate_for_test.store(open, std::memory_order_relaxed); }

detail::GplNotes detail::gpl_notes() {
  return {g_playing.load(std::memory_order_relaxed), g_presents.load(std::memory_order_relaxed),
          g_latches.load(std::memory_order_relaxed)};
}

}  // namespace zolt::nvn::be::gpu
