#include "win/object.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

#include "win/error.h"
#include "win/mutex.h"
#include "win/thread.h"
#include "win/waiter.h"

namespace zwin {
namespace {

// Objects live in arenas that are never unmapped, so a handle check can
// tell an object address from any other value without touching unmapped
// memory, and a stale handle reads a cleared magic word instead of freed
// heap memory. Freed blocks are kept by size class (64-byte steps) with the
// link in the vtable slot, away from the magic word.
constexpr size_t kClassBytes = 64;
constexpr size_t kFirstArenaBytes = 1u << 20;
constexpr size_t kMaxArenas = 48;  // doubling sizes: far beyond any need

struct ArenaList {
  size_t count;
  uintptr_t base[kMaxArenas];
  size_t size[kMaxArenas];
};

std::mutex g_alloc_mu;
std::unordered_map<size_t, void*> g_free;
uintptr_t g_bump = 0, g_bump_end = 0;
// Published copies are never freed, so readers need no lock.
std::atomic<const ArenaList*> g_arenas{nullptr};

size_t class_size(size_t size) { return (size + kClassBytes - 1) / kClassBytes * kClassBytes; }

bool in_arena(const void* p) {
  const ArenaList* list = g_arenas.load(std::memory_order_acquire);
  if (!list) return false;
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (size_t i = 0; i < list->count; ++i) {
    if (a >= list->base[i] && a - list->base[i] < list->size[i]) return true;
  }
  return false;
}

// With g_alloc_mu held.
bool add_arena(size_t at_least) {
  const ArenaList* cur = g_arenas.load();
  if (cur && cur->count == kMaxArenas) return false;
  size_t bytes = cur ? cur->size[cur->count - 1] * 2 : kFirstArenaBytes;
  while (bytes < at_least) bytes *= 2;
  void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return false;
  auto* next = new ArenaList(cur ? *cur : ArenaList{});
  next->base[next->count] = reinterpret_cast<uintptr_t>(mem);
  next->size[next->count] = bytes;
  ++next->count;
  g_arenas.store(next, std::memory_order_release);
  g_bump = reinterpret_cast<uintptr_t>(mem);
  g_bump_end = g_bump + bytes;
  return true;
}

intptr_t handle_value(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

Object* lookup(HANDLE h, int* pseudo, bool ref) {
  if (pseudo) *pseudo = 0;
  const intptr_t v = handle_value(h);
  if (v == -1 || v == -2) {
    if (pseudo) *pseudo = static_cast<int>(v);
    return nullptr;
  }
  if (v == 0 || (v & 7) != 0 || !in_arena(h)) return nullptr;
  auto* o = static_cast<Object*>(h);
  if (o->magic != Object::kMagic) return nullptr;
  if (ref) {
    // Never revive an object whose count already reached zero.
    int32_t n = o->refs.load(std::memory_order_relaxed);
    do {
      if (n <= 0) return nullptr;
    } while (!o->refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  }
  return o;
}

}  // namespace

void* Object::operator new(size_t size) {
  const size_t cls = class_size(size);
  std::lock_guard g(g_alloc_mu);
  if (auto it = g_free.find(cls); it != g_free.end() && it->second) {
    void* p = it->second;
    it->second = *static_cast<void**>(p);
    std::memset(p, 0, sizeof(void*));
    return p;
  }
  if (g_bump_end - g_bump < cls && !add_arena(cls)) throw std::bad_alloc();
  void* p = reinterpret_cast<void*>(g_bump);
  g_bump += cls;
  return p;  // fresh anonymous memory is zero
}

void Object::operator delete(void* p, size_t size) {
  const size_t cls = class_size(size);
  // The destructor's own clearing of the magic may be dropped as a store to
  // a dead object; the block is cleared here instead.
  std::memset(p, 0, cls);
  std::lock_guard g(g_alloc_mu);
  void*& head = g_free[cls];
  *static_cast<void**>(p) = head;
  head = p;
}

Object* resolve(HANDLE h, int* pseudo) { return lookup(h, pseudo, false); }

Object* resolve_ref(HANDLE h, int* pseudo) { return lookup(h, pseudo, true); }

void set_invalid_handle_error() { SetLastError(ERROR_INVALID_HANDLE); }

void wake_waiters(Object* o) {
  for (Waiter* w : o->waiters) {
    std::lock_guard g(w->mu);
    w->woken = true;
    w->cv.notify_one();
  }
}

uint64_t thread_key() {
  thread_local uint64_t key = [] {
    const auto tid = static_cast<uint64_t>(gettid());
    return tid == 0 ? uint64_t{1} : tid;
  }();
  return key;
}

}  // namespace zwin

extern "C" {

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(intptr_t{-1}); }

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(intptr_t{-2}); }

BOOL CloseHandle(HANDLE h) {
  int pseudo = 0;
  zwin::Object* o = zwin::resolve_ref(h, &pseudo);
  if (pseudo) return TRUE;
  if (!o) {
    zwin::set_invalid_handle_error();
    return FALSE;
  }
  // The count includes our own reference from resolve_ref.
  if (auto* m = dynamic_cast<zwin::MutexObj*>(o); m && !m->name.empty() && o->refs.load() == 2) {
    zwin::mutex_before_last_close(m);
  }
  o->on_close();
  o->release();  // the handle's reference
  o->release();  // ours
  return TRUE;
}

BOOL DuplicateHandle(HANDLE, HANDLE source, HANDLE, HANDLE* out, DWORD, BOOL, DWORD options) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int pseudo = 0;
  zwin::Object* o = zwin::resolve_ref(source, &pseudo);
  if (pseudo == -2) {
    zwin::ThreadObj* self = zwin::current_thread_obj();
    self->add_ref();
    *out = zwin::handle_of(self);
    return TRUE;
  }
  if (pseudo == -1) {
    zwin::Object* proc = zwin::create_own_process_object ? zwin::create_own_process_object() : nullptr;
    if (!proc) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return FALSE;
    }
    *out = zwin::handle_of(proc);
    return TRUE;
  }
  if (!o) {
    zwin::set_invalid_handle_error();
    return FALSE;
  }
  // Our lookup reference becomes the new handle's.
  *out = zwin::handle_of(o);
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  return TRUE;
}

}  // extern "C"
