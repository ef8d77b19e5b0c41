// What the registry calls of the back end, for a test without one.
#include <atomic>

#include "core/gauge.h"
#include "nvn/backend.h"
#include "nvn/front/generations.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/texture/tex_stages.h"

namespace zolt::nvn {
bool backend_installed() { return false; }
namespace be {
std::atomic<uint64_t> g_tex_scan_epoch{0};
std::atomic<uint64_t> g_bind_gen{0};
namespace gpu {
std::atomic<Gpu*> g_gpu{nullptr};
GaugeCounter& render_queue_gauge() {
  static GaugeCounter g("test.render_queue");
  return g;
}
void destroy_texture_gpu(TexGpu*) {}
}  // namespace gpu
namespace texprep {
void on_flushed(Texture*) {}
void on_registered(Texture*) {}
void on_bound(Texture*) {}
}  // namespace texprep
}  // namespace be
}  // namespace zolt::nvn
