// The replay's clears and counter reports on lavapipe: a full-mask
// ClearColor in an open pass next to a raw vkCmdClearAttachments into the
// same command buffer (target: within 3x), and a CPU-counted ReportCounter
// next to a raw 16-byte vkCmdUpdateBuffer between two barriers (target:
// within 2x).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "common/lavapipe_device.h"
#include "common/replay_kit.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pools.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

gpu::Ref<gpu::Texture> target() { return gpu::Ref<gpu::Texture>::adopt(brv_bench::rgba8_texture(64, 64, 91001)); }

// Members initialise in order: the texture, then up from the back end's start, then the
// constructor body. If the buffer cannot be made, up goes back to false and the pool stays null.
struct Scene {
  gpu::Ref<gpu::Texture> colour = target();
  bool up = brv_bench::bring_up_without_files();
  // A pool whose memory is a host-visible buffer the reports land in.
  zolt::gfx::Buffer buffer;
  gpu::Ref<gpu::MemoryPool> pool;

  Scene() {
    zolt::gfx::Device& d = brv_bench::lavapipe_device();
    // vkCmdUpdateBuffer needs the transfer destination usage.
    if (d.create_buffer(65536, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                        zolt::gfx::MemoryUse::HostShadow, &buffer, "bench pool") != VK_SUCCESS) {
      up = false;
      return;
    }
    pool = gpu::make_ref<gpu::MemoryPool>();
    // The pool's address is the buffer's mapped pointer, so byte n of the pool is byte n of the
    // buffer. set_pool_buffer below ties the pool to the VkBuffer itself.
    pool->storage = pool->gpu_address = reinterpret_cast<uint64_t>(buffer.mapped);
    pool->size = 65536;
    gpu::pool_register(pool.get());
    gpu::detail::set_pool_buffer(pool.get(), buffer.buffer);
  }
  // The raw benchmark writes at the same offset of 256, so both reports land on the same 16 bytes.
  uint64_t address() const { return pool->gpu_address + 256; }
  void bind(gpu::Frame& f) {
    replay::RenderContext& rc = replay::render_context();
    replay::replay_begin_submit(f);
    rc.guest.color_count = 1;
    // Takes a further reference, which end drops; colour keeps its own from one frame to the next.
    rc.guest.color_textures[0] = gpu::Ref<gpu::Texture>::share(colour.get());
  }
  void end(gpu::Frame& f) {
    // The submit is closed while the target is still bound, and only then is the reference
    // released.
    replay::replay_end_submit(f);
    replay::render_context().guest.color_textures[0].reset();
  }
};

Scene& scene() {
  static Scene* s = [] {
    auto* made = new Scene;
    // Teardown is registered only if the back end came up. The Scene is never deleted, so its
    // texture and pool still exist when the exit handler runs.
    if (made->up) std::atexit([] { gpu::tear_down(); });
    return made;
  }();
  return *s;
}

// Runs the benchmark loop inside frame callbacks, at most 16,384 iterations to a frame, which
// bounds each command buffer. 40,000 iterations take frames of 16,384, 16,384 and 7,232. After an
// exact multiple one more frame opens, in which KeepRunning answers false at once. The clock keeps
// running across frames, so their begin and end costs are spread over the iterations.
template <class Body>
void on_render(benchmark::State& state, Body body) {
  Scene& s = scene();
  if (!s.up) {
    state.SkipWithError("no back end");
    return;
  }
  bool more = true;
  while (more) {
    gpu::run_frame_sync([&](gpu::Frame& f) {
      s.bind(f);
      for (int i = 0; i < 16384; ++i) {
        if (!state.KeepRunning()) {
          more = false;
          // Leaves only the inner loop, so end still runs and pairs with bind.
          break;
        }
        body(f, i);
      }
      s.end(f);
    });
  }
}

// Passed on as raw bytes, so the order of the fields matters: four 32-bit words, then the colour
// from byte 16.
struct ClearRecord {
  uint32_t index = 0, kind = 0, mask = 0xf, zero = 0;
  float value[4] = {0.25f, 0.5f, 0.75f, 1.0f};
};

void BM_ClearColorFullMaskInAnOpenPass(benchmark::State& state) {
  const ClearRecord r;
  on_render(state, [&](gpu::Frame&, int) { replay::do_clear_color(reinterpret_cast<const uint8_t*>(&r), 40); });
}
BENCHMARK(BM_ClearColorFullMaskInAnOpenPass);

void BM_RawClearAttachmentsIntoTheSameCommandBuffer(benchmark::State& state) {
  const ClearRecord r;
  VkClearAttachment a{VK_IMAGE_ASPECT_COLOR_BIT, 0, {}};
  std::memcpy(&a.clearValue.color, r.value, sizeof r.value);
  // Covers the whole 64 by 64 target and its single layer, the same area and colour as the
  // replay's clear.
  const VkClearRect rect{{{0, 0}, {64, 64}}, 0, 1};
  on_render(state, [&](gpu::Frame& f, int i) {
    // vkCmdClearAttachments is valid only inside a pass. The index restarts at 0 in each frame, so
    // every frame opens its own, at the cost of one replay clear in up to 16,384 iterations.
    if (i == 0) replay::do_clear_color(reinterpret_cast<const uint8_t*>(&r), 40);  // opens the pass
    vkCmdClearAttachments(f.cmd, 1, &a, 1, &rect);
  });
}
BENCHMARK(BM_RawClearAttachmentsIntoTheSameCommandBuffer);

void BM_ReportCounterCountedOnTheCpu(benchmark::State& state) {
  // Read as raw bytes: two 32-bit words, then the 64-bit address at byte 8.
  struct {
    uint32_t counter = 13, zero = 0;
    uint64_t address = 0;
  } r;
  r.address = scene().address();
  on_render(state, [&](gpu::Frame&, int) { replay::do_report_counter(reinterpret_cast<const uint8_t*>(&r)); });
}
BENCHMARK(BM_ReportCounterCountedOnTheCpu);

void BM_RawUpdateBufferBetweenTwoBarriers(benchmark::State& state) {
  const uint64_t record[2] = {6, 1};
  on_render(state, [&](gpu::Frame& f, int) {
    // Every iteration writes the same 16 bytes, so the barriers on either side keep the writes in
    // order.
    gpu::memory_barrier(f.cmd);
    // The data is copied into the command buffer while recording, so a local array is enough. The
    // offset and size must be multiples of 4, and the call must lie outside a pass; this benchmark
    // opens none.
    vkCmdUpdateBuffer(f.cmd, scene().buffer.buffer, 256, 16, record);
    gpu::memory_barrier(f.cmd);
  });
}
BENCHMARK(BM_RawUpdateBufferBetweenTwoBarriers);

}  // namespace

