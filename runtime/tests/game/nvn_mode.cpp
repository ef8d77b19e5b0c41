// BRV_TEST_MODE=nvn: the guest finds the command-buffer entry points
// through nvnBootstrapLoader and nvnDeviceGetProcAddress, records two
// lists of CallCommands through call_indirect with a control block too
// small for them, and adds memory from its memory callback. It then walks
// the recorded lists and prints what it found:
//   guest: nvn list 0x<handle>: <records> records, calls <handles...>
//   guest: nvn callbacks <n>, control used <bytes>
#include "game/nvn_mode.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/dispatch.h"
#include "core/replace.h"
#include "guest/nvn_kit.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/front/nvn_loader.h"

namespace zolt::test {
namespace {

constexpr uint64_t kCallback = 0x7100000300ull;  // a lifted function of main

alignas(8) uint8_t g_cmdbuf[160];
alignas(8) uint8_t g_control[32];
alignas(8) uint8_t g_more_control[4096];
int g_callbacks = 0;
uint64_t g_get_proc = 0;

uint64_t proc(Ctx& ctx, const char* name) { return nvn_call(ctx, g_get_proc, {0, name}); }

// The game's memory callback(cmdbuf, event, minimum, data): more control
// memory for event 1.
void memory_callback(Ctx* ctx) {
  ++g_callbacks;
  if (ctx->x[1] == 1 && ctx->x[2] <= sizeof g_more_control) {
    // Read before the lookup: it answers in x0.
    const uint64_t cmdbuf = ctx->x[0];
    const uint64_t add_control = proc(*ctx, "nvnCommandBufferAddControlMemory");
    nvn_call(*ctx, add_control, {cmdbuf, g_more_control, static_cast<uint64_t>(sizeof g_more_control)});
  }
}

// The records of one ended list, as a reader walks them.
std::string describe(uint64_t handle) {
  const nvn::gpu::Ref<nvn::gpu::CmdList> list = nvn::gpu::handle_lookup(handle);
  if (!list) return "missing";
  std::string out;
  size_t at = 0, records = 0;
  std::string calls;
  const uint8_t* p = list->records.data();
  while (at + 8 <= list->records.size()) {
    uint16_t op;
    uint32_t length, count;
    std::memcpy(&op, p + at, 2);
    std::memcpy(&length, p + at + 4, 4);
    if (length < 8 || length % 8 || at + length > list->records.size()) return "bad record";
    if (op == static_cast<uint16_t>(nvn::gpu::Op::CallCommands)) {
      std::memcpy(&count, p + at + 8, 4);
      if (length != 16 + 8ull * count) return "bad call record";
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t h;
        std::memcpy(&h, p + at + 16 + 8 * i, 8);
        char text[24];
        std::snprintf(text, sizeof text, " 0x%llx", static_cast<unsigned long long>(h));
        calls += text;
      }
    }
    at += length;
    ++records;
  }
  if (at != list->records.size()) return "bad end";
  return std::to_string(records) + " records, calls" + calls;
}

}  // namespace

void nvn_mode(Ctx* ctx) {
  // The GPU back end registers the families at its bring-up; the stand-in
  // back end of the test game does not.
  nvn::front::register_all_impls();
  fn_register(kCallback, memory_callback);

  // The game reaches nvnBootstrapLoader through an import that resolves to
  // the loader's thunk.
  static const char kGetProc[] = "nvnDeviceGetProcAddress";
  g_get_proc = nvn_call(*ctx, hle_address("nvnBootstrapLoader"), {kGetProc});
  Ctx& c = *ctx;
  const uint64_t init = proc(c, "nvnCommandBufferInitialize");
  const uint64_t set_callback = proc(c, "nvnCommandBufferSetMemoryCallback");
  const uint64_t add_control = proc(c, "nvnCommandBufferAddControlMemory");
  const uint64_t begin = proc(c, "nvnCommandBufferBeginRecording");
  const uint64_t call = proc(c, "nvnCommandBufferCallCommands");
  const uint64_t end = proc(c, "nvnCommandBufferEndRecording");
  const uint64_t control_used = proc(c, "nvnCommandBufferGetControlMemoryUsed");
  if (!init || !begin || !call || !end) {
    std::printf("guest: nvn entry points missing\n");
    return;
  }

  if (nvn_call(c, init, {g_cmdbuf, nullptr}) != 1) std::printf("guest: nvn initialize failed\n");
  nvn_call(c, set_callback, {g_cmdbuf, kCallback});
  nvn_call(c, add_control, {g_cmdbuf, g_control, static_cast<uint64_t>(sizeof g_control)});

  const uint64_t first_calls[3] = {0x5000, 0x5008, 0x5010};
  nvn_call(c, begin, {g_cmdbuf});
  nvn_call(c, call, {g_cmdbuf, 1, first_calls});
  nvn_call(c, call, {g_cmdbuf, 2, first_calls + 1});
  const uint64_t first = nvn_call(c, end, {g_cmdbuf});  // runs out of control memory

  const uint64_t second_calls[2] = {first, first};
  nvn_call(c, begin, {g_cmdbuf});
  nvn_call(c, call, {g_cmdbuf, 2, second_calls});
  const uint64_t second = nvn_call(c, end, {g_cmdbuf});

  for (const uint64_t h : {first, second}) {
    std::printf("guest: nvn list 0x%llx: %s\n", static_cast<unsigned long long>(h), describe(h).c_str());
  }
  std::printf("guest: nvn callbacks %d, control used %llu\n", g_callbacks,
              static_cast<unsigned long long>(nvn_call(c, control_used, {g_cmdbuf})));
  std::fflush(stdout);
}

}  // namespace zolt::test
