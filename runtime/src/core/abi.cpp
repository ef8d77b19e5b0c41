/*
 * Gives translated guest code its way into the runtime for imports, supervisor calls, system
 * registers, traps and store-exclusive diagnostics. Supervisor calls and counter reads go through
 * atomic pointers that start at built-in fallbacks, so they have a target before the kernel
 * installs its own. guest_svc tries the published handler table first and drops to the dispatcher
 * when any of its checks fails. Problems that could repeat without end, such as unmodelled
 * registers and failing exclusives, are logged a limited number of times.
 */
#include "core/abi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/dispatch.h"
#include "core/ftrace.h"
#include "core/game.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/replace.h"
#include "win/error.h"
#include "win/exception.h"
#include "win/process.h"

namespace zolt {

// The row order is fixed by the indices in modules_from_start, which fills in the null pointers;
// names and bases are constant.
ModuleRow kModules[4] = {
    {"rtld", nullptr, nullptr, 0x7700000000ull},
    {"main", nullptr, nullptr, 0x7100000000ull},
    {"sdk", nullptr, nullptr, 0x7500000000ull},
    {"subsdk0", nullptr, nullptr, 0x7600000000ull},
};

void modules_from_start(const StartRecord& start) {
  kModules[0].descriptor = start.rtld;
  kModules[0].abi = start.rtld_abi;
  kModules[1].descriptor = start.main;
  kModules[1].abi = start.main_abi;
  kModules[2].descriptor = start.sdk;
  kModules[2].abi = start.sdk_abi;
  kModules[3].descriptor = start.subsdk0;
  kModules[3].abi = start.subsdk0_abi;
}

const char* abi_source() { return "recomp/include/kastrel/ctx.h, ABI version 3"; }

namespace {

constexpr uint64_t kUnknownSvcResult = 0x4201;

void svc_without_kernel(Ctx* ctx, uint32_t number, uint64_t pc) {
  logf(LogLevel::warning, "svc", "supervisor call 0x%02X before the kernel is installed: answered 0x%x", number,
       static_cast<unsigned>(kUnknownSvcResult));
  ctx->x[0] = kUnknownSvcResult;
}

uint64_t default_tick_hz() {
  // Worked out on the first call and then kept, so the game has to be registered before anything
  // reads the counter.
  static const uint64_t hz = game::info().newer_console ? 31250000ull : 19200000ull;
  return hz;
}

uint64_t default_system_tick() {
  static const uint64_t host_hz = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  // A zero frequency would divide by zero below.
  if (host_hz == 0) return 0;
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  // For example, a 10 MHz host count of 25,000,000 at 19.2 MHz is 2 whole seconds (38,400,000
  // ticks) plus a remainder of 5,000,000 (9,600,000 ticks), 48,000,000 in all.
  const uint64_t count = static_cast<uint64_t>(c.QuadPart);
  const uint64_t hz = default_tick_hz();
  // Split so the product cannot overflow 64 bits.
  return (count / host_hz) * hz + (count % host_hz) * hz / host_hz;
}

constinit std::atomic<detail::SvcDispatcher> g_svc{svc_without_kernel};
constinit std::atomic<const detail::SvcSlot*> g_svc_short{nullptr};
constinit std::atomic<detail::CounterRead> g_tick{default_system_tick};
constinit std::atomic<detail::CounterRead> g_tick_hz{default_tick_hz};

// Unmodelled system registers already reported; writes are keyed with bit 16.
constinit std::mutex g_sysreg_lock;
// Created at the first report under g_sysreg_lock and not freed here, so it does not depend on the
// order of static destructors.
std::set<uint32_t>* g_sysregs_seen = nullptr;

bool first_report(uint32_t key) {
  std::lock_guard<std::mutex> hold(g_sysreg_lock);
  if (!g_sysregs_seen) g_sysregs_seen = new std::set<uint32_t>;
  return g_sysregs_seen->insert(key).second;
}

}  // namespace

// Constant initialisation and the initial-exec model let guest_svc read this without an
// initialisation check or a lookup call.
constinit __attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint64_t>* detail::t_svc_counts = nullptr;

namespace {
std::mutex g_svc_short_mu;
// The table last asked for, kept apart from the published pointer so that a refresh after the
// trace ends can bring it back.
const detail::SvcSlot* g_svc_short_wanted = nullptr;

// Call with g_svc_short_mu held: the trace check and the store must not interleave with another
// thread's, or an outdated pointer could be published last.
void publish_svc_short() {
  g_svc_short.store(zolt::ft::on() ? nullptr : g_svc_short_wanted, std::memory_order_release);
}
}  // namespace

void detail::set_svc_short_table(const SvcSlot* table) {
  std::lock_guard<std::mutex> hold(g_svc_short_mu);
  g_svc_short_wanted = table;
  publish_svc_short();
}

void detail::svc_short_road_refresh() {
  std::lock_guard<std::mutex> hold(g_svc_short_mu);
  publish_svc_short();
}

void detail::set_svc_dispatcher(SvcDispatcher dispatcher) {
  g_svc.store(dispatcher ? dispatcher : svc_without_kernel, std::memory_order_release);
}

void detail::set_system_counter(CounterRead tick, CounterRead hz) {
  g_tick.store(tick ? tick : default_system_tick, std::memory_order_release);
  g_tick_hz.store(hz ? hz : default_tick_hz, std::memory_order_release);
}

}  // namespace zolt

using zolt::LogLevel;

void host_import(Ctx* ctx, uint32_t id) {
  const uint64_t target = zolt::import_resolve(id);
  if (target == 0) {
    char text[96];
    std::snprintf(text, sizeof text, "host_import with an unknown import id (module %u, symbol %u)",
                  zolt::import_module(id), zolt::import_symbol(id));
    zolt::trap(text, id);
  }
  zolt::detail::count_import();
  // Leaf functions run straight away, without the bookkeeping of the import's name and call site
  // below.
  if (const LiftedFn leaf = zolt::hle_leaf_fn(target)) {
    leaf(ctx);
    return;
  }
  // An import reached from inside this one sets the same two fields, so the outer values are put
  // back afterwards.
  const char* saved_import = ctx->cur_import;
  const uint64_t saved_site = ctx->cur_import_site;
  ctx->cur_import = zolt::import_name(id);
  // x30 holds the return address, one 4-byte instruction past the call: a return to 0x7100001004
  // means a call at 0x7100001000.
  ctx->cur_import_site = ctx->x[30] - 4;
  zolt::dispatch_call(ctx, target);
  ctx->cur_import = saved_import;
  ctx->cur_import_site = saved_site;
}

void guest_svc(Ctx* ctx, uint32_t imm) {
  std::atomic<uint64_t>* const counts = zolt::detail::t_svc_counts;
  // Loaded once, so it cannot turn null between the check and the use. The acquire pairs with the
  // release in publish_svc_short.
  const zolt::detail::SvcSlot* const table = zolt::g_svc_short.load(std::memory_order_acquire);
  // The bound on imm keeps the index inside both the table and the counts; larger numbers go to
  // the dispatcher, as do empty slots.
  if (__builtin_expect(counts != nullptr && table != nullptr && imm <= 255, 1)) {
    const auto handler = table[imm].load(std::memory_order_relaxed);
    if (__builtin_expect(handler != nullptr, 1)) {
      // Only this thread writes its counts.
      counts[imm].store(counts[imm].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return handler(ctx);
    }
  }
  zolt::g_svc.load(std::memory_order_acquire)(ctx, imm, 0);
}

uint64_t guest_mrs(Ctx* ctx, uint32_t sysreg) {
  switch (sysreg) {
    case zolt::kSysregCounterFrequency:
      return zolt::g_tick_hz.load(std::memory_order_acquire)();
    case zolt::kSysregPhysicalCounter:
    case zolt::kSysregVirtualCounter:
      return zolt::g_tick.load(std::memory_order_acquire)();
    default:
      break;
  }
  if (zolt::first_report(sysreg)) {
    zolt::logf(LogLevel::warning, "guest", "MRS of system register 0x%04x (not modelled): returns 0 (in f_%llx)",
               sysreg, static_cast<unsigned long long>(ctx->cur_fn));
  }
  return 0;
}

void guest_msr(Ctx* ctx, uint32_t sysreg, uint64_t value) {
  if (sysreg == zolt::kSysregCounterFrequency || sysreg == zolt::kSysregPhysicalCounter ||
      sysreg == zolt::kSysregVirtualCounter)
    return;
  // Bit 16 lets a read and a write of the same register be reported once each.
  if (zolt::first_report(sysreg | 0x10000)) {
    zolt::logf(LogLevel::warning, "guest",
               "MSR to system register 0x%04x = 0x%llx (not modelled): ignored (in f_%llx)", sysreg,
               static_cast<unsigned long long>(value), static_cast<unsigned long long>(ctx->cur_fn));
  }
}

void guest_trap(const char* reason, uint64_t value) { zolt::trap(reason, value); }

void guest_unimpl(uint64_t pc, uint32_t insn, const char* text) {
  zolt::logf(LogLevel::error, "guest", "UNTRANSLATED INSTRUCTION at 0x%llx: %08x (%s)",
             static_cast<unsigned long long>(pc), insn, text ? text : "");
  // The exception may end the process, so the log has to be written out first.
  zolt::log_flush();
  RaiseException(zolt::kExceptionUntranslated, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  // Reached only if raising the exception comes back. The pseudo-handle -1 is the current process,
  // and neither call lets the guest carry on past the instruction.
  TerminateProcess(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)), 3);
  ExitProcess(3);
}

void stx_diag(Ctx* ctx, uint64_t addr, uint64_t expected, uint64_t seen, uint64_t desired, int32_t code) {
  // This is the count before the increment, so the message appears at the 1,000th and the
  // 100,000th failure.
  const uint64_t before = ctx->stxr_failures++;
  if (before != 999 && before != 99999) return;
  // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
  const long long magnitude = code < 0 ? -static_cast<long long>(code) : code;
  zolt::logf(LogLevel::warning, "guest",
             "STXR failing %llu times in f_%llx: addr=%llx expected=%llx seen=%llx new=%llx (%s%lld)",
             static_cast<unsigned long long>(ctx->stxr_failures), static_cast<unsigned long long>(ctx->cur_fn),
             static_cast<unsigned long long>(addr), static_cast<unsigned long long>(expected),
             static_cast<unsigned long long>(seen), static_cast<unsigned long long>(desired),
             code < 0 ? "monitor lost, " : "", magnitude);
}
