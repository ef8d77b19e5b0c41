// A recorded frame of 1,000 draws, half of them binding the range a compute
// dispatch of the submission before wrote and whose result is held for a
// lazy copy back, next to the same frame with no result pending (target:
// within 1.3x). An iteration is one frame's interpreter walk, timed by the
// render thread's own CPU clock.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "common/lavapipe_device.h"
#include "common/replay_kit.h"
#include "core/config.h"
#include "guest/cmd_list_builder.h"
#include "kernel/mem.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/gpu/memory_pool.h"
#include "nvn/gpu/pool_registry.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/pool_out.h"
#include "nvn/gpu/pools.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/shadows.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;
namespace mem = zolt::mem;
using zolt::test::CmdListBuilder;
using zolt::test::Payload;
using zolt::test::TargetBytes;

constexpr uint64_t kHeap = mem::kHeapBase;
constexpr uint64_t kPoolBytes = 1ull << 20;
constexpr int kDraws = 1000;
constexpr uint32_t kStride = 12;
// 500 draws of 6 vertices at 12 bytes each make 36,000 bytes for each half.
constexpr uint64_t kHalf = (kDraws / 2) * 6 * kStride;
// Both halves lie inside the 1 MiB pool without touching: painted takes offsets 65,536 to 101,536
// and plain 196,608 to 232,608. A held result on the painted range therefore never covers bytes
// that a plain draw binds.
constexpr uint64_t kPainted = kHeap + 64 * 1024, kPlain = kPainted + 128 * 1024;

shader_cache::ShaderInfo load(const std::string& name, const std::string& key) {
  return brv_bench::load_shader(BRV_REPLAY_BENCH_SPV, name, key);
}

// Everything the frames share, built once. The shaders load as member initialisers, before the
// constructor body runs; the body returns early when the heap or the back end fails, which leaves
// up false and the pool and list null, so callers must test up before they call dispatch or frame.
struct World {
  shader_cache::ShaderInfo vs = load("draw.vert", "00000000000000e5");
  shader_cache::ShaderInfo fs = load("draw.frag", "00000000000000e6");
  shader_cache::ShaderInfo cs = load("colour.comp", "00000000000000e7");
  gpu::Ref<gpu::Texture> target;
  gpu::Ref<gpu::CmdList> list;
  gpu::MemoryPool* pool = nullptr;
  bool up = false;

  World() {
    brv_bench::use_mirrored_pools();
    if (!mem::heap_create(16 * kPoolBytes) || !mem::heap_commit(0, 16 * kPoolBytes)) return;
    if (!gpu::installed() && !brv_bench::bring_up_without_files()) return;
    // Each group handles 16 elements; dispatch divides by the same 16, so the two must change
    // together.
    cs.local_size = {16, 1, 1};
    // The index is taken from the binding number, so binding 0 reads slot 0, the one dispatch
    // fills in storage_buffers[5].
    for (auto& b : cs.reflection.bindings) {
      b.used = true;
      b.meaning = shader_cache::BindingMeaning::storage_buffer;
      b.meaning_index = static_cast<int32_t>(b.binding);
    }
    pool = new gpu::MemoryPool;
    // The CPU and GPU addresses are the same number, which lets write_vertices cast the addresses
    // the list binds straight to pointers.
    pool->storage = pool->gpu_address = kHeap;
    pool->size = kPoolBytes;
    gpu::pool_register(pool);
    // The target has to exist before make_list, which puts its raw pointer into the records;
    // target keeps the reference that holds it alive.
    make_target();
    write_vertices();
    make_list();
    // Set last, so that true means every step above has finished.
    up = true;
  }

  void make_target() { target = gpu::Ref<gpu::Texture>::adopt(brv_bench::rgba8_texture(64, 64, 90101)); }

  // Draw i paints its 2x2 cell from vertex 6 * (i / 2) of its half.
  void write_vertices() {
    for (int i = 0; i < kDraws; ++i) {
      // Cells run 32 to a row, each 1/16 of clip space wide, which is 2 of the target's 64 pixels.
      // Draw 33 is column 1 of row 1 and starts at (-0.9375, -0.9375); draw 999 falls in row 31,
      // so all the cells fit.
      const float x0 = -1.0f + (i % 32) / 16.0f, y0 = -1.0f + (i / 32) / 16.0f, x1 = x0 + 1 / 16.0f,
                  y1 = y0 + 1 / 16.0f;
      const float corners[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
      // Even draws go to the painted half and odd ones to the plain half. Draw 7 is the fourth of
      // its half: it starts at vertex 18, byte 216.
      auto* base = reinterpret_cast<uint8_t*>((i % 2 ? kPlain : kPainted) + (i / 2) * 6 * kStride);
      for (int v = 0; v < 6; ++v) {
        // A vertex is 8 bytes of position followed by 4 of colour, which together fill kStride.
        std::memcpy(base + v * kStride, corners[v], 8);
        const uint32_t colour = 0xff0000ffu;
        std::memcpy(base + v * kStride + 8, &colour, 4);
      }
    }
  }

  void make_list() {
    CmdListBuilder b;
    b.render_targets(1, {TargetBytes{target.get()}}).clear_color(0, {0, 0, 0, 0});
    for (int i = 0; i < kDraws; ++i) {
      // The buffer is bound again before each draw, so the walk switches between the two ranges
      // 1,000 times and meets the pending range on every even draw.
      b.bind_buffers(0, 0, 0, {{i % 2 ? kPlain : kPainted, kHalf}});
      // The first vertex at offset 4 must follow the layout of write_vertices, and the 6 at offset
      // 8 is the vertex count of one cell.
      b.record(CmdListBuilder::kDrawArrays, Payload(24).u32(0, 4).i32(4, 6 * (i / 2)).i32(8, 6).i32(16, 1));
    }
    list = gpu::make_ref<gpu::CmdList>();
    // The builder dies with this function, so its bytes are copied into storage the list owns.
    std::memcpy(list->records.grow(b.bytes().size()), b.bytes().data(), b.bytes().size());
  }

  // Sets what the list does not record: the two shaders and the vertex attributes. It has to run
  // before run_list, and the pointers stay valid because the World is never deleted.
  void program() {
    replay::RenderContext& rc = replay::render_context();
    rc.guest.stage_shaders[0] = &vs;
    rc.guest.stage_shaders[1] = &fs;
    brv_bench::two_attribute_state(rc.guest, kStride, 64);
  }

  // The submission before the frame: its dispatch's result is held.
  void dispatch() {
    replay::RenderContext& rc = replay::render_context();
    gpu::run_frame_sync([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      rc.guest.stage_shaders[5] = &cs;
      // Exactly the range the even draws bind, so each of them meets this dispatch's result.
      rc.guest.storage_buffers[5][0] = {kPainted, kHalf};
      // Rounds up to whole groups: 3,000 vertices need 188, since 187 would cover only 2,992.
      replay::do_dispatch(static_cast<uint32_t>((kHalf / kStride + 15) / 16), 1, 1, 0);
      replay::replay_end_submit(f);
    });
  }

  // One frame; answers the render thread's CPU seconds in the walk.
  double frame() {
    double spent = 0;
    gpu::run_frame_sync([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      program();
      timespec a{}, b{};
      // This clock counts the calling thread alone, so both readings are taken inside the
      // callback, close around run_list; submit work and program stay out of the figure.
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
      replay::run_list(replay::render_context(), *list, 0);
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
      // The nanosecond part may be negative and still sums correctly: from 1.9 s to 2.1 s gives 1
      // - 0.8 = 0.2.
      spent = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
      replay::replay_end_submit(f);
    });
    return spent;
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

void frame_of_draws(benchmark::State& state, bool pending) {
  World& w = world();
  if (!w.up) {
    state.SkipWithError("no back end or guest heap");
    return;
  }
  // Builds the pipeline; every draw of a measured frame must be recorded.
  w.frame();
  uint64_t passes = 0, drawn = 0;
  while (state.KeepRunning()) {
    state.PauseTiming();
    if (pending) {
      w.dispatch();
    } else {
      // Drops results left by an earlier run, so that the plain case starts with none.
      gpu::out_reset();
    }
    // Read before the frame, so it tells what the walk will meet and not what it leaves behind.
    const bool held = gpu::out_any();
    const uint64_t p0 = gpu::counters()->passes.load(), d0 = gpu::counters()->draws.load();
    state.ResumeTiming();
    // Under UseManualTime this value is the reported time, so the dispatch and the counter reads
    // do not enter it.
    state.SetIterationTime(w.frame());
    passes += gpu::counters()->passes.load() - p0;
    drawn += gpu::counters()->draws.load() - d0;
    if (held != pending) {
      state.SkipWithError(pending ? "no result was held" : "a result was pending");
      return;
    }
  }
  // Both readings of the counter lie inside the loop, so the warm-up frame is not counted: 30
  // iterations must give exactly 30,000 draws.
  if (drawn != uint64_t{kDraws} * state.iterations()) state.SkipWithError("some draws were skipped");
  state.counters["passes_per_frame"] = benchmark::Counter(static_cast<double>(passes) / state.iterations());
}

void BM_FrameOf1000DrawsAfterAHeldComputeResult(benchmark::State& state) { frame_of_draws(state, true); }
// The count is fixed, so each of the 5 repetitions measures 30 frames and only their aggregates
// are printed.
BENCHMARK(BM_FrameOf1000DrawsAfterAHeldComputeResult)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FrameOf1000DrawsNoResultPending(benchmark::State& state) { frame_of_draws(state, false); }
BENCHMARK(BM_FrameOf1000DrawsNoResultPending)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
