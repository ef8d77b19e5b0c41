// The information calls. Almost every answer is a constant of the guest
// layout, a memory figure or a setting; the value is 0 whenever the result
// is not.
#include "kernel/svc_info.h"

#include <atomic>
#include <mutex>

#include "core/config.h"
#include "core/game.h"
#include "core/log.h"
#include "kernel/counter.h"
#include "kernel/determinism.h"
#include "kernel/kobject.h"
#include "kernel/mem.h"
#include "kernel/result.h"
#include "kernel/svc.h"
#include "kernel/svc_thunk.h"
#include "kernel/svc_memory.h"
#include "kernel/thread.h"
#include "win/object.h"
#include "win/thread.h"
#include "kernel/keys.h"

namespace zolt {
namespace {

using namespace zolt::kernel;
using ull = unsigned long long;

// Answers a game's questions about its process. Each typed function picks a value by type or
// sub-type and passes it through answer, which settles both the output and the result code;
// ZOLT_SVC_ENTRY then binds the function to a handler that is registered under its call number.
// The used-memory and heap figures read the heap size under the memory-SVC mutex, while region
// addresses are plain mem constants. Two title answers arrive as function pointers held in
// atomics, so calls may come before they are installed. The entropy seed and the exception page
// are made on first request and then kept.
constexpr const char* kSvcInfoTag = "svc";
// Has a twin of the same value in the memory calls, where SetHeapSize budgets with it; change both
// together, or the reported usage and the accepted heap sizes drift apart.
constexpr uint64_t kSystemReserve = 64ull << 20;
constexpr uint64_t kAnyCore = ~0ull;
constexpr uint64_t kSeedStep = 0x9E3779B97F4A7C15ull;
// Stands in for a random seed that came out 0.
constexpr uint64_t kNonZeroSeed = 0x6A09E667F3BCC909ull;

using Value = Out<uint64_t>;

// The value is dropped for a refusal.
uint32_t answer(Value& out, uint32_t result, uint64_t value) {
  out = result == kResultSuccess ? value : 0;
  return result;
}

std::atomic<uint64_t> g_exception_page{0};
std::atomic<uint64_t (*)()> g_system_resource_size{nullptr};
std::atomic<uint64_t (*)()> g_program_id{nullptr};

// The cached page is handed out again only while it is still mapped; otherwise a new one is
// allocated. A 0 from the allocation is stored too, but counts as no cache, so the next call tries
// again.
uint64_t exception_page() {
  const uint64_t cached = g_exception_page.load(std::memory_order_acquire);
  if (cached != 0 && mem::is_mapped(cached, mem::kPage)) return cached;
  const uint64_t page = mem::alloc_kernel(mem::kPage, mem::kPage);
  g_exception_page.store(page, std::memory_order_release);
  return page;
}

// Types 25 and 0xF000_0002: a thread's CPU time, optionally on one core.
uint32_t cpu_ticks_of(uint32_t handle, uint64_t sub, uint64_t* value) {
  *value = 0;
  // Holds a reference to the thread object until the function returns, so its host handle can be
  // read without the object going away.
  std::shared_ptr<KObject> object;
  if (handle != kCurrentThreadHandle) {
    object = handle_get(handle);
    if (!object) return kResultInvalidHandle;
  }
  // Valid are 0 to 7 and all ones, which means no particular core. The handle was looked up first,
  // so a bad handle wins over a bad core.
  if (sub > 7 && sub != kAnyCore) return kResultInvalidCombination;
  if (handle == kCurrentThreadHandle) {
    const KThread* self = current_thread();
    // Time is not split by core: the whole figure belongs to the thread's ideal core, and another
    // core gets success with 0. With ideal core 1, sub 1 gives the full time and sub 2 gives 0.
    if (sub != kAnyCore && (!self || int64_t(sub) != self->ideal_core)) return kResultSuccess;
    *value = thread_cpu_ticks(GetCurrentThread());
    return kResultSuccess;
  }
  // Must stay ahead of the cast below, which does not check the type itself.
  if (object->type() != kKindThread) return kResultSuccess;
  const auto& thread = static_cast<const KThread&>(*object);
  if (sub != kAnyCore && int64_t(sub) != thread.ideal_core) return kResultSuccess;
  *value = thread_cpu_ticks(thread.host_thread);
  return kResultSuccess;
}

uint64_t system_resource_size() {
  // Tests whether the setting was given, not whether it is non-zero, so a configured 0 still
  // overrides the title's answer.
  if (setting_given(keys::kProcessSystemResourceSize))
    return uint64_t(setting(keys::kProcessSystemResourceSize));
  const auto answer = g_system_resource_size.load(std::memory_order_acquire);
  return answer ? answer() : 0;
}

uint64_t program_id() {
  const auto answer = g_program_id.load(std::memory_order_acquire);
  return answer ? answer() : 0;
}

uint32_t resource_value(Value& out, uint64_t resource, bool limit) {
  switch (resource) {
    case 0:
      return answer(out, kResultSuccess, limit ? svc_total_memory() : svc_current_heap_size());
    case 1: {
      const uint64_t running = thread_count_running();
      // The running count is never reported as 0, even if no thread has been counted yet.
      return answer(out, kResultSuccess, limit ? 512 : (running ? running : 1));
    }
    case 2:
      return answer(out, kResultSuccess, limit ? 1536 : 0);
    case 3:
    case 4:
      return answer(out, kResultSuccess, limit ? 128 : 0);
    default:
      return answer(out, kResultInvalidCombination, 0);
  }
}

}  // namespace

// A null member is allowed and makes the matching question answer 0 again.
void svc_set_title_answers(const TitleAnswers& answers) {
  g_system_resource_size.store(answers.system_resource_size, std::memory_order_release);
  g_program_id.store(answers.program_id, std::memory_order_release);
}

// Takes the memory-SVC mutex through svc_current_heap_size, so it must not be called with that
// mutex held. With 200 MiB of modules and a 512 MiB heap it gives 200 + 64 + 512 = 776 MiB.
uint64_t svc_used_memory() { return svc_module_bytes() + kSystemReserve + svc_current_heap_size(); }

uint64_t thread_cpu_ticks(void* host_thread) {
  if (!host_thread) return 0;
  FILETIME kernel_time{}, user_time{};
  if (!GetThreadTimes(host_thread, nullptr, nullptr, &kernel_time, &user_time)) return 0;
  // FILETIME counts units of 100 ns in two 32-bit halves, joined here into one 64-bit number.
  const auto units = [](const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  const uint64_t t = units(kernel_time) + units(user_time);
  const uint64_t hz = tick_hz();
  constexpr uint64_t kUnitsPerSecond = 10000000;
  // Whole seconds and the remainder are scaled apart so that hz * t cannot overflow on long runs.
  // For t = 25,000,000 units (2.5 s) this is 2 * hz + hz * 5,000,000 / 10,000,000.
  return hz * (t / kUnitsPerSecond) + (hz * (t % kUnitsPerSecond)) / kUnitsPerSecond;
}

uint64_t entropy_seed() {
  // Initialisation of a function-local static runs once even when threads race here, so every
  // caller sees the same seed.
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (setting_given(keys::kProcessEntropySeed)) {
      // A configured seed makes the entropy answers repeat from run to run; a configured 0 is
      // replaced below just like a random one.
      s = uint64_t(setting(keys::kProcessEntropySeed));
    } else {
      random_bytes(&s, sizeof s);
    }
    return s ? s : kNonZeroSeed;
  }();
  return seed;
}

namespace {

// Only types 25 and 0xF0000002 look at the handle; the other types ignore it.
uint32_t get_info(Value& out, uint32_t type, uint32_t handle, uint64_t sub) {
  const bool newer = game::info().newer_console != 0;
  switch (type) {
    case 0:
      return answer(out, kResultSuccess, newer ? 0x3F : 0x7);
    case 1:
      return answer(out, kResultSuccess, 0x0FFFFFFFF0000000ull);
    case 2:
      return answer(out, kResultSuccess, mem::kAliasBase);
    case 3:
      return answer(out, kResultSuccess, mem::kAliasSize);
    case 4:
      return answer(out, kResultSuccess, mem::kHeapBase);
    case 5:
      return answer(out, kResultSuccess, mem::kHeapMax);
    case 6:
    case 21:
      return answer(out, kResultSuccess, svc_total_memory());
    case 7:
    case 22:
      return answer(out, kResultSuccess, svc_used_memory());
    case 8:
    case 9:
    case 10:
    case 17:
    case 31:
    case 32:
    case 37:
    case 38:
      // These types are known and answer 0 with success, which keeps them out of the warning for
      // unknown types.
      return answer(out, kResultSuccess, 0);
    case 11:
      if (sub >= 8) return answer(out, kResultInvalidCombination, 0);
      // Sub 0 yields the seed itself. The step is odd, so the eight multiples differ, and so do
      // the eight answers.
      return answer(out, kResultSuccess, entropy_seed() ^ (sub * kSeedStep));
    case 12:
      return answer(out, kResultSuccess, mem::kWindowBase);
    case 13:
      return answer(out, kResultSuccess, mem::kWindowEnd - mem::kWindowBase);
    case 14:
      return answer(out, kResultSuccess, mem::kStackBase);
    case 15:
      return answer(out, kResultSuccess, mem::kStackSize);
    case 16:
      return answer(out, kResultSuccess, system_resource_size());
    case 18:
      return answer(out, kResultSuccess, program_id());
    case 20: {
      const uint64_t page = exception_page();
      return answer(out, page ? kResultSuccess : kResultOutOfMemory, page);
    }
    case 23:
      return answer(out, kResultSuccess, 1);
    case 25:
    case 0xF0000002: {
      uint64_t value = 0;
      const uint32_t result = cpu_ticks_of(handle, sub, &value);
      return answer(out, result, value);
    }
    case 28:
      return answer(out, sub == 0 ? kResultSuccess : kResultInvalidCombination, 0);
    case 29:
      // The address is passed even for a bad sub; answer turns it into 0 when the result is a
      // refusal.
      return answer(out, sub == 0 ? kResultSuccess : kResultInvalidCombination, mem::kInfoRegionBase);
    case 30:
      return answer(out, sub == 0 ? kResultSuccess : kResultInvalidCombination, 0x100000000ull);
    case 33:
      return answer(out, kResultSuccess, 0x1000);
    case 36:
      return answer(out, kResultSuccess, mem::kWindowEnd);
    default:
      logf(LogLevel::warning, kSvcInfoTag, "svcGetInfo: unknown type %u sub %llu", type, ull(sub));
      return answer(out, kResultInvalidCombination, 0);
  }
}

uint32_t get_system_info(Value& out, uint32_t type, uint32_t, uint64_t sub) {
  switch (type) {
    case 0: {
      constexpr uint64_t kPools[] = {0x100000000ull, 0x20000000, 0x10000000, 0x10000000};
      if (sub > 3) return answer(out, kResultInvalidCombination, 0);
      // The bound check above must come first, since sub comes from the game and indexes the table
      // directly.
      return answer(out, kResultSuccess, kPools[sub]);
    }
    case 1:
      if (sub > 3) return answer(out, kResultInvalidCombination, 0);
      // All usage is booked on pool 0; pools 1 to 3 are valid but report 0.
      return answer(out, kResultSuccess, sub == 0 ? svc_used_memory() : 0);
    case 2:
      if (sub > 1) return answer(out, kResultInvalidCombination, 0);
      return answer(out, kResultSuccess, 81);
    default:
      return answer(out, kResultInvalidCombination, 0);
  }
}

uint32_t limit_value(Value& out, uint32_t, uint64_t resource) { return resource_value(out, resource, true); }
// Serves the peak-value call as well, so a peak query gets the present figure.
uint32_t current_value(Value& out, uint32_t, uint64_t resource) { return resource_value(out, resource, false); }

uint32_t get_process_id(Value& out, uint32_t handle) {
  // Only the pseudo-handle for the calling process is accepted, not a handle from the table.
  if (handle != kCurrentProcessHandle) return answer(out, kResultInvalidHandle, 0);
  return answer(out, kResultSuccess, uint64_t(setting(keys::kProcessPid)));
}

uint32_t get_thread_id(Value& out, uint32_t handle) {
  const std::shared_ptr<KThread> thread = handle_get_as<KThread>(handle, kKindThread);
  if (!thread) return answer(out, kResultInvalidHandle, 0);
  return answer(out, kResultSuccess, thread->id);
}

uint32_t get_process_info(Value& out, uint32_t, uint32_t type) {
  if (type != 0) return answer(out, kResultInvalidCombination, 0);
  return answer(out, kResultSuccess, 2);
}

}  // namespace

// The typed functions list their parameters in the order of the guest's argument registers, so
// reordering them changes which argument the game's value lands in.
ZOLT_SVC_ENTRY(svc_get_info, get_info)
ZOLT_SVC_ENTRY(svc_get_system_info, get_system_info)
ZOLT_SVC_ENTRY(svc_get_resource_limit_limit_value, limit_value)
ZOLT_SVC_ENTRY(svc_get_resource_limit_current_value, current_value)
ZOLT_SVC_ENTRY(svc_get_resource_limit_peak_value, current_value)
ZOLT_SVC_ENTRY(svc_get_process_id, get_process_id)
ZOLT_SVC_ENTRY(svc_get_thread_id, get_thread_id)
ZOLT_SVC_ENTRY(svc_get_process_info, get_process_info)

void svc_register_info_group() {
  svc_register(0x29, svc_get_info);
  svc_register(0x6F, svc_get_system_info);
  svc_register(0x30, svc_get_resource_limit_limit_value);
  svc_register(0x31, svc_get_resource_limit_current_value);
  svc_register(0x37, svc_get_resource_limit_peak_value);
  svc_register(0x24, svc_get_process_id);
  svc_register(0x25, svc_get_thread_id);
  svc_register(0x7C, svc_get_process_info);
}

}  // namespace zolt
