#include "nvn/texture/tex_override.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "nvn/gpu/texture.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/texture_registry.h"

namespace zolt::gfx {
namespace {

// One installed callback with the number of calls inside it, so that a
// replacement can wait for them to leave before the host frees its data.
struct Slot {
  TexOverrideFn fn = nullptr;
  void* user = nullptr;
  uint32_t calls = 0;  // under g_mu
};

// Leaked on purpose: preparation threads may still ask at exit.
std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_left = *new std::condition_variable;
std::shared_ptr<Slot> g_slot;  // under g_mu; null when none
std::atomic<bool> active{false};
thread_local const Slot* t_inside = nullptr;

}  // namespace

void set_texture_override(TexOverrideFn callback, void* user) {
  {
    std::unique_lock hold(g_mu);
    std::shared_ptr<Slot> old = std::move(g_slot);
    if (callback) {
      g_slot = std::make_shared<Slot>();
      g_slot->fn = callback;
      g_slot->user = user;
    }
    active.store(callback != nullptr, std::memory_order_release);
    // A call from inside the old callback would otherwise wait for itself.
    const uint32_t own = old && t_inside == old.get() ? 1 : 0;
    if (old) g_left.wait(hold, [&] { return old->calls <= own; });
  }
  nvn::texture::textures_mark_override_candidates_dirty();
}

void texture_override_changed() { nvn::texture::textures_mark_override_candidates_dirty(); }

}  // namespace zolt::gfx

namespace zolt::nvn::texture {

bool texture_override_active() { return gfx::active.load(std::memory_order_acquire); }

bool texture_override_apply(const gpu::Texture& texture, uint32_t width, uint32_t height, std::vector<uint8_t>& bc7) {
  if (!texture_override_active() || !texture.storage) return false;
  std::shared_ptr<gfx::Slot> slot;
  {
    std::lock_guard hold(gfx::g_mu);
    if (!gfx::g_slot) return false;
    slot = gfx::g_slot;
    ++slot->calls;
  }
  bool replaced = false;
  {
    const gfx::TexOverrideReq request{width, height, texture.storage, texture.storage_size};
    std::vector<uint8_t> rgba(size_t{width} * height * 4, 0);
    const gfx::Slot* outer = gfx::t_inside;
    gfx::t_inside = slot.get();
    const bool answered = slot->fn(request, rgba.data(), slot->user);
    gfx::t_inside = outer;
    {
      std::lock_guard hold(gfx::g_mu);
      --slot->calls;
    }
    gfx::g_left.notify_all();
    if (answered) {
      const a2b_options options = a2b_one_thread_options();
      replaced = a2b_encode_bc7(width, height, rgba.data(), &options, bc7.data(), bc7.size(), nullptr) == A2B_OK;
    }
  }
  return replaced;
}

}  // namespace zolt::nvn::texture
