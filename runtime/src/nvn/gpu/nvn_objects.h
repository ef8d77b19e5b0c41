// Back-end objects: the host state behind every NVN object the game makes,
// with an intrusive reference count, and the 16-byte header written into
// the game's own block that points back at it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace zolt::nvn::gpu {

enum class Kind : int32_t {
  device = 1,
  queue = 2,
  command_buffer = 3,
  memory_pool = 4,
  texture = 5,
  program = 6,
  sync = 7,
  event = 8,
  window = 9,
  texture_pool = 10,
  sampler_pool = 11,
  cmd_list = 12,  // never bound to a game block: reached through command handles
};

class Obj {
 public:
  explicit Obj(Kind k) : kind(static_cast<int32_t>(k)) {}
  virtual ~Obj() = default;
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  void retain() { refcount.fetch_add(1, std::memory_order_relaxed); }
  // The drop that takes the count to zero deletes the object.
  void release() {
    if (refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  const int32_t kind;
  std::atomic<int32_t> refcount{1};
};

// An owning pointer to a back-end object: copies take a reference, the
// last drop deletes.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over the reference `p` already carries (a new object's first one).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Takes a new reference on `p`.
  static Ref share(T* p) {
    if (p) p->retain();
    return adopt(p);
  }

  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->retain();
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(Ref<U>&& o) noexcept : p_(o.leak()) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->release();
  }
  // Gives the reference up to the caller without dropping it.
  T* leak() { return std::exchange(p_, nullptr); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

template <class T, class... Args>
Ref<T> make_ref(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// The first 16 bytes of a game-side NVN object block.
struct GuestHeader {
  uint64_t obj;  // Obj*, owning one reference
  uint32_t tag;
  uint32_t kind;
};
static_assert(sizeof(GuestHeader) == 16);

constexpr uint32_t kGuestTag = 0x4E585433;  // bytes 33 54 58 4E in memory

// Points the game block's header at `obj`, taking over the reference `obj`
// was made with; an object bound there before is released.
void bind_guest(void* guest, Obj* obj);
// Clears the header and drops its reference.
void unbind_guest(void* guest);

// The back-end object of a game block of `kind`, or null when the block is
// null, untagged, of another kind or empty.
inline Obj* live_obj(const void* guest, Kind kind) {
  if (!guest) return nullptr;
  const auto* h = static_cast<const GuestHeader*>(guest);
  if (h->tag != kGuestTag || h->kind != static_cast<uint32_t>(kind) || h->obj == 0) return nullptr;
  return reinterpret_cast<Obj*>(h->obj);
}

// live_obj for a class that names its kind as T::kKind.
template <class T>
T* live(const void* guest) {
  return static_cast<T*>(live_obj(guest, T::kKind));
}

}  // namespace zolt::nvn::gpu
