/*
 * Creates guest threads, runs each on its own host thread and takes it down when its guest code
 * ends. thread_create builds a KThread with its TLS memory, initial registers and handle,
 * thread_start gives it a host thread, and host_thread_main dispatches the guest entry until it
 * returns or thread_exit throws. The process's first thread goes through main_thread_adopt and
 * main_thread_release instead. A KThread lives as long as a handle, the thread list or its own
 * host thread refers to it, and its destructor hands the TLS blocks back to a pool that later
 * threads draw from.
 */
#include "kernel/thread.h"


#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <mutex>

#include "core/abi.h"
#include "core/config.h"
#include "core/diag_threads.h"
#include "core/dispatch.h"
#include "core/game.h"
#include "core/gauge.h"
#include "core/log.h"
#include "kernel/loader.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/sched.h"
#include "kernel/sync.h"
#include "win/error.h"
#include "win/thread.h"
#include "kernel/keys.h"

namespace zolt::kernel {

constinit __attribute__((tls_model("initial-exec"))) thread_local KThread* detail::t_self = nullptr;

namespace {

constexpr const char* kThreadTag = "thread";

// Taken before thread_create can fail, so a failed creation still uses up an id.
std::atomic<uint64_t> g_next_id{kFirstThreadId};

// Guards thread_list() and is separate from the kernel lock. The list is allocated once and not
// freed, so it stays usable while static objects are destroyed.
SRWLOCK g_list_lock;
std::vector<std::shared_ptr<KThread>>& thread_list() {
  static auto* list = new std::vector<std::shared_ptr<KThread>>;
  return *list;
}

// The host thread's own reference to its KThread. Without it, closing the last handle could
// destroy the context the guest code is running on.
thread_local std::shared_ptr<KThread> t_keepalive;
// The host thread runs host_thread_main, which catches ThreadExit.
thread_local bool t_started_here = false;

// Thread-local regions and TLS areas of ended threads, by size, for the
// next threads: kernel memory is never given back, so reuse is what keeps
// thread churn from growing it.
struct TlsPool {
  std::mutex mu;
  std::map<uint64_t, std::vector<uint64_t>> free;
  uint64_t bytes = 0;
};
TlsPool& tls_pool() {
  static auto* pool = new TlsPool;
  return *pool;
}

// Blocks are matched by exact size: a pooled 0x2000 block does not serve a request for 0x1000. A
// reused block is zeroed first, so the new thread does not see the former owner's TLS values.
uint64_t take_block(uint64_t size) {
  TlsPool& p = tls_pool();
  {
    std::lock_guard g(p.mu);
    auto it = p.free.find(size);
    if (it != p.free.end() && !it->second.empty()) {
      const uint64_t block = it->second.back();
      it->second.pop_back();
      p.bytes -= size;
      std::memset(reinterpret_cast<void*>(block), 0, size);
      return block;
    }
  }
  return mem::alloc_kernel(size, 0x1000);
}

void give_block(uint64_t block, uint64_t size) {
  // The destructor of a half-built KThread passes 0 for a block it did not get.
  if (!block) return;
  TlsPool& p = tls_pool();
  std::lock_guard g(p.mu);
  p.free[size].push_back(block);
  p.bytes += size;
}

void copy_tls_image(uint64_t area) {
  // Copies the initialised part only; what lies between filesz and memsz stays as take_block
  // returned it.
  const TlsTemplate* t = module_tls_template();
  if (!t || t->filesz == 0 || t->image == 0) return;
  std::memcpy(reinterpret_cast<void*>(area + t->offset), reinterpret_cast<const void*>(t->image), t->filesz);
}

// The last steps of a guest thread on its host thread, after its guest code.
void finish_guest_thread(KThread& k) {
  // Diagnostics were given pointers to the context and name inside k, so they are withdrawn while
  // the caller still keeps k alive.
  diag_unregister_thread();
  detail::thread_mark_exited(k);
  detail::t_self = nullptr;
}

DWORD host_thread_main(void* cell) {
  {
    // The cell is a heap-allocated reference that thread_start hands over; from here on this
    // thread owns it and frees it.
    auto* ref = static_cast<std::shared_ptr<KThread>*>(cell);
    t_keepalive = std::move(*ref);
    delete ref;
  }
  KThread& k = *t_keepalive;
  detail::t_self = &k;
  zolt::detail::t_svc_counts = nullptr;  // a known thread's calls take the dispatcher
  k.host_tid.store(GetCurrentThreadId(), std::memory_order_relaxed);
  log_set_thread_name(k.name.c_str());
  diag_register_thread(k.name.c_str(), &k.ctx, k.id);
  // The host layer sets priorities of the calling thread only.
  sched_apply(k);
  logf(LogLevel::debug, kThreadTag, "%s (id 0x%llx) starts at 0x%llx, core mask %llx prio %d", k.name.c_str(),
       static_cast<unsigned long long>(k.id), static_cast<unsigned long long>(k.entry),
       static_cast<unsigned long long>(k.core_mask), k.priority);
  // True only while the handler below is on the stack, because thread_exit throws on the strength
  // of this flag.
  t_started_here = true;
  try {
    dispatch_call(&k.ctx, k.entry);
    logf(LogLevel::debug, kThreadTag, "%s returned from its entry function", k.name.c_str());
  } catch (const detail::ThreadExit&) {
    logf(LogLevel::debug, kThreadTag, "%s exits (svcExitThread)", k.name.c_str());
  }
  t_started_here = false;
  finish_guest_thread(k);
  // Comes last because k refers into this pointer. It may run the destructor, which closes this
  // thread's own host handle; closing a handle does not end the thread.
  t_keepalive.reset();
  return 0;
}

int highest_core() { return console_core_count() - 1; }

struct Gauge {
  Gauge() {
    gauge_register("kernel.threads", [] {
      // Ended threads are counted too until a later thread_create sweeps them out of the list.
      AcquireSRWLockShared(&g_list_lock);
      const auto n = static_cast<int64_t>(thread_list().size());
      ReleaseSRWLockShared(&g_list_lock);
      return n;
    });
  }
};
const Gauge g_gauge;

}  // namespace

KThread::~KThread() {
  give_block(tlr, kThreadLocalRegionSize);
  give_block(tls, tls_size);
  if (host_thread) CloseHandle(host_thread);
}


int console_core_count() { return game::info().newer_console ? 6 : 3; }

uint32_t thread_create(const ThreadParams& params) {
  auto k = std::make_shared<KThread>();
  // A weak reference, so the object does not keep itself alive.
  k->self_ref = k;
  k->id = g_next_id.fetch_add(1);
  k->name = params.name.empty() ? "guest-" + std::to_string(k->id) : params.name;
  k->entry = params.entry;
  k->arg = params.arg;
  k->stack_top = params.stack_top;
  k->priority = params.priority;
  // -2 becomes core 0 and a core past the last one is clamped. With 3 cores, ideal 5 becomes 2 and
  // the mask 0b100; -1 stays as it is and gets mask 1.
  int ideal = params.ideal_core;
  if (ideal == -2) ideal = 0;
  if (ideal > highest_core()) ideal = highest_core();
  k->ideal_core = ideal;
  k->core_mask = ideal < 0 ? 1 : 1ull << ideal;

  k->tls_size = detail::tls_area_size(module_tls_template());
  k->tlr = take_block(kThreadLocalRegionSize);
  k->tls = k->tlr ? take_block(k->tls_size) : 0;
  // Returning drops the only reference, so a region obtained without its TLS area goes back to the
  // pool through the destructor.
  if (!k->tlr || !k->tls) {
    logf(LogLevel::error, kThreadTag, "out of kernel memory for the TLS of a new thread");
    return 0;
  }
  copy_tls_image(k->tls);
  std::memcpy(reinterpret_cast<void*>(k->tlr + kTlrTlsPointer), &k->tls, sizeof k->tls);
  k->ctx.x[0] = k->arg;
  k->ctx.sp = k->stack_top;
  k->ctx.tpidr = k->tls;
  k->ctx.tpidrro = k->tlr;
  k->ctx.monitor = ~0ull;

  const uint32_t handle = handle_add(k);
  if (handle == 0) {
    logf(LogLevel::error, kThreadTag, "handle table full");
    return 0;
  }
  k->handle = handle;

  AcquireSRWLockExclusive(&g_list_lock);
  auto& list = thread_list();
  // A count of 1 means the list holds the last reference. Threads that ended but still have an
  // open handle stay listed.
  std::erase_if(list, [](const std::shared_ptr<KThread>& t) { return t->exited.load() && t.use_count() == 1; });
  list.push_back(std::move(k));
  ReleaseSRWLockExclusive(&g_list_lock);
  return handle;
}

uint32_t thread_start(uint32_t handle) {
  std::shared_ptr<KThread> k = handle_get_as<KThread>(handle, kKindThread);
  if (!k) return kResultInvalidHandle;
  AcquireSRWLockExclusive(&detail::g_k);
  // The exchange lets one caller win; a second start of the same thread gets kResultInvalidState.
  const bool again = k->started.exchange(1) != 0;
  ReleaseSRWLockExclusive(&detail::g_k);
  if (again) return kResultInvalidState;

  // The setting is in MiB. Zero or a negative value selects 64, which the shift turns into
  // 67108864 bytes.
  const int64_t mb = setting(keys::kThreadsHostStackMb);
  const uint64_t stack = static_cast<uint64_t>(mb > 0 ? mb : 64) << 20;
  auto* cell = new std::shared_ptr<KThread>(k);
  DWORD tid = 0;
  // Created suspended so that the handle, thread id and scheduling are in place before any guest
  // code runs.
  HANDLE h = CreateThread(nullptr, stack, host_thread_main, cell, CREATE_SUSPENDED, &tid);
  if (!h) {
    logf(LogLevel::error, kThreadTag, "CreateThread failed for %s (error %lu)", k->name.c_str(),
         static_cast<unsigned long>(GetLastError()));
    // The new thread does not exist to take the cell, so it is freed here, and started is reset so
    // that the thread can be started again.
    delete cell;
    AcquireSRWLockExclusive(&detail::g_k);
    k->started.store(0);
    ReleaseSRWLockExclusive(&detail::g_k);
    return kResultOutOfResource;
  }
  k->host_thread = h;
  k->host_tid.store(tid, std::memory_order_relaxed);
  sched_apply(*k);
  ResumeThread(h);
  return kResultSuccess;
}

void thread_exit() {
  // Not a pthread exit: that unwinds as a forced unwind, which a
  // catch-all on the way (the IPC layer's) cannot pass on under libc++abi,
  // and which another host does not unwind at all.
  if (detail::t_self && t_started_here) throw detail::ThreadExit{};
  // Reached by the adopted main thread, which has no handler for ThreadExit below it, and by host
  // threads without a KThread.
  if (KThread* k = detail::t_self) {
    logf(LogLevel::debug, kThreadTag, "%s exits (svcExitThread)", k->name.c_str());
    finish_guest_thread(*k);
    // t_keepalive goes with the host thread's own state, once the guest
    // frames on this stack are unwound.
  }
  ExitThread(0);
}

uint32_t main_thread_adopt(uint64_t stack_size, const char* name) {
  const uint64_t stack = mem::alloc_kernel(stack_size, 0x10000);
  if (!stack) return 0;
  mem::vm_set(stack, stack_size, mem::kStateStack, mem::kPermRead | mem::kPermWrite);
  ThreadParams params;
  // The guest stack grows downwards, so it starts at the end of the block.
  params.stack_top = stack + stack_size;
  params.name = name ? name : "main";
  const uint32_t handle = thread_create(params);
  if (!handle) return 0;
  std::shared_ptr<KThread> k = handle_get_as<KThread>(handle, kKindThread);
  if (!k) return 0;
  // GetCurrentThread returns a pseudo handle that means whichever thread uses it. The duplicate is
  // a real handle that other threads can use and the destructor can close.
  HANDLE self = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  k->host_thread = self;
  k->host_tid.store(GetCurrentThreadId(), std::memory_order_relaxed);
  // The thread is already running, so thread_start on its handle reports an invalid state.
  k->started.store(1);
  detail::t_self = k.get();
  zolt::detail::t_svc_counts = nullptr;  // a known thread's calls take the dispatcher
  t_keepalive = k;
  log_set_thread_name(k->name.c_str());
  diag_register_thread(k->name.c_str(), &k->ctx, k->id);
  sched_apply(*k);
  logf(LogLevel::info, kThreadTag, "host thread %lu is now the guest main thread (stack 0x%llx..0x%llx)",
       static_cast<unsigned long>(GetCurrentThreadId()), static_cast<unsigned long long>(stack),
       static_cast<unsigned long long>(stack + stack_size));
  return handle;
}

void main_thread_release() {
  KThread* k = detail::t_self;
  if (!k) return;
  diag_unregister_thread();
  detail::thread_mark_exited(*k);
  detail::t_self = nullptr;
}

std::vector<std::shared_ptr<KThread>> threads() {
  AcquireSRWLockShared(&g_list_lock);
  // Copying the references lets callers walk the threads without the lock while the objects stay
  // alive.
  std::vector<std::shared_ptr<KThread>> copy = thread_list();
  ReleaseSRWLockShared(&g_list_lock);
  return copy;
}

uint64_t thread_count_running() {
  uint64_t n = 0;
  for (const auto& t : threads()) n += t->started.load() && !t->exited.load() ? 1 : 0;
  return n;
}

bool thread_set_priority(KThread& thread, int priority) {
  // Out-of-range values are refused, not clamped, and leave the thread unchanged.
  if (priority < 0 || priority > 63) return false;
  thread.priority = priority;
  sched_apply(thread);
  return true;
}

bool thread_set_core_mask(KThread& thread, int ideal_core, uint64_t mask) {
  const bool newer = game::info().newer_console != 0;
  // Cores the console lacks are dropped. With 3 cores, mask 0x9 becomes 0x1 and then 0x5 through
  // the core 3 rule below; a mask with nothing left is refused.
  uint64_t effective = newer ? mask & 0x3F : mask & 0x7;
  if (!newer && (mask & 0x8)) effective |= 0x4;  // a request for core 3 means core 2
  if (effective == 0) return false;
  const int lowest = __builtin_ctzll(effective);
  if (ideal_core == -1 || ideal_core == -2 || ideal_core >= 0) {
    // -1 picks the lowest allowed core and -2 asks for core 0. A core outside the mask falls back
    // to the lowest: ideal 0 with mask 0x6 gives core 1.
    int candidate = ideal_core == -1 ? lowest : ideal_core == -2 ? 0 : std::min(ideal_core, highest_core());
    if (!(effective & (1ull << candidate))) candidate = lowest;
    thread.ideal_core = candidate;
  }
  thread.core_mask = effective;
  sched_apply(thread);
  return true;
}

uint64_t detail::tls_area_size(const TlsTemplate* t) {
  if (!t || t->memsz == 0) return 0x1000;
  // Adds 256 bytes of room and rounds up to 4 KiB: offset 0x10 with memsz 0xF00 needs 0x1010 bytes
  // and gets 0x2000.
  const uint64_t need = (t->offset + t->memsz + 256 + 0xFFF) & ~0xFFFull;
  return need > 0x1000 ? need : 0x1000;
}

uint64_t detail::tls_pool_bytes() {
  TlsPool& p = tls_pool();
  std::lock_guard g(p.mu);
  return p.bytes;
}

}  // namespace zolt::kernel
