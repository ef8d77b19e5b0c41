/*
 * Carries a guest supervisor call to the handler registered for its number and counts it on the
 * way. svc_init fills the handler table before it hands svc_dispatch to the thunk layer. From
 * there a call goes straight to its handler or takes a longer road with hooks, timing and
 * wait-site records; the choice rests on the calling thread and on a byte that refresh_road keeps.
 * A number without a handler gets a not-implemented result, and the registers of its first call
 * are kept. Counts sit in per-thread blocks and are summed when a gauge or summary asks. The IPC
 * handlers come last.
 */
#include "kernel/svc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "core/abi.h"
#include "core/config.h"
#include "core/ftrace.h"
#include "core/gauge.h"
#include "core/hitch.h"
#include "core/log.h"
#include "kernel/counter.h"
#include "kernel/determinism.h"
#include "kernel/ipc.h"
#include "kernel/loader.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/svc_thunk.h"
#include "kernel/thread.h"
#include "win/sched.h"
#include "kernel/keys.h"

namespace zolt {

namespace {

constexpr const char* kSvcTag = "svc";
// These limits are in nanoseconds: 20 us for a wait-site record, 100 us for a trace event, 10 s
// for a report window. The heading in report_wait_sites spells out 20 us as text, so change the
// two together.
constexpr uint64_t kWaitSiteMinNs = 20000;
constexpr uint64_t kTraceEventMinNs = 100000;
constexpr uint64_t kWaitSiteWindowNs = 10000000000ull;

struct SvcNameRow {
  uint32_t number;
  const char* name;
};

// Must stay sorted by number, because svc_name finds a row by binary search. Gaps are fine: 0x38
// has no row, the search lands on 0x39, the numbers differ and the name comes back as "?".
constexpr SvcNameRow kNames[] = {
    {0x01, "SetHeapSize"},
    {0x02, "SetMemoryPermission"},
    {0x03, "SetMemoryAttribute"},
    {0x04, "MapMemory"},
    {0x05, "UnmapMemory"},
    {0x06, "QueryMemory"},
    {0x07, "ExitProcess"},
    {0x08, "CreateThread"},
    {0x09, "StartThread"},
    {0x0A, "ExitThread"},
    {0x0B, "SleepThread"},
    {0x0C, "GetThreadPriority"},
    {0x0D, "SetThreadPriority"},
    {0x0E, "GetThreadCoreMask"},
    {0x0F, "SetThreadCoreMask"},
    {0x10, "GetCurrentProcessorNumber"},
    {0x11, "SignalEvent"},
    {0x12, "ClearEvent"},
    {0x13, "MapSharedMemory"},
    {0x14, "UnmapSharedMemory"},
    {0x15, "CreateTransferMemory"},
    {0x16, "CloseHandle"},
    {0x17, "ResetSignal"},
    {0x18, "WaitSynchronization"},
    {0x19, "CancelSynchronization"},
    {0x1A, "ArbitrateLock"},
    {0x1B, "ArbitrateUnlock"},
    {0x1C, "WaitProcessWideKeyAtomic"},
    {0x1D, "SignalProcessWideKey"},
    {0x1E, "GetSystemTick"},
    {0x1F, "ConnectToNamedPort"},
    {0x20, "SendSyncRequestLight"},
    {0x21, "SendSyncRequest"},
    {0x22, "SendSyncRequestWithUserBuffer"},
    {0x23, "SendAsyncRequestWithUserBuffer"},
    {0x24, "GetProcessId"},
    {0x25, "GetThreadId"},
    {0x26, "Break"},
    {0x27, "OutputDebugString"},
    {0x28, "ReturnFromException"},
    {0x29, "GetInfo"},
    {0x2A, "FlushEntireDataCache"},
    {0x2B, "FlushDataCache"},
    {0x2C, "MapPhysicalMemory"},
    {0x2D, "UnmapPhysicalMemory"},
    {0x2E, "GetDebugFutureThreadInfo"},
    {0x2F, "GetLastThreadInfo"},
    {0x30, "GetResourceLimitLimitValue"},
    {0x31, "GetResourceLimitCurrentValue"},
    {0x32, "SetThreadActivity"},
    {0x33, "GetThreadContext3"},
    {0x34, "WaitForAddress"},
    {0x35, "SignalToAddress"},
    {0x36, "SynchronizePreemptionState"},
    {0x37, "GetResourceLimitPeakValue"},
    {0x39, "CreateIoPool"},
    {0x3A, "CreateIoRegion"},
    {0x3C, "KernelDebug"},
    {0x3D, "ChangeKernelTraceState"},
    {0x40, "CreateSession"},
    {0x41, "AcceptSession"},
    {0x42, "ReplyAndReceiveLight"},
    {0x43, "ReplyAndReceive"},
    {0x44, "ReplyAndReceiveWithUserBuffer"},
    {0x45, "CreateEvent"},
    {0x46, "MapIoRegion"},
    {0x47, "UnmapIoRegion"},
    {0x48, "MapPhysicalMemoryUnsafe"},
    {0x49, "UnmapPhysicalMemoryUnsafe"},
    {0x4A, "SetUnsafeLimit"},
    {0x4B, "CreateCodeMemory"},
    {0x4C, "ControlCodeMemory"},
    {0x4D, "SleepSystem"},
    {0x4E, "ReadWriteRegister"},
    {0x4F, "SetProcessActivity"},
    {0x50, "CreateSharedMemory"},
    {0x51, "MapTransferMemory"},
    {0x52, "UnmapTransferMemory"},
    {0x53, "CreateInterruptEvent"},
    {0x54, "QueryPhysicalAddress"},
    {0x55, "QueryMemoryMapping"},
    {0x56, "CreateDeviceAddressSpace"},
    {0x57, "AttachDeviceAddressSpace"},
    {0x58, "DetachDeviceAddressSpace"},
    {0x59, "MapDeviceAddressSpaceByForce"},
    {0x5A, "MapDeviceAddressSpaceAligned"},
    {0x5B, "MapDeviceAddressSpace"},
    {0x5C, "UnmapDeviceAddressSpace"},
    {0x5D, "InvalidateProcessDataCache"},
    {0x5E, "StoreProcessDataCache"},
    {0x5F, "FlushProcessDataCache"},
    {0x60, "DebugActiveProcess"},
    {0x61, "BreakDebugProcess"},
    {0x62, "TerminateDebugProcess"},
    {0x63, "GetDebugEvent"},
    {0x64, "ContinueDebugEvent"},
    {0x65, "GetProcessList"},
    {0x66, "GetThreadList"},
    {0x67, "GetDebugThreadContext"},
    {0x68, "SetDebugThreadContext"},
    {0x69, "QueryDebugProcessMemory"},
    {0x6A, "ReadDebugProcessMemory"},
    {0x6B, "WriteDebugProcessMemory"},
    {0x6C, "SetHardwareBreakPoint"},
    {0x6D, "GetDebugThreadParam"},
    {0x6F, "GetSystemInfo"},
    {0x70, "CreatePort"},
    {0x71, "ManageNamedPort"},
    {0x72, "ConnectToPort"},
    {0x73, "SetProcessMemoryPermission"},
    {0x74, "MapProcessMemory"},
    {0x75, "UnmapProcessMemory"},
    {0x76, "QueryProcessMemory"},
    {0x77, "MapProcessCodeMemory"},
    {0x78, "UnmapProcessCodeMemory"},
    {0x79, "CreateProcess"},
    {0x7A, "StartProcess"},
    {0x7B, "TerminateProcess"},
    {0x7C, "GetProcessInfo"},
    {0x7D, "CreateResourceLimit"},
    {0x7E, "SetResourceLimitLimitValue"},
    {0x7F, "CallSecureMonitor"},
    {0x80, "SetGpuMemoryAttribute"},
    {0x81, "LockGpuSharableMemory"},
    {0x82, "UnlockGpuSharableMemory"},
    {0x90, "MapInsecurePhysicalMemory"},
    {0x91, "UnmapInsecurePhysicalMemory"},
};
static_assert(std::size(kNames) == 127);

// Written during svc_init (and by tests), read on every call.
std::array<std::atomic<SvcHandler>, 256> g_table{};
// Call counts per thread, so counting needs no locked instruction and no
// cache line shared between threads; the totals are the sum over every
// block. A block outlives its thread and goes to the next new thread.
struct CountBlock {
  std::array<std::atomic<uint64_t>, 256> n{};
  // Set before the block is published at the list head and not changed afterwards, so readers can
  // follow it without a lock.
  CountBlock* next = nullptr;
  std::atomic<bool> in_use{true};
};
// Constant-initialised, so a count or a gauge that runs during static construction already finds a
// valid, empty list.
constinit std::atomic<CountBlock*> g_count_blocks{nullptr};
// Null until the thread's first counted call. The initial-exec model reads it at a fixed offset
// from the thread pointer, without a call to the TLS resolver, which matters because run_fast
// reads it on each call.
__attribute__((tls_model("initial-exec"))) thread_local CountBlock* t_counts = nullptr;

// Its destructor runs at thread exit and offers the block for reuse. The release store pairs with
// the exchange in claim_counts, so the next owner sees the last counts written and adds to them
// instead of losing some.
struct CountRelease {
  CountBlock* block = nullptr;
  ~CountRelease() {
    if (block) block->in_use.store(false, std::memory_order_release);
  }
};

// Takes over an idle block if there is one, otherwise adds a new one. A reused block keeps its
// numbers: if the old thread left 40 calls and the new one makes 2, the block holds 42 and the
// totals stay right.
__attribute__((noinline)) CountBlock* claim_counts() {
  CountBlock* block = nullptr;
  for (CountBlock* b = g_count_blocks.load(std::memory_order_acquire); b && !block; b = b->next) {
    bool idle = false;
    if (b->in_use.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) block = b;
  }
  if (!block) {
    block = new CountBlock;  // never freed: readers walk the list without a lock
    block->next = g_count_blocks.load(std::memory_order_relaxed);
    // A failed exchange writes the current head into block->next, so the empty body retries with
    // the right link.
    while (!g_count_blocks.compare_exchange_weak(block->next, block, std::memory_order_acq_rel)) {
    }
  }
  // Function-local, so only threads that claim a block register an exit destructor.
  static thread_local CountRelease release;
  release.block = block;
  t_counts = block;
  return block;
}

// A separate load and store replace an atomic add. This is correct only while a block has a single
// writer; two threads sharing one could both read 7 and both store 8. The caller must keep number
// below 256.
inline void count_call(uint32_t number) {
  CountBlock* b = t_counts;
  if (__builtin_expect(b == nullptr, 0)) b = claim_counts();
  // Only this thread writes its block.
  b->n[number].store(b->n[number].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Sums without stopping the writers, so calls made during the walk may or may not be included.
uint64_t count_of(uint32_t number) {
  uint64_t n = 0;
  for (CountBlock* b = g_count_blocks.load(std::memory_order_acquire); b; b = b->next)
    n += b->n[number].load(std::memory_order_relaxed);
  return n;
}
std::atomic<void (*)()> g_busy_hook{nullptr};
std::atomic<void (*)(Ctx*)> g_svc_observer{nullptr};
// 1 while a call has more to do than count and run its handler: the
// wait-site setting unread or on, a busy hook or an observer. One byte,
// so the entry tests them with one load; written only by refresh_road.
std::atomic<uint8_t> g_full_road{1};
std::atomic<std::string (*)()> g_run_summary{nullptr};
std::atomic<uint64_t> g_unknown_total{0};

// Never destroyed: guest threads may still call while the process ends.
struct Unknowns {
  std::mutex mu;
  std::map<uint32_t, SvcUnknownRecord> records;
};
Unknowns& unknowns() {
  static auto* u = new Unknowns;
  return *u;
}

// The thread is keyed by name, so threads of the same name share a row, and threads the kernel
// does not know all fall under "?". The comparison has to cover all four fields, or different call
// sites would merge into one entry.
struct WaitSiteKey {
  std::string thread;
  uint32_t number;
  uint64_t site1, site2;
  bool operator<(const WaitSiteKey& o) const {
    return std::tie(thread, number, site1, site2) < std::tie(o.thread, o.number, o.site1, o.site2);
  }
};
struct WaitSiteValue {
  uint64_t calls = 0, total_ns = 0, requested_ns = 0;
};
struct WaitSites {
  std::mutex mu;
  std::map<WaitSiteKey, WaitSiteValue> map;
  uint64_t window_start = 0;
};
WaitSites& wait_sites() {
  static auto* w = new WaitSites;
  return *w;
}

uint64_t sum_counts() {
  uint64_t n = 0;
  for (CountBlock* b = g_count_blocks.load(std::memory_order_acquire); b; b = b->next)
    for (const auto& c : b->n) n += c.load(std::memory_order_relaxed);
  return n;
}

// Registers both gauges during static construction. The lambdas reach the records through
// unknowns(), which builds them on first use, so no initialisation order within this code matters.
const struct RegisterGauges {
  RegisterGauges() {
    gauge_register("kernel.svc_calls", [] { return static_cast<int64_t>(sum_counts()); });
    gauge_register("kernel.svc_unknown_kinds", [] {
      Unknowns& u = unknowns();
      std::lock_guard g(u.mu);
      return static_cast<int64_t>(u.records.size());
    });
  }
} g_register_gauges;

const char* thread_name() {
  const kernel::KThread* t = kernel::current_thread();
  return t ? t->name.c_str() : "?";
}

// Also receives numbers above 255, which have no table slot. It must run before the caller
// overwrites x0 with the result, since both the record and the log line show x0 as the guest
// passed it.
void unknown_call(Ctx* ctx, uint32_t number, uint64_t pc) {
  static const int64_t limit = setting(keys::kSvcUnknownLogLimit);
  uint64_t count;
  {
    Unknowns& u = unknowns();
    std::lock_guard g(u.mu);
    SvcUnknownRecord& r = u.records[number];
    // Registers and caller are kept from the first call of a number; later calls only raise the
    // count.
    if (r.count == 0) {
      r.number = number;
      std::memcpy(r.x, ctx->x, sizeof r.x);
      r.lr = ctx->x[30];
      r.cur_fn = ctx->cur_fn;
      r.pc = pc;
    }
    count = ++r.count;
  }
  g_unknown_total.fetch_add(1, std::memory_order_relaxed);
  // Logs the first calls up to the limit and then each thousandth. With a limit of 5, calls 1 to
  // 5, 1000 and 2000 are logged and call 6 is not. The lock has been released by now, so logging
  // does not hold up other threads.
  if (count % 1000 == 0 || static_cast<int64_t>(count) <= limit) {
    using ull = unsigned long long;
    logf(LogLevel::warning, kSvcTag,
         "UNKNOWN SVC 0x%02X (%s) #%llu x0=%llx x1=%llx x2=%llx x3=%llx x4=%llx x5=%llx x6=%llx x7=%llx caller: "
         "lr=%llx pc=%llx in f_%llx thread %s",
         number, svc_name(number), static_cast<ull>(count), ull(ctx->x[0]), ull(ctx->x[1]), ull(ctx->x[2]),
         ull(ctx->x[3]), ull(ctx->x[4]), ull(ctx->x[5]), ull(ctx->x[6]), ull(ctx->x[7]), ull(ctx->x[30]), ull(pc),
         ull(ctx->cur_fn), thread_name());
  }
}

struct MainRange {
  uint64_t lo = 0, hi = 0;
  bool contains(uint64_t a) const { return a >= lo && a < hi; }
};

// Looked up once, at the first call, and kept. If no module named "main" is found at that moment,
// the range stays 0 to 0 and contains no address, so the wait sites come out as 0.
MainRange main_range() {
  static const MainRange r = [] {
    MainRange m;
    if (const Module* mod = module_by_name("main")) {
      m.lo = mod->base;
      m.hi = mod->base + mod->size;
    }
    return m;
  }();
  return r;
}

// Up to two return addresses in the main module: the link register, then
// the guest frame chain.
void wait_site_sites(const Ctx& ctx, uint64_t* site1, uint64_t* site2) {
  const MainRange main = main_range();
  uint64_t sites[2] = {0, 0};
  int taken = 0;
  if (main.contains(ctx.x[30])) sites[taken++] = ctx.x[30];
  uint64_t fp = ctx.x[29];
  const uint64_t sp = ctx.sp;
  // A frame record holds the next frame pointer in its first 8 bytes and the return address in the
  // second. The guest may use x29 for something else, so a pointer is followed only if it is
  // aligned, at or above sp, within 0x40000 bytes (256 KiB) of it and mapped.
  for (int frame = 0; taken < 2 && frame < 12 && fp != 0 && fp % 8 == 0; ++frame) {
    if (fp < sp || fp - sp > 0x40000 || !mem::is_mapped(fp, 16)) break;
    const uint64_t ret = reinterpret_cast<const uint64_t*>(fp)[1];
    // The link register is often saved in the first frame too. Without the comparison with the
    // last site taken, one return address would fill both places and hide the outer caller.
    if (main.contains(ret) && (taken == 0 || sites[taken - 1] != ret)) sites[taken++] = ret;
    const uint64_t next = reinterpret_cast<const uint64_t*>(fp)[0];
    // Frames must climb strictly, so a chain that loops back ends here.
    if (next <= fp) break;
    fp = next;
  }
  *site1 = sites[0];
  *site2 = sites[1];
}

// The caller holds the lock of w and passes a window longer than zero, since the rates divide by
// it. Printing empties the map, so each report covers its own window.
void report_wait_sites(WaitSites& w, uint64_t window_ns) {
  std::vector<std::pair<WaitSiteKey, WaitSiteValue>> rows(w.map.begin(), w.map.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.total_ns > b.second.total_ns; });
  const double seconds = static_cast<double>(window_ns) / 1e9;
  logf(LogLevel::info, kSvcTag, "wait sites over %.1f s (svc >= 20 us): the 8 largest, then the guest main thread's 8 largest",
       seconds);
  size_t main_printed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [key, v] = rows[i];
    const bool is_main = key.thread == "main";
    // The first 8 rows are printed whatever their thread; after them only rows of "main" are,
    // until 8 of those are out in total. If 3 of the first 8 belong to "main", at most 5 more
    // follow.
    if (i >= 8 && !is_main) continue;
    if (i >= 8 && main_printed >= 8) break;
    if (is_main) ++main_printed;
    const double calls = static_cast<double>(v.calls);
    const std::string s1 = module_describe(key.site1), s2 = module_describe(key.site2);
    // Totals become rates per second of the window: 50,000,000 ns of waiting over 10 s prints as
    // 5.0 ms/s. The averages divide by calls, which is at least 1 because a row is created
    // together with its first call.
    logf(LogLevel::info, kSvcTag, "  %-14s %-26s %6.1f ms/s %7.0f/s avg %6.0f us (req %6.0f us)  %s <- %s",
         key.thread.c_str(), svc_name(key.number), static_cast<double>(v.total_ns) / 1e6 / seconds, calls / seconds,
         static_cast<double>(v.total_ns) / 1e3 / calls, static_cast<double>(v.requested_ns) / 1e3 / calls, s1.c_str(),
         s2.c_str());
  }
  w.map.clear();
}

// Runs after the handler has returned, so the walk sees the registers as the handler left them.
// The stack is walked before the lock is taken, which keeps the lock short.
void record_wait_site(const Ctx& ctx, uint32_t number, uint64_t start_ns, uint64_t end_ns, uint64_t requested_ns) {
  WaitSiteKey key;
  key.thread = thread_name();
  key.number = number;
  wait_site_sites(ctx, &key.site1, &key.site2);
  WaitSites& w = wait_sites();
  std::lock_guard g(w.mu);
  WaitSiteValue& v = w.map[std::move(key)];
  ++v.calls;
  v.total_ns += end_ns - start_ns;
  v.requested_ns += requested_ns;
  if (w.window_start == 0) w.window_start = end_ns;
  // No timer drives the report. It is printed by the first recorded call that ends more than 10 s
  // after the window began, so in quiet times a window can be much longer; the real length is
  // passed on for the rates.
  if (end_ns - w.window_start > kWaitSiteWindowNs) {
    report_wait_sites(w, end_ns - w.window_start);
    w.window_start = end_ns;
  }
}

// The timeout is in x0 for SleepThread and in x3 for WaitSynchronization and
// WaitProcessWideKeyAtomic. Zero and negative values, such as -1, count as 0 so that they do not
// swell the sum. Other calls give 0 as well.
uint64_t requested_ns(const Ctx& ctx, uint32_t number) {
  int64_t ns = 0;
  if (number == 0x0B) ns = static_cast<int64_t>(ctx.x[0]);
  if (number == 0x18 || number == 0x1C) ns = static_cast<int64_t>(ctx.x[3]);
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint16_t svc_zone() {
  static const uint16_t zone = ft::zone_id("svc");
  return zone;
}

std::atomic<uint64_t (*)()> g_call_clock{nullptr};

uint64_t call_clock() {
  uint64_t (*clock)() = g_call_clock.load(std::memory_order_relaxed);
  return clock ? clock() : ft::now_ns();
}

__attribute__((noinline, cold)) void timed_call(SvcHandler handler, Ctx* ctx, uint32_t number, bool sites) {
  // Read before the handler runs, because handlers return results in the same registers.
  const uint64_t requested = sites ? requested_ns(*ctx, number) : 0;
  const uint64_t t0 = call_clock();
  handler(ctx);
  const uint64_t t1 = call_clock();
  // The two thresholds are independent: a call of 50 us enters the wait sites but makes no trace
  // event, one of 150 us can do both. If the handler leaves by an exception, neither is recorded.
  if (sites && t1 - t0 >= kWaitSiteMinNs) record_wait_site(*ctx, number, t0, t1, requested);
  if (t1 - t0 >= kTraceEventMinNs && ft::on()) ft::event(svc_zone(), t0, t1, number);
}

// The presenting thread's time in supervisor calls, also when the handler
// leaves by an exception or a thread exit.
struct PresenterTime {
  uint32_t number;
  uint64_t start;
  ~PresenterTime() {
    // One call can land in two phases. SendSyncRequest (0x21) adds its ticks to the presenter's
    // calls and to IPC, SleepThread (0x0B) to the presenter's calls and to waits. The phases
    // therefore overlap and must not be added up.
    const uint64_t ticks = hitch_ticks() - start;
    hitch_phase_add(kHitchPresenterSyscalls, ticks);
    if (number >= 0x21 && number <= 0x23) hitch_phase_add(kHitchIpc, ticks);
    if (number == 0x0B || number == 0x18 || number == 0x1A || number == 0x1C || number == 0x34)
      hitch_phase_add(kHitchWaits, ticks);
  }
};

// Read once per process, at the first call: -1 until then.
std::atomic<int8_t> g_wait_sites{-1};

// Sequentially consistent, so that of two changes made at once the later
// refresh sees both.
void refresh_road() {
  // The unread state -1 also counts as full. That forces the first calls onto the long road, where
  // wait_sites_on reads the setting; only then can the byte drop to 0 and the short table be
  // handed out.
  const bool full = g_wait_sites.load() != 0 || g_busy_hook.load() != nullptr || g_svc_observer.load() != nullptr;
  g_full_road.store(full ? 1 : 0);
  detail::set_svc_short_table(full ? nullptr : g_table.data());
}

bool wait_sites_on() {
  int8_t on = g_wait_sites.load(std::memory_order_relaxed);
  if (__builtin_expect(on < 0, 0)) {
    // Several threads may get here at once. The static makes the setting be read a single time,
    // and each of them then stores the same value. The store has to come before refresh_road,
    // which reads it back.
    static const bool first = setting(keys::kDiagWaitSites);
    on = first ? 1 : 0;
    g_wait_sites.store(on);
    refresh_road();
  }
  return on != 0;
}

// Every call may take this road; the one below skips it when nothing of it
// applies.
__attribute__((noinline)) void run(Ctx* ctx, uint32_t number, uint64_t pc) {
  // Per-thread bookkeeping for threads the kernel knows. The short road leaves it out, which is
  // why run_fast sends such threads here.
  if (kernel::KThread* t = kernel::current_thread()) {
    t->svc_processor.store(static_cast<int32_t>(GetCurrentProcessorNumber()), std::memory_order_relaxed);
    ++t->svc_count;
  }
  // Hook and observer run before the handler lookup, so they also see calls that turn out to be
  // unknown, and the observer sees the argument registers untouched.
  if (void (*hook)() = g_busy_hook.load(std::memory_order_acquire)) hook();
  if (void (*observer)(Ctx*) = g_svc_observer.load(std::memory_order_relaxed)) observer(ctx);

  SvcHandler handler = nullptr;
  if (number <= 255) {
    // Comes before the handler test, so an unregistered number up to 255 is counted here and among
    // the unknown calls. It also makes t_counts non-null, which the use of t_counts below relies
    // on.
    count_call(number);
    handler = g_table[number].load(std::memory_order_relaxed);
    // A thread the kernel does not know may take the short road from now
    // on, unless it presents; a thread it adopts later loses it (thread.cpp).
    if (kernel::current_thread() == nullptr && !hitch_on_game_present_thread())
      detail::t_svc_counts = t_counts->n.data();
  }
  if (!handler) {
    unknown_call(ctx, number, pc);
    ctx->x[0] = kernel::kResultNotImplemented;
    return;
  }
  const bool sites = wait_sites_on();
  if (sites || ft::on()) {
    timed_call(handler, ctx, number, sites);
  } else {
    handler(ctx);
  }
}

// The presenter thread's calls are timed for its hitch report.
__attribute__((noinline)) void run_on_presenter(Ctx* ctx, uint32_t number, uint64_t pc) {
  PresenterTime timing{number, hitch_ticks()};
  run(ctx, number, pc);
}

__attribute__((noinline)) void run_full(Ctx* ctx, uint32_t number, uint64_t pc) {
  if (hitch_on_game_present_thread()) return run_on_presenter(ctx, number, pc);
  run(ctx, number, pc);
}

// A call from a thread the kernel does not know and that does not present
// the game's frames, with no hook, observer, timing or first count to make,
// goes straight to its handler: no call of its own, so the handler is
// entered by a jump. The tests are folded into one branch.
inline __attribute__((always_inline)) void run_fast(Ctx* ctx, uint32_t number, uint64_t pc) {
  // Null on a thread's first call, which then goes through run and claims a block there. From its
  // second call on, the thread can pass the test below.
  CountBlock* const counts = t_counts;
  const SvcHandler handler = number <= 255 ? g_table[number].load(std::memory_order_relaxed) : nullptr;
  // Joined with | rather than ||, so the three flags are read without a branch between them.
  const bool full = (g_full_road.load(std::memory_order_relaxed) | ft::g_on.load(std::memory_order_relaxed) |
                     static_cast<uint8_t>(hitch_on_game_present_thread())) != 0;
  if (__builtin_expect(full || handler == nullptr || counts == nullptr || kernel::current_thread() != nullptr, 0)) {
    return run_full(ctx, number, pc);
  }
  counts->n[number].store(counts->n[number].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Has to stay the last act. An object with a destructor still alive here would need work after
  // the handler, and the jump would become a call.
  return handler(ctx);
}

// Reads a port name of at most 12 bytes from guest memory, page by page.
bool read_port_name(uint64_t address, char (&out)[13]) {
  std::memset(out, 0, sizeof out);
  for (size_t i = 0; i < 12; ++i) {
    const uint64_t at = address + i;
    if ((i == 0 || at % mem::kPage == 0) && !mem::is_mapped(at, 1)) return false;
    out[i] = *reinterpret_cast<const char*>(at);
    if (out[i] == 0) break;
  }
  return true;
}

}  // namespace

// Numbers above 255 are ignored. A later registration replaces an earlier one, and a null handler
// makes the number unknown again.
void svc_register(uint32_t number, SvcHandler handler) {
  if (number > 255) return;
  g_table[number].store(handler, std::memory_order_release);
}

void svc_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    svc_register_memory_group();
    svc_register_info_group();
    svc_register_thread_group();
    svc_register_ipc_group();
    size_t n = 0;
    for (const auto& slot : g_table) n += slot.load(std::memory_order_relaxed) ? 1 : 0;
    logf(LogLevel::info, kSvcTag, "%zu SVC handlers registered", n);
    // Installed after the groups have registered, so that a call arriving through the dispatcher
    // finds the table filled.
    detail::set_svc_dispatcher(svc_dispatch);
    detail::set_system_counter(kernel::system_tick, kernel::tick_hz);
  });
}

// The hook is stored first because refresh_road reads it back to choose the road. Null removes it
// and may reopen the short road.
void svc_set_busy_hook(void (*hook)()) {
  g_busy_hook.store(hook);
  refresh_road();
}

void svc_set_run_summary(std::string (*summary)()) { g_run_summary.store(summary, std::memory_order_release); }

void kernel::set_svc_observer(void (*observer)(Ctx* ctx)) {
  g_svc_observer.store(observer);
  refresh_road();
}

void svc_dispatch(Ctx* ctx, uint32_t number, uint64_t pc) { run_fast(ctx, number, pc); }

const char* svc_name(uint32_t number) {
  const auto* it = std::lower_bound(std::begin(kNames), std::end(kNames), number,
                                    [](const SvcNameRow& r, uint32_t n) { return r.number < n; });
  return it != std::end(kNames) && it->number == number ? it->name : "?";
}

uint64_t svc_call_count(uint32_t number) {
  return number <= 255 ? count_of(number) : 0;
}

// Returns a copy made under the lock, in ascending order of number.
std::vector<SvcUnknownRecord> svc_unknown_records() {
  Unknowns& u = unknowns();
  std::lock_guard g(u.mu);
  std::vector<SvcUnknownRecord> out;
  for (const auto& [n, r] : u.records) out.push_back(r);
  return out;
}

// With 100 calls of 0x21 and 30 of 0x0B it gives "svc: 130 calls, 2 distinct, 0 unknown (most:
// SendSyncRequest x100 SleepThread x30)". Numbers above 255 add to the unknown figure but not to
// the calls, as they have no counter. Unknown numbers follow in brackets.
std::string svc_summary() {
  using ull = unsigned long long;
  std::vector<std::pair<uint64_t, uint32_t>> used;  // count, number
  uint64_t total = 0;
  for (uint32_t n = 0; n < 256; ++n) {
    const uint64_t c = count_of(n);
    total += c;
    if (c) used.emplace_back(c, n);
  }
  char text[160];
  std::snprintf(text, sizeof text, "svc: %llu calls, %zu distinct, %llu unknown", ull(total), used.size(),
                ull(g_unknown_total.load(std::memory_order_relaxed)));
  std::string out = text;
  if (!used.empty()) {
    std::sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out += " (most:";
    for (size_t i = 0; i < used.size() && i < 3; ++i) {
      std::snprintf(text, sizeof text, " %s x%llu", svc_name(used[i].second), ull(used[i].first));
      out += text;
    }
    out += ")";
  }
  for (const SvcUnknownRecord& r : svc_unknown_records()) {
    std::snprintf(text, sizeof text, " [0x%02X %s x%llu]", r.number, svc_name(r.number), ull(r.count));
    out += text;
  }
  return out;
}

// A summary set through svc_set_run_summary replaces the whole text; without one, the call summary
// and the IPC summary are joined by a line break.
std::string detail::svc_run_summary() {
  if (const auto summary = g_run_summary.load(std::memory_order_acquire)) return summary();
  return svc_summary() + "\n" + ipc::ipc_summary();
}

void detail::svc_set_call_clock(uint64_t (*now_ns)()) { g_call_clock.store(now_ns, std::memory_order_relaxed); }

// Shows the current window only, since each report empties the map.
std::vector<detail::SvcWaitSite> detail::svc_wait_sites() {
  WaitSites& w = wait_sites();
  std::lock_guard g(w.mu);
  std::vector<SvcWaitSite> out;
  for (const auto& [k, v] : w.map) out.push_back({k.thread, k.number, k.site1, k.site2, v.calls, v.total_ns, v.requested_ns});
  return out;
}

namespace {

// The handle comes back in x1, 0 when the port was not reached.
uint32_t connect_to_named_port(kernel::Out<uint32_t>& out, uint64_t address) {
  uint32_t handle = 0;
  // Starts as the invalid-address result, so a null address and an unmapped name both return it
  // without asking the IPC layer.
  uint32_t result = kernel::kResultInvalidAddress;
  char name[13];
  if (address != 0) {
    if (read_port_name(address, name)) {
      result = ipc::connect_named_port(name, &handle);
    } else {
      logf(LogLevel::warning, kSvcTag, "ConnectToNamedPort: the name at 0x%llx is not mapped",
           static_cast<unsigned long long>(address));
    }
  }
  out = result == 0 ? handle : 0;
  return result;
}

// The message is the thread's 0x100-byte local region.
uint32_t send_sync_request(uint32_t session, Ctx* ctx) {
  return ipc::send_sync_request(ctx, session, ctx->tpidrro, 0x100);
}

uint32_t send_sync_request_with_user_buffer(uint64_t address, uint64_t size, uint32_t session, Ctx* ctx) {
  return ipc::send_sync_request(ctx, session, address, size);
}

}  // namespace

// Each entry turns a typed function above into the handler that svc_register_ipc_group puts in the
// table.
ZOLT_SVC_ENTRY(svc_connect_to_named_port, connect_to_named_port)
ZOLT_SVC_ENTRY(svc_send_sync_request, send_sync_request)
ZOLT_SVC_ENTRY(svc_send_sync_request_with_user_buffer, send_sync_request_with_user_buffer)

void svc_register_ipc_group() {
  svc_register(0x1F, svc_connect_to_named_port);
  svc_register(0x21, svc_send_sync_request);
  svc_register(0x22, svc_send_sync_request_with_user_buffer);
}

}  // namespace zolt
