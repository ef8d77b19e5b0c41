// Guest threads: every game thread is a KThread that embeds its guest
// context and runs on one host thread of its own. The guest main thread is
// the host thread that entered the runtime, adopted in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "kernel/kobject.h"
#include "win/sync.h"

namespace zolt {
struct TlsTemplate;
}

namespace zolt::kernel {

constexpr int kDefaultPriority = 44;
constexpr uint64_t kFirstThreadId = 0x50;
constexpr uint64_t kThreadLocalRegionSize = 0x1000;
// Word of the thread-local region that holds the TLS area's guest address.
constexpr uint64_t kTlrTlsPointer = 0x1F0;

class KThread final : public KObject {
 public:
  KThread() { InitializeConditionVariable(&wake_cv); }
  ~KThread() override;

  int type() const override { return kKindThread; }
  bool signaled() const override { return exited.load(std::memory_order_acquire) != 0; }

  uint64_t id = 0;
  uint32_t handle = 0;
  std::string name;
  Ctx ctx{};
  uint64_t tlr = 0;  // 4 KiB thread-local region; its first 256 bytes are the IPC buffer
  uint64_t tls = 0;  // the TLS area
  uint64_t entry = 0;
  uint64_t arg = 0;
  uint64_t stack_top = 0;
  int32_t priority = kDefaultPriority;
  int32_t ideal_core = 0;
  uint64_t core_mask = 1;
  void* host_thread = nullptr;  // closed when the object dies
  std::atomic<uint32_t> host_tid{0};
  std::atomic<uint8_t> started{0};  // changed under the kernel lock
  uint8_t cancel_pending = 0;
  std::atomic<uint8_t> exited{0};
  std::atomic<uint8_t> boosted{0};
  std::atomic<uint64_t> host_affinity{0};
  std::atomic<int32_t> svc_processor{-1};
  uint64_t svc_count = 0;
  // The current run of yields, written by the thread itself.
  uint64_t yield_svc_count = 0;
  uint64_t yield_run_start = 0;
  uint32_t yield_run = 0;
  uint64_t yield_hash = 0;
  uint64_t yield_hash_prev = 0;
  // Yield statistics; the census reads them from other threads.
  std::atomic<uint64_t> yields{0};
  std::atomic<uint64_t> backoff_sleeps{0};
  std::atomic<uint64_t> census_yields{0};
  std::atomic<uint64_t> census_sleeps{0};
  // Wait state, under the kernel lock.
  uint8_t woken = 0;
  uint32_t wake_result = 0;
  uint64_t mutex_addr = 0;
  uint64_t key_addr = 0;
  uint64_t wait_addr = 0;
  uint32_t tag = 0;
  CONDITION_VARIABLE wake_cv;
  void* wake_event = nullptr;  // set while the thread is in a precise wait
  std::weak_ptr<KThread> self_ref;

  // The thread-local region and the TLS area go back for reuse with the
  // object, not at exit: a handle still open keeps them the thread's.
  uint64_t tls_size = 0;
};

struct ThreadParams {
  uint64_t entry = 0;
  uint64_t arg = 0;
  uint64_t stack_top = 0;
  int32_t priority = kDefaultPriority;
  int32_t ideal_core = 0;
  std::string name;
};

namespace detail {
// The runtime is linked at load time, so its thread-locals sit in the
// static TLS block and every supervisor call reads this without a call.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local KThread* t_self;
}  // namespace detail

// The calling host thread's KThread and context; null on runtime threads.
inline KThread* current_thread() { return detail::t_self; }
inline Ctx* current_ctx() { return detail::t_self ? &detail::t_self->ctx : nullptr; }

// A thread that does not run yet; its handle, or 0.
uint32_t thread_create(const ThreadParams& params);
// Starts the thread on a new host thread; a result code.
uint32_t thread_start(uint32_t handle);
// Ends the calling guest thread and its host thread.
[[noreturn]] void thread_exit();
// Makes the calling host thread the guest main thread; its handle, or 0.
uint32_t main_thread_adopt(uint64_t stack_size, const char* name);
// The game's entry returned: the main thread has exited.
void main_thread_release();

std::vector<std::shared_ptr<KThread>> threads();
uint64_t thread_count_running();
bool thread_set_priority(KThread& thread, int priority);
bool thread_set_core_mask(KThread& thread, int ideal_core, uint64_t mask);

// Console cores of the running title: 6 on the newer console, else 3.
int console_core_count();

namespace detail {
// What thread_exit throws on a thread the kernel started: the thread's
// frames unwind as for any C++ exception (with either standard library, on
// every host) and its entry ends it. A catch-all on the way lets it pass.
struct ThreadExit {};
// Bytes of thread-local regions and TLS areas ready for reuse.
uint64_t tls_pool_bytes();
// The size of a new thread's TLS area for this template (null: none).
uint64_t tls_area_size(const TlsTemplate* tls);
}  // namespace detail

}  // namespace zolt::kernel
