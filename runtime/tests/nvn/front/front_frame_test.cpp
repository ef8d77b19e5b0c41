// One frame end to end with the back end up on lavapipe: the game records
// a program, states, targets, buffers, textures, a draw, a uniform update
// and a fence through the real entry points, finalizes its texture and
// sync, and submits; the replay's test seam walks the list on the render
// thread and finds every record and every object it names alive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "front_game_calls.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/cmd_records.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/replay/replay.h"
#include "nvn/gpu/gpu_fixture.h"

namespace zolt::nvn::front {
namespace {

using gpu::CmdList;
using gpu::Obj;
using gpu::Op;
using gpu::Ref;
using test_calls::Block;
using test_calls::Game;

// Sends one recorded command list through the NVN thunks and the real submit path, then checks
// what arrives on the render thread. The test thread makes the objects, records calls that name
// them, finalizes three of them and submits the handle. A recorder lambda walks the packed records
// of the submitted lists and notes op codes and object states in a Seen shared through its mutex.
// The recorder has to be set before the submit and cleared after nvnQueueFinish, because it
// captures that local by reference.
constexpr uint64_t kPoolSize = 1 << 20;

// What the render thread found in the submitted lists.
struct Seen {
  // Held by the recorder while it fills the fields below and by the test while it checks them,
  // since the two run on different threads.
  std::mutex mutex;
  std::vector<uint16_t> ops;
  int objects = 0;
  int dead = 0;
  bool on_render_thread = true;
  std::thread::id caller;
};

// Copies the eight bytes out because a payload inside the packed record stream need not be aligned
// for a 64-bit read.
uint64_t object_at(const uint8_t* payload, size_t offset) {
  uint64_t v;
  std::memcpy(&v, payload + offset, 8);
  return v;
}

// A null address is skipped and not counted, so a record that lost its object shows up as a low
// object count. An object of the wrong kind counts as dead, just like one without references.
void look(Seen& seen, uint64_t address, gpu::Kind kind) {
  if (!address) return;
  const auto* o = reinterpret_cast<const Obj*>(address);
  ++seen.objects;
  if (o->kind != static_cast<int32_t>(kind) || o->refcount.load() < 1) ++seen.dead;
}

class NvnFrame : public nvngpu::BackEndTest {};

TEST_F(NvnFrame, ARecordedFrameReachesTheRenderThreadWithItsObjectsAlive) {
  bring_up();
  Game g;
  // aligned_alloc wants a size that is a multiple of the alignment: 1 MiB is 16 times 65536.
  std::unique_ptr<uint8_t, decltype(&std::free)> memory{static_cast<uint8_t*>(std::aligned_alloc(65536, kPoolSize)),
                                                         &std::free};
  std::memset(memory.get(), 0, kPoolSize);
  Block<64> device, queue, pool, program, sync;
  Block<128> builder;
  Block<256> texture, cmd;
  ASSERT_EQ(g("nvnDeviceInitialize", {device.p(), nullptr}), 1u);
  ASSERT_EQ(g("nvnQueueInitialize", {queue.p(), nullptr}), 1u);
  ASSERT_TRUE(g.pool(pool.p(), reinterpret_cast<uint64_t>(memory.get()), kPoolSize));
  test_calls::fill(g, builder.p(), test_calls::Shape{}, pool.p(), 0);
  ASSERT_EQ(g("nvnTextureInitialize", {texture.p(), builder.p()}), 1u);
  ASSERT_EQ(g("nvnSyncInitialize", {sync.p(), device.p()}), 1u);
  ASSERT_EQ(g("nvnProgramInitialize", {program.p(), device.p()}), 1u);
  ASSERT_EQ(g("nvnProgramSetShaders", {program.p(), 0, nullptr}), 1u);

  ASSERT_EQ(g("nvnCommandBufferInitialize", {cmd.p(), device.p()}), 1u);
  g("nvnCommandBufferBeginRecording", {cmd.p()});
  const uint8_t blend[8] = {}, colour[4] = {}, depth_stencil[8] = {};
  const void* targets[1] = {texture.p()};
  // Half way into the 1 MiB pool, well clear of the 16x16 texture placed at offset 0.
  const uint64_t address = reinterpret_cast<uint64_t>(memory.get()) + 0x80000;
  const uint8_t uniforms[64] = {1, 2, 3};
  g("nvnCommandBufferBindProgram", {cmd.p(), program.p(), 0x1f});
  g("nvnCommandBufferBindBlendState", {cmd.p(), blend});
  g("nvnCommandBufferBindColorState", {cmd.p(), colour});
  g("nvnCommandBufferBindDepthStencilState", {cmd.p(), depth_stencil});
  g("nvnCommandBufferSetRenderTargets", {cmd.p(), 1, targets, nullptr, nullptr, nullptr});
  g("nvnCommandBufferBindVertexBuffer", {cmd.p(), 0, address, int64_t{256}});
  g("nvnCommandBufferBindUniformBuffer", {cmd.p(), 1, 0, address + 256, int64_t{256}});
  g("nvnCommandBufferBindTexture", {cmd.p(), 1, 0, uint64_t{0x100001}});
  g("nvnCommandBufferDrawArrays", {cmd.p(), 4, 0, 3});
  g("nvnCommandBufferUpdateUniformBuffer", {cmd.p(), address + 256, int64_t{256}, int64_t{0}, int64_t{64}, uniforms});
  g("nvnCommandBufferFenceSync", {cmd.p(), sync.p(), 0x9117, 0});
  const uint64_t handle = g("nvnCommandBufferEndRecording", {cmd.p()});
  ASSERT_NE(handle, 0u);

  // The game lets go of what the list names before the GPU has run it.
  g("nvnTextureFinalize", {texture.p()});
  g("nvnSyncFinalize", {sync.p()});
  g("nvnProgramFinalize", {program.p()});

  Seen seen;
  replay::detail::set_replay_recorder([&](gpu::Frame&, const std::vector<Ref<CmdList>>& lists) {
    std::lock_guard hold(seen.mutex);
    for (const Ref<CmdList>& list : lists) {
      const uint8_t* p = list->records.data();
      size_t at = 0;
      // A record is a header of eight bytes, with the op in bytes 0 to 1 and the length in bytes 4
      // to 7, followed by its payload. The loop needs a whole header left before it reads one.
      while (at + 8 <= list->records.size()) {
        uint16_t op;
        uint32_t length;
        std::memcpy(&op, p + at, 2);
        std::memcpy(&length, p + at + 4, 4);
        // The length includes the header, so a value below 8 is malformed, and 0 would keep the
        // walk on the same record for ever. Stopping here leaves the op list short, which the
        // comparison below reports.
        if (length < 8 || at + length > list->records.size()) break;
        seen.ops.push_back(op);
        const uint8_t* a = p + at + 8;
        if (op == static_cast<uint16_t>(gpu::Op::BindProgram)) look(seen, object_at(a, 0), gpu::Kind::program);
        // The texture's address starts eight bytes into this payload, while the program and the
        // sync lead theirs.
        if (op == static_cast<uint16_t>(gpu::Op::SetRenderTargets)) look(seen, object_at(a, 8), gpu::Kind::texture);
        if (op == static_cast<uint16_t>(gpu::Op::FenceSync)) look(seen, object_at(a, 0), gpu::Kind::sync);
        at += length;
      }
    }
    seen.caller = std::this_thread::get_id();
  });
  const uint64_t handles[1] = {handle};
  g("nvnQueueSubmitCommands", {queue.p(), 1, handles});
  g("nvnQueueFinish", {queue.p()});
  // The lambda refers to the local Seen, so it is removed before that goes out of scope.
  replay::detail::set_replay_recorder(nullptr);

  std::lock_guard hold(seen.mutex);
  // One op for each of the eleven recorded calls, in call order. The vertex and the uniform buffer
  // bind share op 2, hence the pair.
  const std::vector<uint16_t> expect = {1, 7, 8, 10, 32, 2, 2, 3, 35, 48, 55};
  EXPECT_EQ(seen.ops, expect);
  // The program, the render target's texture and the sync.
  EXPECT_EQ(seen.objects, 3);
  EXPECT_EQ(seen.dead, 0);
  EXPECT_NE(seen.caller, std::this_thread::get_id()) << "the lists are walked on the render thread";

  g("nvnCommandBufferFinalize", {cmd.p()});
  g("nvnQueueFinalize", {queue.p()});
  g("nvnMemoryPoolFinalize", {pool.p()});
  g("nvnDeviceFinalize", {device.p()});
}

}  // namespace
}  // namespace zolt::nvn::front
