#include "nvn/gpu/nvn_objects.h"

#include "nvn/gpu/generations.h"

namespace zolt::nvn::gpu {

// Header writes are plain stores: the game initializes, uses and finalizes
// one object in order.
void bind_guest(void* guest, Obj* obj) {
  auto* h = static_cast<GuestHeader*>(guest);
  Obj* old = h->tag == kGuestTag ? reinterpret_cast<Obj*>(h->obj) : nullptr;
  h->obj = reinterpret_cast<uint64_t>(obj);
  h->tag = kGuestTag;
  h->kind = obj ? static_cast<uint32_t>(obj->kind) : 0;
  if (old) old->release();
}

void unbind_guest(void* guest) {
  auto* h = static_cast<GuestHeader*>(guest);
  Obj* old = h->tag == kGuestTag ? reinterpret_cast<Obj*>(h->obj) : nullptr;
  *h = GuestHeader{};
  if (old) old->release();
}

// Generations the game's threads renew and the render thread compares.
std::atomic<uint64_t> g_tex_scan_epoch{0};
std::atomic<uint64_t> g_bind_gen{0};

}  // namespace zolt::nvn::gpu
