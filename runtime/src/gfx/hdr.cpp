#include "gfx/hdr.h"

#include <atomic>

namespace zolt::extras {
namespace {

std::atomic<uint32_t> g_standard{0};
std::atomic<uint32_t> g_extended{0};

}  // namespace

void hdr_note_layer_luminance(bool extended, uint32_t, uint32_t second) {
  // Nothing resolves output levels until the HDR output exists; an
  // unchanged value is a no-op either way.
  (extended ? g_extended : g_standard).store(second, std::memory_order_relaxed);
}

LayerLuminance hdr_layer_luminance() {
  return {g_standard.load(std::memory_order_relaxed), g_extended.load(std::memory_order_relaxed)};
}

}  // namespace zolt::extras
