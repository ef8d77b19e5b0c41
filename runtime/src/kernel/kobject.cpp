/*
 * Maps 32-bit handle values to shared owners of kernel objects for the whole process. One table,
 * built on first use, holds the map, the next value to try and a reader/writer lock: changes take
 * the lock exclusively, lookups and counts share it. A lookup hands out its own reference, so an
 * object outlives a close on another thread for as long as somebody still uses it. Gauges
 * registered during static initialisation walk the same table to report open handles, in total and
 * by kind.
 */
#include "kernel/kobject.h"

#include <unordered_map>
#include <utility>

#include "core/gauge.h"
#include "kernel/thread.h"
#include "win/sync.h"

namespace zolt::kernel {
namespace {

struct Table {
  SRWLOCK lock;
  std::unordered_map<uint32_t, std::shared_ptr<KObject>> objects;
  uint32_t next = kFirstHandle;
};

// Never destroyed: guest and runtime threads may still close handles while
// static destructors run.
Table& table() {
  static Table* t = [] {
    auto* made = new Table;
    // Room for 1024 entries up front keeps the early inserts from rehashing under the exclusive
    // lock.
    made->objects.reserve(1024);
    return made;
  }();
  return *t;
}

// Stays within 0x10000 to 0x3FFFFFFF: after 0x3FFFFFFF comes 0x10000 again. Zero is never
// produced, which leaves it free as the failure value of handle_add.
uint32_t advance(uint32_t v) { return v + 1 >= kHandleSequenceEnd ? kFirstHandle : v + 1; }

// Counts handles, not distinct objects: an object open under two handles counts twice. type() runs
// under the table lock here, so an override must not use the table.
int64_t count_kind(int kind) {
  Table& t = table();
  AcquireSRWLockShared(&t.lock);
  int64_t n = 0;
  for (const auto& [h, o] : t.objects) n += o->type() == kind ? 1 : 0;
  ReleaseSRWLockShared(&t.lock);
  return n;
}

// The lambdas capture nothing and reach the table only when a gauge is read, so registration does
// not depend on the order of static constructors.
struct Gauges {
  Gauges() {
    gauge_register("kernel.handles", [] { return static_cast<int64_t>(handle_count()); });
    gauge_register("kernel.obj_thread", [] { return count_kind(kKindThread); });
    gauge_register("kernel.obj_event", [] { return count_kind(kKindEvent); });
    gauge_register("kernel.obj_session", [] { return count_kind(kKindSession); });
    gauge_register("kernel.obj_shared_mem", [] { return count_kind(kKindSharedMemory); });
    gauge_register("kernel.obj_transfer_mem", [] { return count_kind(kKindTransferMemory); });
    gauge_register("kernel.obj_process", [] { return count_kind(kKindProcess); });
    gauge_register("kernel.obj_port", [] { return count_kind(kKindPort); });
  }
};
const Gauges g_gauges;

}  // namespace

uint32_t handle_add(std::shared_ptr<KObject> object) {
  if (!object) return 0;
  Table& t = table();
  AcquireSRWLockExclusive(&t.lock);
  if (t.objects.size() >= kMaxHandles) {
    ReleaseSRWLockExclusive(&t.lock);
    return 0;  // `object` is released with the argument, outside the lock
  }
  // After a restart, values still open are skipped; at most 0x3000 are.
  uint32_t h = t.next;
  while (t.objects.count(h)) h = advance(h);
  // The sequence moves past the value just given out, so a closed handle is not reused at once and
  // a stale one finds nothing until the sequence comes round.
  t.next = advance(h);
  t.objects.emplace(h, std::move(object));
  ReleaseSRWLockExclusive(&t.lock);
  return h;
}

std::shared_ptr<KObject> handle_get(uint32_t handle) {
  if (handle == kCurrentThreadHandle) {
    KThread* self = current_thread();
    // Null on a thread without a KThread, and also when the object's last owner is already gone.
    return self ? std::shared_ptr<KObject>(self->self_ref.lock()) : nullptr;
  }
  Table& t = table();
  AcquireSRWLockShared(&t.lock);
  std::shared_ptr<KObject> found;
  // The reference is taken while the lock is held; otherwise a close could destroy the object
  // between the find and the copy.
  if (auto it = t.objects.find(handle); it != t.objects.end()) found = it->second;
  ReleaseSRWLockShared(&t.lock);
  return found;
}

void handle_close(uint32_t handle) {
  std::shared_ptr<KObject> closed;
  Table& t = table();
  AcquireSRWLockExclusive(&t.lock);
  if (auto it = t.objects.find(handle); it != t.objects.end()) {
    closed = std::move(it->second);
    t.objects.erase(it);
  }
  ReleaseSRWLockExclusive(&t.lock);
  // `closed` dies here: a destructor may take locks of its own.
}

size_t handle_count() {
  Table& t = table();
  AcquireSRWLockShared(&t.lock);
  const size_t n = t.objects.size();
  ReleaseSRWLockShared(&t.lock);
  return n;
}

void detail::handle_set_next(uint32_t next) {
  Table& t = table();
  AcquireSRWLockExclusive(&t.lock);
  // A value outside the sequence falls back to its start, which keeps the range that advance
  // relies on.
  t.next = next < kFirstHandle || next >= kHandleSequenceEnd ? kFirstHandle : next;
  ReleaseSRWLockExclusive(&t.lock);
}

}  // namespace zolt::kernel
