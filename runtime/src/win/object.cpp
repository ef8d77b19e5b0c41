#include "win/object.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "win/error.h"
#include "win/mutex.h"
#include "win/platform.h"
#include "win/thread.h"
#include "win/waiter.h"

namespace zwin {
namespace {

// The handle table. A slot's word holds its generation (high half) and the
// reference count of the object in it (low half); a handle carries the slot
// index and the generation, so a stale handle fails on the generation without
// reading the object, and taking a reference is one compare-exchange that
// also proves the handle current. Slots are never freed and the state is
// never destroyed: threads still running at exit() close handles.
constexpr uint32_t kChunkSlots = 4096;
constexpr uint32_t kMaxChunks = 4096;  // 16M live objects
constexpr uint64_t kGenMask = 0x7FFFFFFF;  // keeps handles positive

struct Slot {
  std::atomic<uint64_t> word{0};
  std::atomic<Object*> obj{nullptr};
  uint32_t next_free = 0;  // index + 1 on the free list, under Table::mu
};

struct Table {
  std::mutex mu;
  uint32_t free_head = 0;  // index + 1, 0 for none
  uint32_t used = 0;
  std::atomic<Slot*> chunks[kMaxChunks] = {};
};

Table& table() {
  static Table* const t = new Table;
  return *t;
}

Slot* slot_at(uint32_t index) {
  Slot* chunk = table().chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return chunk ? &chunk[index % kChunkSlots] : nullptr;
}

uint64_t gen_of(uint64_t word) { return word >> 32; }

HANDLE make_handle(uint32_t index, uint64_t gen) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(gen << 32 | uint64_t{index + 1} << 3));
}

Object* lookup(HANDLE h, int* pseudo, bool ref) {
  if (pseudo) *pseudo = 0;
  const auto v = reinterpret_cast<intptr_t>(h);
  if (v == -1 || v == -2) {
    if (pseudo) *pseudo = static_cast<int>(v);
    return nullptr;
  }
  const auto u = static_cast<uint64_t>(v);
  if (v <= 0 || (u & 7) != 0) return nullptr;
  const uint64_t low = u & 0xFFFFFFFF, gen = u >> 32;
  if (low == 0 || gen == 0 || gen > kGenMask) return nullptr;
  const uint64_t index = (low >> 3) - 1;
  if (index >= uint64_t{kChunkSlots} * kMaxChunks) return nullptr;
  Slot* s = slot_at(static_cast<uint32_t>(index));
  if (!s) return nullptr;
  uint64_t w = s->word.load(std::memory_order_acquire);
  do {
    // Never revive an object whose count already reached zero.
    if (gen_of(w) != gen || static_cast<int32_t>(static_cast<uint32_t>(w)) <= 0) return nullptr;
  } while (ref && !s->word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel));
  return s->obj.load(std::memory_order_acquire);
}

}  // namespace

Object::Object() {
  Table& t = table();
  std::lock_guard g(t.mu);
  uint32_t index;
  if (t.free_head) {
    index = t.free_head - 1;
    t.free_head = slot_at(index)->next_free;
  } else {
    if (t.used == kChunkSlots * kMaxChunks) throw std::bad_alloc();
    index = t.used++;
    if (index % kChunkSlots == 0) t.chunks[index / kChunkSlots].store(new Slot[kChunkSlots], std::memory_order_release);
  }
  Slot* s = slot_at(index);
  uint64_t gen = gen_of(s->word.load(std::memory_order_relaxed));
  if (gen == 0) gen = 1;
  s->obj.store(this, std::memory_order_relaxed);
  s->word.store(gen << 32 | 1, std::memory_order_release);
  refs.word_ = &s->word;
  handle_ = make_handle(index, gen);
  slot_ = index;
}

Object::~Object() {
  Slot* s = slot_at(slot_);
  // The next generation, so no handle to this one is ever accepted again.
  uint64_t next = (gen_of(s->word.load(std::memory_order_relaxed)) + 1) & kGenMask;
  if (next == 0) next = 1;
  s->word.store(next << 32, std::memory_order_release);
  s->obj.store(nullptr, std::memory_order_relaxed);
  Table& t = table();
  std::lock_guard g(t.mu);
  s->next_free = t.free_head;
  t.free_head = slot_ + 1;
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
    const uint64_t tid = thread_unique_id();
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
    *out = zwin::handle_of(zwin::create_own_process_object());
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
