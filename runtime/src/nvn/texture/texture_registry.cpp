#include "nvn/texture/texture_registry.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "core/ftrace.h"
#include "core/gauge.h"
#include "nvn/front/generations.h"
#include "nvn/front/texture.h"
#include "nvn/gpu/gpu_state.h"

namespace zolt::nvn::be {
namespace {

std::atomic<bool> g_record{false};
std::mutex g_calls_mu;
std::vector<detail::TexCall> g_calls;

void note(const char* what, const void* object, uint64_t a = 0, uint64_t b = 0, int64_t c = 0, int64_t d = 0) {
  if (!g_record.load(std::memory_order_relaxed)) return;
  std::lock_guard hold(g_calls_mu);
  g_calls.push_back({what, object, a, b, c, d});
}

}  // namespace

Texture::~Texture() {
  if (TexGpu* g = std::exchange(gpu, nullptr)) gpu::destroy_texture_gpu(g);
}

void texture_registry_add(Texture* t) { note("texture_registry_add", t); }
void texture_registry_remove(Texture* t) { note("texture_registry_remove", t); }

void texture_registry_add_virtual(Texture* t) {
  if (t && t->held_pool) note("texture_registry_add_virtual", t);
}

void texture_registry_remove_virtual(Texture* t) {
  if (t && t->held_pool) note("texture_registry_remove_virtual", t);
}

void textures_cpu_wrote(const void* address, uint64_t size) {
  note("textures_cpu_wrote", address, reinterpret_cast<uint64_t>(address), size);
}

void virtual_textures_remapped(const MemoryPool* pool, uint64_t offset, uint64_t size) {
  note("virtual_textures_remapped", pool, offset, size);
}

void tev(Texture* t, const char* event, uint64_t a, uint64_t b) {
  if (g_record.load(std::memory_order_relaxed)) note((std::string("tev ") + (event ? event : "")).c_str(), t, a, b);
}

void tx_mark(const char* what, const Texture* t) {
  if (!t || !what) return;
  if (ft::on()) ft::mark(what, t->id);
  if (g_record.load(std::memory_order_relaxed)) note((std::string("tx_mark ") + what).c_str(), t);
}

namespace gpu {

void texture_registered(Texture* t) { note("texture_registered", t); }
void mark_texture_cpu_dirty(Texture* t) { note("mark_texture_cpu_dirty", t); }

void download_texture(Texture* t, int32_t level, int32_t levels, int32_t layer, int32_t layers) {
  note("download_texture", t, 0, 0, (int64_t{level} << 32) | static_cast<uint32_t>(levels),
       (int64_t{layer} << 32) | static_cast<uint32_t>(layers));
}

void release_texture_gpu(Texture* t) {
  note("release_texture_gpu", t);
  Gpu* g = t ? gpu_if() : nullptr;
  if (!g) return;
  Ref<Texture> held = Ref<Texture>::share(t);
  {
    std::lock_guard hold(g->queue_mu);
    if (g->stopping) return;
    g->jobs.push_back([held = std::move(held)] {
      Texture* tex = held.get();
      if (!tex->finalized.load(std::memory_order_acquire) || !tex->gpu) return;
      TexGpu* state = std::exchange(tex->gpu, nullptr);
      g_bind_gen.fetch_add(1, std::memory_order_relaxed);
      destroy_texture_gpu(state);
    });
    render_queue_gauge().add();
  }
  g->queue_cv.notify_one();
}

}  // namespace gpu

namespace detail {

void tex_calls_record(bool on) { g_record.store(on, std::memory_order_relaxed); }

std::vector<TexCall> tex_calls_take() {
  std::lock_guard hold(g_calls_mu);
  return std::exchange(g_calls, {});
}

}  // namespace detail
}  // namespace zolt::nvn::be
