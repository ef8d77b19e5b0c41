// What the registry calls of the back end, for a test without one.
#include <atomic>

#include "core/gauge.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/generations.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/texture/tex_stages.h"

namespace zolt::nvn::gpu {
std::atomic<uint64_t> g_tex_scan_epoch{0};
std::atomic<uint64_t> g_bind_gen{0};
}  // namespace zolt::nvn::gpu

namespace zolt::nvn::gpu {
std::atomic<Gpu*> detail::published_gpu{nullptr};
std::atomic<Counters*> detail::published_counters{nullptr};
GaugeCounter& render_queue_gauge() {
  static GaugeCounter g("test.render_queue");
  return g;
}
void destroy_texture_gpu(texture::TexGpu*) {}
}  // namespace zolt::nvn::gpu

namespace zolt::nvn::texture::texprep {
void on_flushed(gpu::Texture*) {}
void on_registered(gpu::Texture*) {}
void on_bound(gpu::Texture*) {}
}  // namespace zolt::nvn::texture::texprep
