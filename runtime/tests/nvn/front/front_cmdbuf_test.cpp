// Command buffers through their thunks, as the game calls them: recording,
// command handles, the emulated command and control memory and the game's
// memory callback, which is a lifted test function.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "guest/nvn_kit.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/front/command_buffer.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/nvn_cmd_handles.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/front/nvn_types.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

using gpu::CmdList;
using front::CommandBuffer;
using gpu::Op;
using test::NvnArg;

// Guest address that start() binds to memory_callback with fn_register, so the front calls back
// into a host function as if it were the game's code.
constexpr uint64_t kCallback = 0x7100004000ull;  // the game's memory callback
constexpr uint64_t kBlock = 0x7100800000ull;      // GPU address of a command block

// Scans the gauge list for a name and gives -1 when it is absent. A test that expects 0 therefore
// also proves that the gauge exists.
int64_t cmdbuf_gauge(const char* name) {
  for (const auto& [n, v] : gauge_read_all()) {
    if (n == name) return v;
  }
  return -1;
}

// A recording entry point as the state and work families write them: the
// record is appended under the buffer's mutex while it records, and it
// returns a value the callback must not disturb.
int32_t test_record(NVNcommandBuffer* cmd, int32_t op) {
  // A block with no live buffer behind it gives null here. The call then records nothing and
  // returns 0, which differs from the 0x77 of a recorded call.
  CommandBuffer* b = gpu::live<CommandBuffer>(cmd);
  if (!b) return 0;
  uint8_t a[32] = {};
  std::lock_guard lock(b->mutex);
  // Checked under the mutex, so that the answer still holds when the record is appended.
  if (!b->recording || !b->current_list) return 0;
  // The zeroed payload is 16 bytes for FenceSync and 24 for other ops. The size does not affect
  // the command memory charged: a draw and a fence together cost 16 bytes, 8 for each record.
  b->current_list->append(static_cast<Op>(op), a, op == static_cast<int>(gpu::Op::FenceSync) ? 16 : 24, nullptr, 0);
  return 0x77;
}

// The game's side of the NVN API.
struct Game {
  // One context serves every call of a test, including those made from inside the memory callback,
  // so arguments and results share its registers.
  Ctx ctx = test::make_ctx();
  uint64_t loader = 0;

  Game() {
    register_all_impls();
    // Registers the test's recorder by name beside the real entry points. It can then be looked up
    // through the loader and runs behind the same thunk template, which is what the callback tests
    // exercise.
    register_extra_impl("nvnTestRecord", &abi::Thunk<&test_record>::call);
    loader = hle_address("nvnBootstrapLoader");
  }
  // Resolves the name through the loader on each call and runs the result on the shared context.
  // The return value is the entry point's result as a raw 64-bit word, so signed results need a
  // cast before comparing.
  uint64_t operator()(const char* name, std::initializer_list<NvnArg> args) {
    return test::nvn_call(ctx, test::nvn_proc(ctx, loader, name), args);
  }
  void record(void* cmd, Op op, int n = 1) {
    for (int i = 0; i < n; ++i) (*this)("nvnTestRecord", {cmd, static_cast<int32_t>(op)});
  }
  uint64_t used(void* cmd) { return (*this)("nvnCommandBufferGetCommandMemoryUsed", {cmd}); }
  uint64_t control_used(void* cmd) { return (*this)("nvnCommandBufferGetControlMemoryUsed", {cmd}); }
};

// The game's own storage for a command buffer. The host object lives elsewhere and is found
// through the block, so host() gives null once the buffer is finalized, while the bytes stay
// readable.
struct Block {
  alignas(8) uint8_t bytes[160] = {};
  void* p() { return bytes; }
  CommandBuffer* host() { return gpu::live<CommandBuffer>(bytes); }
};

// What the callback does and saw; set per test.
struct CallbackScript {
  // The callback receives nothing but a Ctx, so the running test's Game has to reach it through
  // this global.
  Game* game = nullptr;
  uint64_t add_command = 0;  // bytes of the block to add, 0 for none
  uint64_t add_control = 0;
  void* record_into = nullptr;  // a buffer to record one draw into
  bool finalize = false;
  int calls = 0;
  // Argument registers x0 to x3 of the latest call: the buffer, the kind of memory (0 command, 1
  // control), the minimum size and the game's data pointer. A further call overwrites them.
  uint64_t x[4] = {};
  // Count of destroyed buffers read right after the callback's own Finalize, to show whether
  // destruction was put off until the callback had returned.
  uint64_t destroyed_inside = 0;
} g_script;

// Plays the game's part as g_script directs: notes its arguments, then optionally adds memory,
// records or finalizes, and finally spoils registers. With an empty script it adds nothing, which
// drives the buffer into fallback.
void memory_callback(Ctx* ctx) {
  CallbackScript& s = g_script;
  ++s.calls;
  // The arguments are saved before any entry point is called, because those calls put their own
  // arguments into the same registers.
  std::memcpy(s.x, ctx->x, sizeof s.x);
  void* cmd = reinterpret_cast<void*>(ctx->x[0]);
  // The callback runs on the context of the game thread that ran out, and
  // calls entry points on it as lifted code does.
  Game& g = *s.game;
  EXPECT_EQ(ctx, &g.ctx);
  if (s.add_command) g("nvnCommandBufferAddCommandMemory", {cmd, nullptr, kBlock + 0x100000, s.add_command});
  if (s.add_control) g("nvnCommandBufferAddControlMemory", {cmd, 0x7100900000ull, s.add_control});
  if (s.record_into) g.record(s.record_into, gpu::Op::DrawArrays);
  if (s.finalize) {
    g("nvnCommandBufferFinalize", {cmd});
    s.destroyed_inside = front::command_buffers_destroyed();
  }
  // These values must not reach the caller. If x0 were not restored, the interrupted entry point
  // would seem to return 0xBAD instead of its own result.
  ctx->x[0] = 0xBAD;  // a callback leaves garbage behind
  ctx->x[8] = 0xBAD;
  ctx->x[30] = 0xBAD;
}

// Resets the script, then initializes a buffer with the callback and optional memory. Tests must
// fill in g_script after the last start(), or their settings are lost. A size of 0 skips the call,
// leaving the buffer without that kind of memory. The function has to return void for ASSERT_EQ,
// and a failure there leaves only this helper, not the test.
void start(Game& g, Block& buf, uint64_t command_bytes, uint64_t control_bytes, uint64_t data = 0) {
  g_script = {};
  g_script.game = &g;
  fn_register(kCallback, memory_callback);
  ASSERT_EQ(g("nvnCommandBufferInitialize", {buf.p(), nullptr}), 1u);
  g("nvnCommandBufferSetMemoryCallback", {buf.p(), kCallback});
  g("nvnCommandBufferSetMemoryCallbackData", {buf.p(), data});
  if (control_bytes) g("nvnCommandBufferAddControlMemory", {buf.p(), 0x7100A00000ull, control_bytes});
  if (command_bytes) g("nvnCommandBufferAddCommandMemory", {buf.p(), nullptr, kBlock, command_bytes});
}

// At 8 bytes a record, 1024 bytes hold exactly 128 records. Filling the block to the last byte
// must not call back; only record 129 does.
TEST(NvnCommandMemory, ABlockTakes128RecordsAndTheCallbackRunsOnceForTheNext) {
  Game g;
  Block buf;
  start(g, buf, 1024, 0, 0x7100C0DE);
  g_script.add_command = 4096;
  g("nvnCommandBufferBeginRecording", {buf.p()});
  g.record(buf.p(), gpu::Op::DrawArrays, 128);
  EXPECT_EQ(g.used(buf.p()), 1024u);
  EXPECT_EQ(g_script.calls, 0);

  // Gives the caller's state recognisable values before the call that overflows. The call itself
  // takes two arguments, so x8 should still hold 0x1008 afterwards, although the callback writes
  // 0xBAD to it.
  g.ctx.x[30] = 0x7100000504ull;
  g.ctx.cur_fn = 0x7100000500ull;
  for (int i = 1; i <= 8; ++i) g.ctx.x[i] = 0x1000 + i;
  const uint64_t result = g("nvnTestRecord", {buf.p(), static_cast<int32_t>(gpu::Op::DrawArrays)});
  EXPECT_EQ(g_script.calls, 1);
  EXPECT_EQ(g_script.x[0], reinterpret_cast<uint64_t>(buf.p()));
  EXPECT_EQ(g_script.x[1], 0u);  // command memory
  EXPECT_EQ(g_script.x[2], 512u);
  EXPECT_EQ(g_script.x[3], 0x7100C0DEu);
  // The entry point's results and the caller's state survive the callback.
  EXPECT_EQ(result, 0x77u);
  EXPECT_EQ(g.ctx.x[30], 0x7100000504ull);
  EXPECT_EQ(g.ctx.cur_fn, 0x7100000500ull);
  EXPECT_EQ(g.ctx.x[8], 0x1008u);
  EXPECT_EQ(host_callback_flags(), 0u);

  // The record that overflowed is charged to the block the callback added, and the count starts
  // again: 8, not 1032.
  EXPECT_EQ(g.used(buf.p()), 8u);
  EXPECT_EQ(cmdbuf_gauge("nvn.cmdmem_callbacks"), 1);
  EXPECT_EQ(cmdbuf_gauge("nvn.cmdmem_callbacks_added"), 1);
  EXPECT_EQ(cmdbuf_gauge("nvn.cmdmem_fallbacks"), 0);
}

// Each case gives the expected control and command bytes for a whole recording. Beginning costs 16
// control bytes and ending 8. Beside a command block a second fence adds 48 control bytes and 8
// command bytes; without one, a fence or wait costs 16 control bytes and no command memory.
// CallCommands uses no command memory, so the last case counts its two draws alone.
TEST(NvnCommandMemory, SynchronisationAndSegmentsCostControlMemory) {
  const struct {
    const char* what;
    uint64_t command_bytes;
    std::vector<Op> ops;
    uint64_t control, command;
  } cases[] = {
      {"a draw and a fence", 65536, {gpu::Op::DrawArrays, gpu::Op::FenceSync}, 104, 16},
      {"two fences after a draw", 65536, {gpu::Op::DrawArrays, gpu::Op::FenceSync, gpu::Op::FenceSync}, 16 + 48 + 48 + 32 + 8, 24},
      {"fences without a command block", 0, {gpu::Op::FenceSync, gpu::Op::WaitSync}, 16 + 16 + 16 + 8, 0},
      {"a call closes the segment", 65536, {gpu::Op::DrawArrays, gpu::Op::CallCommands, gpu::Op::DrawArrays}, 16 + 32 + 0 + 8, 16},
  };
  for (const auto& c : cases) {
    Game g;
    Block buf;
    start(g, buf, c.command_bytes, 4096);
    g("nvnCommandBufferBeginRecording", {buf.p()});
    for (const Op op : c.ops) {
      // Calls go through the real entry point, since test_record writes only a fixed, zeroed
      // payload and cannot carry handles. The handle 0x1000 need not name a list, because it is
      // recorded unchecked.
      if (op == gpu::Op::CallCommands) {
        const uint64_t handle = 0x1000;
        g("nvnCommandBufferCallCommands", {buf.p(), 1, &handle});
      } else {
        g.record(buf.p(), op);
      }
    }
    const uint64_t handle = g("nvnCommandBufferEndRecording", {buf.p()});
    EXPECT_EQ(g.control_used(buf.p()), c.control) << c.what;
    EXPECT_EQ(g.used(buf.p()), c.command) << c.what;
    // With a command block the list's GPU range lies in that block, starting at its base and
    // ending after the charged bytes. For a draw and a fence that is kBlock to kBlock + 16.
    if (c.command_bytes) {
      const gpu::Ref<CmdList> list = gpu::handle_lookup(handle);
      ASSERT_TRUE(list) << c.what;
      EXPECT_EQ(list->range_begin, kBlock) << c.what;
      EXPECT_EQ(list->range_end, kBlock + c.command) << c.what;
    }
    g("nvnCommandBufferFinalize", {buf.p()});
  }
}

TEST(NvnCommandMemory, ControlShortageAsksForAtLeast256) {
  Game g;
  Block buf;
  start(g, buf, 0, 65536);
  g_script.add_control = 65536;
  // Sets the use directly instead of recording thousands of commands. The usable budget is 65520
  // of the 65536 bytes, so 65504 plus the 16 for beginning lands exactly on it.
  buf.host()->ctrl_used = 65520 - 16;
  g("nvnCommandBufferBeginRecording", {buf.p()});  // exactly the budget: charged
  EXPECT_EQ(g_script.calls, 0);
  EXPECT_EQ(g.control_used(buf.p()), 65520u);
  // Ending needs 8 bytes, yet the callback is asked for 256, the least it is ever asked for here.
  // The 8 bytes are then charged to the new control block, which is why the use reads 8.
  g("nvnCommandBufferEndRecording", {buf.p()});  // 8 more: the callback
  EXPECT_EQ(g_script.calls, 1);
  EXPECT_EQ(g_script.x[1], 1u);
  EXPECT_EQ(g_script.x[2], 256u);
  EXPECT_EQ(g.control_used(buf.p()), 8u);
}

TEST(NvnCommandMemory, CallbacksNeverNestAndFallBackWhenTheyAddNothing) {
  Game g;
  Block first, second;
  // Both starts come before the script is filled in, since each one clears it. Each buffer gets 8
  // bytes, room for one record.
  start(g, second, 8, 0);
  start(g, first, 8, 0);
  g("nvnCommandBufferBeginRecording", {first.p()});
  g("nvnCommandBufferBeginRecording", {second.p()});
  g.record(second.p(), gpu::Op::DrawArrays);  // second's block is now full
  g_script.record_into = second.p();     // the callback's draw overflows second inside the callback
  g.record(first.p(), gpu::Op::DrawArrays);
  // Two shortages but one callback: first runs out and calls back, the callback's draw overflows
  // second, and second falls back at once instead of calling again. The callback returns having
  // added nothing, so first falls back too.
  g.record(first.p(), gpu::Op::DrawArrays);  // overflows first: its callback adds nothing
  EXPECT_EQ(g_script.calls, 1);
  EXPECT_EQ(cmdbuf_gauge("nvn.cmdmem_fallbacks"), 2);  // second inside the callback, then first
  EXPECT_TRUE(second.host()->cmd_fallback);
  EXPECT_TRUE(first.host()->cmd_fallback);
  g.record(first.p(), gpu::Op::DrawArrays);
  EXPECT_EQ(g_script.calls, 1);  // no charging in fallback
  // The use stays at the 8 bytes of the first record. The two later ones are still accepted but
  // not charged.
  EXPECT_EQ(g.used(first.p()), 8u);

  // Adding memory resumes charging.
  g("nvnCommandBufferAddCommandMemory", {first.p(), nullptr, kBlock + 0x10000, 64});
  // The new block starts its own count, so this record alone makes up the 8 bytes used.
  g.record(first.p(), gpu::Op::DrawArrays);
  EXPECT_EQ(g.used(first.p()), 8u);
  EXPECT_FALSE(first.host()->cmd_fallback);
}

TEST(NvnCommandMemory, NoCallbackOrTheSettingOffFallsBackAtOnce) {
  Game g;
  Block buf;
  start(g, buf, 8, 0);
  // Takes away the callback start() had set. The second draw then has no one to ask and falls
  // back, leaving no pending request on the thread.
  g("nvnCommandBufferSetMemoryCallback", {buf.p(), nullptr});
  g("nvnCommandBufferBeginRecording", {buf.p()});
  g.record(buf.p(), gpu::Op::DrawArrays, 2);
  EXPECT_EQ(g_script.calls, 0);
  EXPECT_EQ(cmdbuf_gauge("nvn.cmdmem_fallbacks"), 1);
  EXPECT_FALSE(abi::t_cmdmem_pending);
}

// The buffer is finalized while its own request for memory is still being served. The object must
// outlive the callback and be destroyed once, after it; freeing it inside would leave the rest of
// the run using a dead buffer.
TEST(NvnCommandMemory, ACallbackMayFinalizeItsBuffer) {
  Game g;
  Block buf;
  start(g, buf, 8, 0);
  g_script.finalize = true;
  g("nvnCommandBufferBeginRecording", {buf.p()});
  g.record(buf.p(), gpu::Op::DrawArrays, 2);
  EXPECT_EQ(g_script.calls, 1);
  EXPECT_EQ(g_script.destroyed_inside, 0u);  // the pending run still holds it
  EXPECT_EQ(front::command_buffers_destroyed(), 1u);
  EXPECT_EQ(buf.host(), nullptr);
  EXPECT_EQ(cmdbuf_gauge("nvn.command_buffers"), 0);
}

TEST(NvnCommandMemory, OneFamilyLineForEachCallbackKindAndLabel) {
  test::LogCapture log;
  Game g;
  Block a, b, c;
  // Each pass fills an 8-byte block and overflows it with the second draw. Buffers a and b share
  // the label "frame" and so one log line, written for a; c has its own label and gets the second
  // line. The script is set inside the loop because start() clears it.
  for (Block* buf : {&a, &b, &c}) {
    start(g, *buf, 8, 0);
    g_script.add_command = 4096;
    g("nvnCommandBufferSetDebugLabel", {buf->p(), buf == &c ? "other" : "frame"});
    g("nvnCommandBufferBeginRecording", {buf->p()});
    g.record(buf->p(), gpu::Op::DrawArrays, 2);
  }
  EXPECT_EQ(log.count("command buffer memory callback (first for this family)"), 2u);
  EXPECT_EQ(log.count(strf("callback 0x%llx data 0x0, out of command memory, min 512, cmdbuf 0x%llx \"frame\"",
                           static_cast<unsigned long long>(kCallback),
                           static_cast<unsigned long long>(reinterpret_cast<uint64_t>(a.p())))),
            1u);
  EXPECT_EQ(log.count("\"other\", recorded from"), 1u);
}

TEST(NvnCommandBuffers, RecordingLifecycleAndHandles) {
  Game g;
  Block buf;
  EXPECT_EQ(g("nvnCommandBufferInitialize", {nullptr, nullptr}), 0u);
  start(g, buf, 0, 0);
  EXPECT_EQ(g("nvnCommandBufferEndRecording", {buf.p()}), 0u);
  EXPECT_EQ(g("nvnCommandBufferIsRecording", {buf.p()}), 0u);

  g("nvnCommandBufferBeginRecording", {buf.p()});
  g.record(buf.p(), gpu::Op::DrawArrays);
  g("nvnCommandBufferBeginRecording", {buf.p()});  // drops the open list
  EXPECT_EQ(g("nvnCommandBufferIsRecording", {buf.p()}), 1u);
  g.record(buf.p(), gpu::Op::DrawArrays, 3);
  const uint64_t h = g("nvnCommandBufferEndRecording", {buf.p()});
  EXPECT_EQ(g("nvnCommandBufferIsRecording", {buf.p()}), 0u);
  const gpu::Ref<CmdList> list = gpu::handle_lookup(h);
  ASSERT_TRUE(list);
  // Three, not four: the draw recorded before the second Begin went with the dropped list.
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(list->handle, h);
  EXPECT_EQ(list->owner, nullptr);
  // No command block: a span of the charged bytes in the buffer's own window.
  EXPECT_EQ(list->charged, 24u);
  // The mask clears bits 28 to 55, which tell one buffer's window from another's. What remains
  // must equal the base, so the first finished recording starts at the very beginning of its
  // window.
  EXPECT_EQ(list->range_begin & 0xFF0000000FFFFFFFull, gpu::kSubstituteBase);
  EXPECT_EQ(list->range_end - list->range_begin, 24u);
  g.record(buf.p(), gpu::Op::DrawArrays);  // not recording: nothing
  EXPECT_EQ(list->count, 3u);

  // Recording without records still stands for one byte.
  g("nvnCommandBufferBeginRecording", {buf.p()});
  const gpu::Ref<CmdList> empty = gpu::handle_lookup(g("nvnCommandBufferEndRecording", {buf.p()}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(empty->range_begin, list->range_end);
  EXPECT_EQ(empty->range_end - empty->range_begin, 1u);

  // Finalize drops the handles of unbacked lists.
  g("nvnCommandBufferFinalize", {buf.p()});
  // The local reference still keeps the list itself alive; only the lookup by handle is gone.
  EXPECT_FALSE(gpu::handle_lookup(h));
  // Finalize also clears the first 16 bytes of the game's block, so later calls find no buffer
  // there and return 0.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf.bytes[i], 0);
  EXPECT_EQ(g("nvnCommandBufferGetCommandMemorySize", {buf.p()}), 0u);
}

TEST(NvnCommandBuffers, SubstituteWindowsOfTwoBuffersNeverMeet) {
  Game g;
  Block a, b;
  start(g, a, 0, 0);
  start(g, b, 0, 0);
  std::vector<uint64_t> ha, hb;
  // The two buffers take turns, each recording 8 to 40 bytes a round. In a shared window their
  // spans would collide and some early handle would no longer resolve.
  for (int i = 0; i < 200; ++i) {
    for (auto [buf, out] : {std::pair{&a, &ha}, std::pair{&b, &hb}}) {
      g("nvnCommandBufferBeginRecording", {buf->p()});
      g.record(buf->p(), gpu::Op::DrawArrays, 1 + i % 5);
      out->push_back(g("nvnCommandBufferEndRecording", {buf->p()}));
    }
  }
  // Each buffer's spans follow each other in a window of its own: no
  // recording drops another's handle.
  for (const uint64_t h : hb) EXPECT_TRUE(gpu::handle_lookup(h));
  for (const uint64_t h : ha) EXPECT_TRUE(gpu::handle_lookup(h));
  EXPECT_NE(a.host()->overflow_base, b.host()->overflow_base);
}

TEST(NvnCommandBuffers, KeepTheNewest2049Of4097Handles) {
  Game g;
  Block buf;
  start(g, buf, 65536, 0);
  std::vector<uint64_t> handles;
  for (int i = 0; i < 4097; ++i) {
    g("nvnCommandBufferBeginRecording", {buf.p()});
    handles.push_back(g("nvnCommandBufferEndRecording", {buf.p()}));
    // A fresh block after each recording gives the next list a different address. Without it the
    // empty recordings would not be spread 0x1000 apart.
    g("nvnCommandBufferAddCommandMemory", {buf.p(), nullptr, kBlock + 0x1000 * (i + 1), 64});
  }
  const std::vector<uint64_t>& kept = buf.host()->handles;
  // The buffer trims its handle list in bulk: the 4097th recording drops the oldest 2048, leaving
  // indices 2048 to 4096.
  ASSERT_EQ(kept.size(), 2049u);
  EXPECT_EQ(kept.front(), handles[2048]);
  EXPECT_EQ(kept.back(), handles.back());
  EXPECT_TRUE(gpu::handle_lookup(handles[0]));  // forgotten by the buffer, not released
}

TEST(NvnCommandBuffers, CommandBlocksAndGauges) {
  Game g;
  Block buf;
  start(g, buf, 0, 0);
  EXPECT_EQ(cmdbuf_gauge("nvn.command_buffers"), 1);
  // Nine blocks of 1000 to 9000 bytes, of which the buffer remembers the newest eight. The gauge
  // loses the first 1000 and reads 44000, while the size getter reports only the current block,
  // 9000.
  for (int i = 1; i <= 9; ++i) g("nvnCommandBufferAddCommandMemory", {buf.p(), nullptr, kBlock * i, 1000 * i});
  EXPECT_EQ(buf.host()->blocks.size(), 8u);
  EXPECT_EQ(cmdbuf_gauge("nvn.command_memory.bytes"), 1000 * (2 + 3 + 4 + 5 + 6 + 7 + 8 + 9));
  EXPECT_EQ(g("nvnCommandBufferGetCommandMemorySize", {buf.p()}), 9000u);
  EXPECT_EQ(g("nvnCommandBufferGetCommandMemoryFree", {buf.p()}), 9000u);

  // A memory pool's GPU address is added to the offset; an invalid one is not.
  gpu::MemoryPool* pool = new gpu::MemoryPool;
  pool->gpu_address = 0x7100F00000ull;
  alignas(8) uint8_t pool_block[64] = {};
  gpu::bind_guest(pool_block, pool);
  g("nvnCommandBufferAddCommandMemory", {buf.p(), pool_block, 0x200, 4096});
  EXPECT_EQ(buf.host()->cmd_base, 0x7100F00200ull);
  // The command buffer's own block is passed as the pool. It is live but of the wrong kind, so it
  // adds no address and the offset 0 stays 0.
  g("nvnCommandBufferAddCommandMemory", {buf.p(), buf.p(), 0, 4096});
  EXPECT_EQ(buf.host()->cmd_base, 0u);
  g("nvnCommandBufferBeginRecording", {buf.p()});
  g.record(buf.p(), gpu::Op::DrawArrays, 3);
  EXPECT_EQ(g.used(buf.p()), 0u);  // address 0: no command block, nothing charged

  // Initializing the block again replaces the buffer and its gauges.
  EXPECT_EQ(g("nvnCommandBufferInitialize", {buf.p(), nullptr}), 1u);
  // Still 1, not 2: the old buffer leaves the gauge as the new one enters, and its command memory
  // is taken off as well.
  EXPECT_EQ(cmdbuf_gauge("nvn.command_buffers"), 1);
  EXPECT_EQ(cmdbuf_gauge("nvn.command_memory.bytes"), 0);
  g("nvnCommandBufferFinalize", {buf.p()});
  EXPECT_EQ(cmdbuf_gauge("nvn.command_buffers"), 0);
  gpu::unbind_guest(pool_block);
}

TEST(NvnCommandBuffers, SettersAndGettersOfTheGamesValues) {
  Game g;
  Block buf;
  start(g, buf, 0, 0, 0x7100D474);
  EXPECT_EQ(g("nvnCommandBufferGetMemoryCallback", {buf.p()}), kCallback);
  EXPECT_EQ(g("nvnCommandBufferGetMemoryCallbackData", {buf.p()}), 0x7100D474u);
  // A negative stride and one above 32 bits show that the full signed 64-bit value is kept,
  // without truncation.
  g("nvnCommandBufferSetCopyRowStride", {buf.p(), int64_t{-64}});
  g("nvnCommandBufferSetCopyImageStride", {buf.p(), int64_t{1} << 33});
  EXPECT_EQ(g("nvnCommandBufferGetCopyRowStride", {buf.p()}), static_cast<uint64_t>(-64));
  EXPECT_EQ(g("nvnCommandBufferGetCopyImageStride", {buf.p()}), uint64_t{1} << 33);
  for (const char* getter : {"nvnCommandBufferGetCopyRowStride", "nvnCommandBufferGetControlMemoryFree",
                             "nvnCommandBufferGetMemoryCallback", "nvnCommandBufferIsRecording"}) {
    Block untagged;
    g.ctx.x[0] = 0x99;
    EXPECT_EQ(g(getter, {untagged.p()}), 0u) << getter;
  }

  test::LogCapture log;
  // A mode is logged the first time it is seen, so the repeated 1 adds no line. The last call
  // still decides the mode the buffer keeps.
  for (const int mode : {1, 1, 33, 2}) g("nvnCommandBufferSetRecordingMode", {buf.p(), mode});
  EXPECT_EQ(buf.host()->recording_mode, 2);
  EXPECT_EQ(log.count("nvnCommandBufferSetRecordingMode("), 2u);  // 33 is 1 modulo 32
  EXPECT_EQ(log.count("nvnCommandBufferSetRecordingMode(2): kept on the buffer, the replay records the same commands in "
                      "every mode (first)"),
            1u);
}

TEST(NvnCommandBuffers, CallAndCopyCommandsRecordTheListsAsTheyAre) {
  Game g;
  Block src, dst;
  start(g, src, 65536, 0);
  start(g, dst, 65536, 0);

  struct Counted final : gpu::Obj {
    Counted() : Obj(gpu::Kind::sync) {}
  };
  // adopt() takes over the object's initial reference, so the source list holds the only one.
  // Copying the commands adds a second, hence the count of 2 at the end.
  auto* sync = new Counted;
  g("nvnCommandBufferBeginRecording", {src.p()});
  g.record(src.p(), gpu::Op::DrawArrays, 2);
  src.host()->current_list->refs.push_back(gpu::Ref<gpu::Obj>::adopt(sync));
  src.host()->current_list->draws = 2;
  // The second handle names no list. CallCommands must store it as it stands, while CopyCommands
  // must skip it and copy only the first list's records.
  const uint64_t handles[] = {g("nvnCommandBufferEndRecording", {src.p()}), 0xDEAD0};
  const gpu::Ref<CmdList> source = gpu::handle_lookup(handles[0]);

  g("nvnCommandBufferBeginRecording", {dst.p()});
  g("nvnCommandBufferCallCommands", {dst.p(), 2, handles});
  // A count of 0 or a null handle array records nothing. The size check below would fail if either
  // left a record.
  g("nvnCommandBufferCallCommands", {dst.p(), 0, handles});
  g("nvnCommandBufferCallCommands", {dst.p(), 2, nullptr});
  g("nvnCommandBufferCopyCommands", {dst.p(), 2, handles});
  const gpu::Ref<CmdList> out = gpu::handle_lookup(g("nvnCommandBufferEndRecording", {dst.p()}));
  ASSERT_TRUE(out);

  // CallCommands: count 2 and the handles unchecked, then the copy.
  const uint8_t* r = out->records.data();
  uint32_t length, count;
  std::memcpy(&length, r + 4, 4);
  std::memcpy(&count, r + 8, 4);
  EXPECT_EQ(r[0], static_cast<uint8_t>(gpu::Op::CallCommands));
  // 16 bytes of header and count, then two 8-byte handles, which start at offset 16.
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::memcmp(r + 16, handles, 16), 0);
  ASSERT_EQ(out->records.size(), 32 + source->records.size());
  EXPECT_EQ(std::memcmp(r + 32, source->records.data(), source->records.size()), 0);
  // One record for the call and two copied draws make 3. The call adds neither draws nor charged
  // bytes, so both of those equal the source's.
  EXPECT_EQ(out->count, 1u + source->count);
  EXPECT_EQ(out->draws, 2u);
  EXPECT_EQ(out->charged, source->charged);
  ASSERT_EQ(out->refs.size(), 1u);
  EXPECT_EQ(out->refs[0].get(), sync);
  EXPECT_EQ(sync->refcount.load(), 2);
  EXPECT_EQ(g.used(dst.p()), source->charged);
}

}  // namespace
}  // namespace zolt::nvn::front
