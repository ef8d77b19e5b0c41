// The reference-counted object behind every zwin handle, and the handle
// checks. A handle names a slot of the handle table and the generation the
// slot had when the object took it; -1 and -2 are pseudo-handles.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "win/types.h"

namespace zwin {

struct Waiter;

// An object's reference count. It lives in the object's handle-table slot,
// beside the slot's generation, so that a handle check and taking a
// reference are one atomic step on memory that is never freed.
class RefCount {
 public:
  int32_t load(std::memory_order order = std::memory_order_seq_cst) const {
    return static_cast<int32_t>(static_cast<uint32_t>(word_->load(order)));
  }
  // Only while the caller's reference keeps the object alive.
  void store(int32_t n, std::memory_order order = std::memory_order_seq_cst) {
    const uint64_t gen = word_->load(std::memory_order_relaxed) & ~uint64_t{0xFFFFFFFF};
    word_->store(gen | static_cast<uint32_t>(n), order);
  }
  int32_t fetch_add(int32_t n, std::memory_order order = std::memory_order_seq_cst) {
    return static_cast<int32_t>(static_cast<uint32_t>(word_->fetch_add(static_cast<uint64_t>(n), order)));
  }
  int32_t fetch_sub(int32_t n, std::memory_order order = std::memory_order_seq_cst) {
    return static_cast<int32_t>(static_cast<uint32_t>(word_->fetch_sub(static_cast<uint64_t>(n), order)));
  }

 private:
  friend class Object;
  std::atomic<uint64_t>* word_ = nullptr;
};

class Object {
 public:
  // Takes a slot of the handle table with one reference.
  Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  // Ends the slot's generation, so every handle to it fails from here on.
  virtual ~Object();

  virtual bool waitable() const { return false; }
  // Takes the object's signal for the waiter `owner`; object lock held.
  virtual bool try_acquire(uint64_t /*owner*/) { return false; }
  // When a waiter must look again without a wake; object lock held.
  virtual uint64_t deadline_ns() { return UINT64_MAX; }
  virtual void on_close() {}

  void add_ref() { refs.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference and destroys the object at zero.
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  HANDLE handle() const { return handle_; }

  RefCount refs;
  std::mutex lock;
  std::vector<Waiter*> waiters;

 private:
  HANDLE handle_ = nullptr;
  uint32_t slot_ = 0;
};

inline HANDLE handle_of(Object* o) { return o->handle(); }

// Null for null, pseudo and unknown handles, and for handles whose object
// is gone (checked in the table, never through the object); `pseudo`, when
// given, receives -1 or -2 for a pseudo-handle and 0 otherwise.
Object* resolve(HANDLE h, int* pseudo = nullptr);

// resolve() with one reference added for the caller, which it must
// release(); null when the object is already being destroyed.
Object* resolve_ref(HANDLE h, int* pseudo = nullptr);

// SetLastError(ERROR_INVALID_HANDLE).
void set_invalid_handle_error();

// resolve() plus a checked down-cast; sets error 6 when it fails.
template <class T>
T* resolve_as(HANDLE h) {
  T* t = dynamic_cast<T*>(resolve(h));
  if (!t) set_invalid_handle_error();
  return t;
}

// Wakes every waiter of `o`; call with o->lock held.
void wake_waiters(Object* o);

// The calling thread's 64-bit owner id for try_acquire (never 0).
uint64_t thread_key();

// A new handle to the own process (the process layer's ProcObj).
Object* create_own_process_object();

}  // namespace zwin

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 2;

extern "C" {
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
BOOL CloseHandle(HANDLE h);
BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* out, DWORD access,
                     BOOL inherit, DWORD options);
}
