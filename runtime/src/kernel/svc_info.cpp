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
#include "kernel/svc_memory.h"
#include "kernel/thread.h"
#include "win/object.h"
#include "win/thread.h"

namespace zolt {
namespace {

using namespace zolt::kernel;
using ull = unsigned long long;

constexpr const char* kTag = "svc";
constexpr uint64_t kSystemReserve = 64ull << 20;
constexpr uint64_t kAnyCore = ~0ull;
constexpr uint64_t kSeedStep = 0x9E3779B97F4A7C15ull;
// Stands in for a random seed that came out 0.
constexpr uint64_t kNonZeroSeed = 0x6A09E667F3BCC909ull;

uint32_t w32(uint64_t reg) { return static_cast<uint32_t>(reg); }

// Writes the answer; the value is dropped for a refusal.
void answer(Ctx* ctx, uint32_t result, uint64_t value) {
  ctx->x[0] = result;
  ctx->x[1] = result == kResultSuccess ? value : 0;
}

std::atomic<uint64_t> g_exception_page{0};
std::atomic<uint64_t (*)()> g_system_resource_size{nullptr};
std::atomic<uint64_t (*)()> g_program_id{nullptr};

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
  std::shared_ptr<KObject> object;
  if (handle != kCurrentThreadHandle) {
    object = handle_get(handle);
    if (!object) return kResultInvalidHandle;
  }
  if (sub > 7 && sub != kAnyCore) return kResultInvalidCombination;
  if (handle == kCurrentThreadHandle) {
    const KThread* self = current_thread();
    if (sub != kAnyCore && (!self || int64_t(sub) != self->ideal_core)) return kResultSuccess;
    *value = thread_cpu_ticks(GetCurrentThread());
    return kResultSuccess;
  }
  if (object->type() != kKindThread) return kResultSuccess;
  const auto& thread = static_cast<const KThread&>(*object);
  if (sub != kAnyCore && int64_t(sub) != thread.ideal_core) return kResultSuccess;
  *value = thread_cpu_ticks(thread.host_thread);
  return kResultSuccess;
}

uint64_t system_resource_size() {
  if (config_has("process", "system_resource_size"))
    return uint64_t(config_get_int("process", "system_resource_size", 0));
  const auto answer = g_system_resource_size.load(std::memory_order_acquire);
  return answer ? answer() : 0;
}

uint64_t program_id() {
  const auto answer = g_program_id.load(std::memory_order_acquire);
  return answer ? answer() : 0;
}

void resource_value(Ctx* ctx, bool limit) {
  const uint64_t resource = ctx->x[2];
  switch (resource) {
    case 0:
      answer(ctx, kResultSuccess, limit ? svc_total_memory() : svc_current_heap_size());
      return;
    case 1: {
      const uint64_t running = thread_count_running();
      answer(ctx, kResultSuccess, limit ? 512 : (running ? running : 1));
      return;
    }
    case 2:
      answer(ctx, kResultSuccess, limit ? 1536 : 0);
      return;
    case 3:
    case 4:
      answer(ctx, kResultSuccess, limit ? 128 : 0);
      return;
    default:
      answer(ctx, kResultInvalidCombination, 0);
  }
}

}  // namespace

void svc_set_title_answers(const TitleAnswers& answers) {
  g_system_resource_size.store(answers.system_resource_size, std::memory_order_release);
  g_program_id.store(answers.program_id, std::memory_order_release);
}

uint64_t svc_used_memory() { return svc_module_bytes() + kSystemReserve + svc_current_heap_size(); }

uint64_t thread_cpu_ticks(void* host_thread) {
  if (!host_thread) return 0;
  FILETIME kernel_time{}, user_time{};
  if (!GetThreadTimes(host_thread, nullptr, nullptr, &kernel_time, &user_time)) return 0;
  const auto units = [](const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  const uint64_t t = units(kernel_time) + units(user_time);
  const uint64_t hz = tick_hz();
  constexpr uint64_t kUnitsPerSecond = 10000000;
  return hz * (t / kUnitsPerSecond) + (hz * (t % kUnitsPerSecond)) / kUnitsPerSecond;
}

uint64_t entropy_seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (config_has("process", "entropy_seed")) {
      s = uint64_t(config_get_int("process", "entropy_seed", 0));
    } else {
      random_bytes(&s, sizeof s);
    }
    return s ? s : kNonZeroSeed;
  }();
  return seed;
}

void svc_get_info(Ctx* ctx) {
  const uint32_t type = w32(ctx->x[1]);
  const uint32_t handle = w32(ctx->x[2]);
  const uint64_t sub = ctx->x[3];
  const bool newer = game::info().newer_console != 0;
  switch (type) {
    case 0:
      return answer(ctx, kResultSuccess, newer ? 0x3F : 0x7);
    case 1:
      return answer(ctx, kResultSuccess, 0x0FFFFFFFF0000000ull);
    case 2:
      return answer(ctx, kResultSuccess, mem::kAliasBase);
    case 3:
      return answer(ctx, kResultSuccess, mem::kAliasSize);
    case 4:
      return answer(ctx, kResultSuccess, mem::kHeapBase);
    case 5:
      return answer(ctx, kResultSuccess, mem::kHeapMax);
    case 6:
    case 21:
      return answer(ctx, kResultSuccess, svc_total_memory());
    case 7:
    case 22:
      return answer(ctx, kResultSuccess, svc_used_memory());
    case 8:
    case 9:
    case 10:
    case 17:
    case 31:
    case 32:
    case 37:
    case 38:
      return answer(ctx, kResultSuccess, 0);
    case 11:
      if (sub >= 8) return answer(ctx, kResultInvalidCombination, 0);
      return answer(ctx, kResultSuccess, entropy_seed() ^ (sub * kSeedStep));
    case 12:
      return answer(ctx, kResultSuccess, mem::kWindowBase);
    case 13:
      return answer(ctx, kResultSuccess, mem::kWindowEnd - mem::kWindowBase);
    case 14:
      return answer(ctx, kResultSuccess, mem::kStackBase);
    case 15:
      return answer(ctx, kResultSuccess, mem::kStackSize);
    case 16:
      return answer(ctx, kResultSuccess, system_resource_size());
    case 18:
      return answer(ctx, kResultSuccess, program_id());
    case 20: {
      const uint64_t page = exception_page();
      return answer(ctx, page ? kResultSuccess : kResultOutOfMemory, page);
    }
    case 23:
      return answer(ctx, kResultSuccess, 1);
    case 25:
    case 0xF0000002: {
      uint64_t value = 0;
      const uint32_t result = cpu_ticks_of(handle, sub, &value);
      return answer(ctx, result, value);
    }
    case 28:
      return answer(ctx, sub == 0 ? kResultSuccess : kResultInvalidCombination, 0);
    case 29:
      return answer(ctx, sub == 0 ? kResultSuccess : kResultInvalidCombination, mem::kInfoRegionBase);
    case 30:
      return answer(ctx, sub == 0 ? kResultSuccess : kResultInvalidCombination, 0x100000000ull);
    case 33:
      return answer(ctx, kResultSuccess, 0x1000);
    case 36:
      return answer(ctx, kResultSuccess, mem::kWindowEnd);
    default:
      logf(LogLevel::warning, kTag, "svcGetInfo: unknown type %u sub %llu", type, ull(sub));
      return answer(ctx, kResultInvalidCombination, 0);
  }
}

void svc_get_system_info(Ctx* ctx) {
  const uint32_t type = w32(ctx->x[1]);
  const uint64_t sub = ctx->x[3];
  switch (type) {
    case 0: {
      constexpr uint64_t kPools[] = {0x100000000ull, 0x20000000, 0x10000000, 0x10000000};
      if (sub > 3) return answer(ctx, kResultInvalidCombination, 0);
      return answer(ctx, kResultSuccess, kPools[sub]);
    }
    case 1:
      if (sub > 3) return answer(ctx, kResultInvalidCombination, 0);
      return answer(ctx, kResultSuccess, sub == 0 ? svc_used_memory() : 0);
    case 2:
      if (sub > 1) return answer(ctx, kResultInvalidCombination, 0);
      return answer(ctx, kResultSuccess, 81);
    default:
      return answer(ctx, kResultInvalidCombination, 0);
  }
}

void svc_get_resource_limit_limit_value(Ctx* ctx) { resource_value(ctx, true); }
void svc_get_resource_limit_current_value(Ctx* ctx) { resource_value(ctx, false); }
void svc_get_resource_limit_peak_value(Ctx* ctx) { resource_value(ctx, false); }

void svc_get_process_id(Ctx* ctx) {
  if (w32(ctx->x[1]) != kCurrentProcessHandle) return answer(ctx, kResultInvalidHandle, 0);
  answer(ctx, kResultSuccess, uint64_t(config_get_int("process", "pid", 81)));
}

void svc_get_thread_id(Ctx* ctx) {
  const std::shared_ptr<KThread> thread = handle_get_as<KThread>(w32(ctx->x[1]), kKindThread);
  if (!thread) return answer(ctx, kResultInvalidHandle, 0);
  answer(ctx, kResultSuccess, thread->id);
}

void svc_get_process_info(Ctx* ctx) {
  if (w32(ctx->x[2]) != 0) return answer(ctx, kResultInvalidCombination, 0);
  answer(ctx, kResultSuccess, 2);
}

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
