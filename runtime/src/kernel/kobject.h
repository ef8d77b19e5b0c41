// Kernel objects the guest names by 32-bit handles, and the process-wide
// handle table that maps handles to shared owners of those objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zolt::kernel {

// Kind codes of KObject::type().
enum : int {
  kKindThread = 1,
  kKindEvent = 2,
  kKindSession = 3,
  kKindSharedMemory = 4,
  kKindTransferMemory = 5,
  kKindProcess = 6,  // counted by a gauge; no object of this kind exists
  kKindPort = 7,     // counted by a gauge; no object of this kind exists
};

class KObject {
 public:
  KObject() = default;
  KObject(const KObject&) = delete;
  KObject& operator=(const KObject&) = delete;
  virtual ~KObject() = default;

  virtual int type() const = 0;
  // Whether a wait on the object is satisfied now.
  virtual bool signaled() const { return false; }
  // Called by the wait that this object satisfied.
  virtual void consume() {}
};

// The signalled flag that every event made on it shares.
struct EventState {
  std::atomic<uint8_t> signaled{0};
};

// One end of an event; a wait that sees it signalled leaves it signalled.
class KEvent final : public KObject {
 public:
  explicit KEvent(std::shared_ptr<EventState> s, bool is_writable = false)
      : state(std::move(s)), writable(is_writable ? 1 : 0) {}

  int type() const override { return kKindEvent; }
  bool signaled() const override { return state && state->signaled.load(std::memory_order_acquire) != 0; }

  std::shared_ptr<EventState> state;
  uint8_t writable = 0;
};

constexpr uint32_t kFirstHandle = 0x10000;
constexpr uint32_t kHandleSequenceEnd = 0x40000000;  // the sequence restarts before this value
constexpr size_t kMaxHandles = 0x3000;
// The calling thread; never in the table.
constexpr uint32_t kCurrentThreadHandle = 0xFFFF8000;
// The own process; never in the table.
constexpr uint32_t kCurrentProcessHandle = 0xFFFF8001;

// The next handle in sequence, or 0 (and nothing stored) when 0x3000 are open.
uint32_t handle_add(std::shared_ptr<KObject> object);
// The object, or null. The current-thread pseudo-handle gives the calling
// guest thread's own KThread without touching the table.
std::shared_ptr<KObject> handle_get(uint32_t handle);
// The object is released after the table lock is released; absent handles are ignored.
void handle_close(uint32_t handle);
size_t handle_count();

// The object behind `handle` when it is of kind `kind`, else null.
template <class T>
std::shared_ptr<T> handle_get_as(uint32_t handle, int kind) {
  std::shared_ptr<KObject> o = handle_get(handle);
  if (!o || o->type() != kind) return nullptr;
  return std::static_pointer_cast<T>(o);
}

namespace detail {
// Moves the sequence (tests reach the restart without 10^9 handles).
void handle_set_next(uint32_t next);
}  // namespace detail

}  // namespace zolt::kernel
