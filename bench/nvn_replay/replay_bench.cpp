// The replay's hot paths: run_list over 10^6 mixed state records next to a
// memcpy of the same bytes (target: within 10x), and set_dynamic_state for
// a draw whose state did not change, with coalescing, next to recording
// one vkCmdSetViewportWithCount into the same command buffer (target:
// within 1x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/lavapipe_device.h"
#include "guest/cmd_list_builder.h"
#include "nvn/replay/replay_state.h"

namespace {

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
using zolt::nvn::gpu::CmdList;
using zolt::test::CmdListBuilder;

// Not a multiple of 6: mixed_list makes 166,666 rounds of six calls, 999,996 records, and the item
// count below uses the same rounding.
constexpr int kRecords = 1000000;

// Built on first use and kept for the life of the process. Both benchmarks read this one list,
// which is what makes the memcpy a comparison over the same bytes.
const CmdList& mixed_list() {
  static CmdList* list = [] {
    CmdListBuilder b;
    for (int i = 0; i < kRecords / 6; ++i) {
      // The width cycles through 1 to 4, and the stencil value, viewport index and buffer slot
      // change from round to round too, while the blend colour and depth-stencil word repeat; the
      // walk meets both changed and unchanged state.
      b.line_width(1.0f + static_cast<float>(i & 3));
      b.stencil(0, 3, static_cast<uint32_t>(i));
      b.viewports(static_cast<uint32_t>(i & 7), {{0, 0, 64, 64}});
      b.bind_buffers(1, static_cast<uint32_t>(i % 6), static_cast<uint32_t>(i & 15), {{0x10000, 256}});
      b.blend_color(0.5f, 0.5f, 0.5f, 1);
      b.bind_depth_stencil(0x0000001111118822ull);
    }
    auto* l = new CmdList();
    std::memcpy(l->records.grow(b.bytes().size()), b.bytes().data(), b.bytes().size());
    return l;
  }();
  return *list;
}

void BM_RunListMixedStateRecords(benchmark::State& state) {
  replay::RenderContext& rc = replay::render_context();
  const CmdList& list = mixed_list();
  gpu::Frame frame;
  // The context outlives this function but the frame is a local, so the pointer is cleared again
  // after the loop.
  rc.replay.cur_frame = &frame;
  for (auto _ : state) {
    replay::run_list(replay::render_context(), list, 0);
    // Makes the compiler treat memory as read here, so the stores of the walk cannot be dropped.
    benchmark::ClobberMemory();
  }
  rc.replay.cur_frame = nullptr;
  state.SetItemsProcessed(state.iterations() * (kRecords / 6) * 6);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.records.size()));
}
BENCHMARK(BM_RunListMixedStateRecords)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheSameBytes(benchmark::State& state) {
  const CmdList& list = mixed_list();
  // Allocated and zero-filled before the loop, so neither the allocation nor the first touch of
  // its pages is timed.
  std::vector<uint8_t> to(list.records.size());
  for (auto _ : state) {
    std::memcpy(to.data(), list.records.data(), list.records.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * list.records.size()));
}
BENCHMARK(BM_MemcpyOfTheSameBytes)->Unit(benchmark::kMillisecond);

// A command buffer in the recording state, begun afresh every 2^16 commands.
class Recording {
 public:
  Recording() : dev_(brv_bench::lavapipe_device()) {
    VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Vulkan allows vkResetCommandBuffer on a single buffer only when its pool has this flag;
    // restart depends on it.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = dev_.queue_family;
    vkCreateCommandPool(dev_.device, &pool, nullptr, &pool_);
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool_;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(dev_.device, &alloc, &cmd_);
    begin();
  }
  ~Recording() {
    vkEndCommandBuffer(cmd_);
    // Destroying the pool also frees the command buffer allocated from it.
    vkDestroyCommandPool(dev_.device, pool_, nullptr);
  }
  VkCommandBuffer cmd() const { return cmd_; }
  // Counts one command; true when the buffer must be begun afresh.
  bool full() { return ++recorded_ % 65536 == 0; }
  // Resetting keeps the same handle, so a copy taken from cmd() earlier stays usable.
  void restart() {
    vkEndCommandBuffer(cmd_);
    vkResetCommandBuffer(cmd_, 0);
    begin();
  }

 private:
  void begin() {
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    vkBeginCommandBuffer(cmd_, &info);
  }
  // Held by reference: the device must outlive the recording, whose destructor still uses it.
  zolt::gfx::Device& dev_;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  uint64_t recorded_ = 0;
};

void BM_SetDynamicStateUnchangedDraw(benchmark::State& state) {
  replay::RenderContext& rc = replay::render_context();
  Recording rec;
  gpu::Frame frame;
  frame.cmd = rec.cmd();
  rc.replay.cur_frame = &frame;
  // Both flags are set because this benchmark measures the coalesced path.
  rc.replay.bind_coalesce_read = true;
  rc.replay.bind_coalesce = true;
  // The pass extent and the viewport's width and height, elements 2 and 3, agree at 64 by 64.
  rc.replay.pass.extent[0] = rc.replay.pass.extent[1] = 64;
  rc.guest.viewport_count = 1;
  rc.guest.viewports[0][2] = rc.guest.viewports[0][3] = 64;
  // Invalidating and then making one untimed call puts the state in place in this new command
  // buffer. The timed calls pass identical arguments, so they measure a draw that changes nothing.
  replay::dyn_invalidate();
  replay::set_dynamic_state(0x1ff, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, true, 1);
  for (auto _ : state) replay::set_dynamic_state(0x1ff, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, true, 1);
  rc.replay.cur_frame = nullptr;
}
BENCHMARK(BM_SetDynamicStateUnchangedDraw);

void BM_RecordOneSetViewportWithCount(benchmark::State& state) {
  Recording rec;
  const VkViewport v{0, 0, 64, 64, 0, 1};
  for (auto _ : state) {
    vkCmdSetViewportWithCount(rec.cmd(), 1, &v);
    if (rec.full()) {
      // Ending, resetting and beginning the buffer stay off the clock; the restart keeps a long
      // run from growing one buffer without limit.
      state.PauseTiming();
      rec.restart();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_RecordOneSetViewportWithCount);

}  // namespace
