// The plain-C entry points that lifted code calls, and the module table the
// entry export fills from the start record.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/ctx.h"

extern "C" {
// The process entry of the runtime, called once on the main thread.
int brv_rt_main(int argc, char** argv, const StartRecord* start);

// An indirect branch or call to a guest address computed at run time.
void call_indirect(Ctx* ctx, uint64_t target);
// A call to an imported symbol by import id.
void host_import(Ctx* ctx, uint32_t id);
// A supervisor call; results go back into the context.
void guest_svc(Ctx* ctx, uint32_t imm);
// System-register reads and writes; only the counters are modelled.
uint64_t guest_mrs(Ctx* ctx, uint32_t sysreg);
void guest_msr(Ctx* ctx, uint32_t sysreg, uint64_t value);
[[noreturn]] void guest_trap(const char* reason, uint64_t value);
// The recompiler could not translate the instruction `insn` at `pc`.
[[noreturn]] void guest_unimpl(uint64_t pc, uint32_t insn, const char* text);
// One more failed store-exclusive attempt of an emulated exclusive loop.
void stx_diag(Ctx* ctx, uint64_t addr, uint64_t expected, uint64_t seen, uint64_t desired, int32_t code);
}

namespace zolt {

// The recompiler header that defines the same layout.
const char* abi_source();

// System-register encodings of the counters.
constexpr uint32_t kSysregCounterFrequency = 0xDF00;
constexpr uint32_t kSysregPhysicalCounter = 0xDF01;
constexpr uint32_t kSysregVirtualCounter = 0xDF02;

// One recompiled module of the game, in the fixed order rtld, main, sdk,
// subsdk0; rtld's base is also the game's entry point.
struct ModuleRow {
  const char* name;
  const NxModule* descriptor;
  const uint32_t* abi;  // the ABI-version word the module was lifted against
  uint64_t base;
};

extern ModuleRow kModules[4];

// Copies the four descriptors and ABI-word pointers of `start` into kModules.
void modules_from_start(const StartRecord& start);

namespace detail {

// Until the kernel installs its dispatcher, supervisor calls are answered
// as unknown (0x4201).
using SvcDispatcher = void (*)(Ctx* ctx, uint32_t number, uint64_t pc);
void set_svc_dispatcher(SvcDispatcher dispatcher);

// The kernel's short road, which guest_svc takes itself so that a call
// costs one jump into its handler: the handlers by call number while no
// call needs the dispatcher (null otherwise), and the calling thread's
// call counts while its calls may skip the dispatcher (null otherwise).
// Such a call counts itself and jumps; every other goes through the
// dispatcher. The calls it times leave the road: the frame trace's closes
// it for every thread (svc_short_road_refresh once the trace is on), and
// the presenting thread's counts go null.
using SvcSlot = std::atomic<void (*)(Ctx* ctx)>;
void set_svc_short_table(const SvcSlot* table);
void svc_short_road_refresh();
extern constinit __attribute__((tls_model("initial-exec"))) thread_local std::atomic<uint64_t>* t_svc_counts;

// Until the kernel installs its counter, guest_mrs reads the host's
// performance counter at the console's frequency for the registered game.
using CounterRead = uint64_t (*)();
void set_system_counter(CounterRead tick, CounterRead hz);

}  // namespace detail
}  // namespace zolt
