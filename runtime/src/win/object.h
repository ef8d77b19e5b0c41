// The reference-counted object behind every zwin handle, and the handle
// checks. A handle is the object's address; -1 and -2 are pseudo-handles.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "win/types.h"

namespace zwin {

struct Waiter;

class Object {
 public:
  static constexpr uint32_t kMagic = 0x5A574F42;  // "ZWOB"

  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() { magic = 0; }

  // Objects are made with `new` only: their memory comes from arenas that
  // are never unmapped and is recycled only for other objects, so a handle
  // check refuses any other address and a stale handle (a second
  // CloseHandle) reads a cleared magic instead of freed memory. No lock is
  // taken by a handle check: a suspended thread may hold any lock.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);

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

  uint32_t magic = kMagic;
  std::atomic<int32_t> refs{1};
  std::mutex lock;
  std::vector<Waiter*> waiters;
};

inline HANDLE handle_of(Object* o) { return o; }

// Null for null, misaligned, wrong-magic and pseudo handles; `pseudo`, when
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

// A new handle to the own process (the process layer's ProcObj), or null when
// that layer is not linked in. Weak, so the handle core builds without it.
Object* create_own_process_object() __attribute__((weak));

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
