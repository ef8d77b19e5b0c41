// What the registry calls of the back end, for a test without one.
#include <atomic>

#include "core/gauge.h"
#include "nvn/backend.h"
#include "nvn/front/generations.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/texture/tex_stages.h"

namespace zolt::nvn {
bool backend_installed() { return false; }
}  // namespace zolt::nvn

namespace zolt::nvn::front {
std::atomic<uint64_t> g_tex_scan_epoch{0};
std::atomic<uint64_t> g_bind_gen{0};
}  // namespace zolt::nvn::front

namespace zolt::nvn::gpu {
std::atomic<Gpu*> g_gpu{nullptr};
GaugeCounter& render_queue_gauge() {
  static GaugeCounter g("test.render_queue");
  return g;
}
void destroy_texture_gpu(texture::TexGpu*) {}
}  // namespace zolt::nvn::gpu

namespace zolt::nvn::texture::texprep {
void on_flushed(front::Texture*) {}
void on_registered(front::Texture*) {}
void on_bound(front::Texture*) {}
}  // namespace zolt::nvn::texture::texprep
