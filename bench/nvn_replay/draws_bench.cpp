// The draw path: a replayed draw whose state did not change next to a raw
// vkCmdDraw into the same lavapipe command buffer (target: within 1.5x; both
// time the recording alone, by the render thread's CPU clock; apart and in
// turn in one run, whose ratio holds however the machine drifts), the
// same draw with a texture changing per draw and a program changing every
// 10 draws (reported), and the quad conversion of 10^6 indices next to a
// memcpy of its output (target: at least 0.25x its bandwidth).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/lavapipe_device.h"
#include "common/replay_kit.h"
#include "core/log.h"
#include "nvn/backend.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/texture.h"
#include "nvn/gpu/texture_builder.h"
#include "nvn/gpu/enum_maps.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/trace.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/texture/texture_layout.h"
#include "nvn/texture/texture_registry.h"

namespace {

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

shader_cache::ShaderInfo load(const std::string& name, const std::string& key) {
  return brv_bench::load_shader(BRV_REPLAY_BENCH_SPV, name, key);
}

// A 64x64 RGBA8 target without guest memory, filed as the front-end files one.
gpu::Ref<gpu::Texture> target() { return gpu::Ref<gpu::Texture>::adopt(brv_bench::rgba8_texture(64, 64, 90001)); }

struct Scene {
  shader_cache::ShaderInfo vs = load("draw.vert", "00000000000000e1");
  shader_cache::ShaderInfo vs2 = load("draw_int.vert", "00000000000000e2");
  shader_cache::ShaderInfo fs = load("draw.frag", "00000000000000e3");
  gpu::Ref<gpu::Texture> colour = target();
  bool up = brv_bench::bring_up_without_files();

  void bind(gpu::Frame& f) {
    brv_bench::begin_one_target_submission(f, colour.get());
    replay::render_context().guest.stage_shaders[0] = &vs;
    replay::render_context().guest.stage_shaders[1] = &fs;
  }
  void end(gpu::Frame& f) { brv_bench::end_one_target_submission(f); }
};

Scene& scene() {
  static Scene* s = [] {
    auto* made = new Scene;
    if (made->up) std::atexit([] { gpu::tear_down(); });
    return made;
  }();
  return *s;
}

// Untimed frames with a draw, so that a pipeline another benchmark's
// shutdown or program dropped is built before any timing starts: until a
// draw is no longer skipped for a pipeline building behind it (10 s at
// most), else the first timed submission times that build's skipped draws.
void warm_up(Scene& s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const uint64_t skipped = zolt::nvn::pipeline::draws_skipped_async();
    gpu::run_frame_sync([&](gpu::Frame& f) {
      s.bind(f);
      replay::do_draw_arrays(4, 0, 3, 0, 1);
      s.end(f);
    });
    if (zolt::nvn::pipeline::draws_skipped_async() == skipped || std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs the loop on the render thread, where the replay records, in chunks
// that keep one command buffer from growing without bound.
template <class Body>
void on_render(benchmark::State& state, Body body) {
  Scene& s = scene();
  if (!s.up) {
    state.SkipWithError("no back end");
    return;
  }
  warm_up(s);
  bool more = true;
  while (more) {
    gpu::run_frame_sync([&](gpu::Frame& f) {
      s.bind(f);
      for (int i = 0; i < 65536; ++i) {
        if (!state.KeepRunning()) {
          more = false;
          break;
        }
        body(f, i);
      }
      s.end(f);
    });
  }
}

void BM_ReplayedDrawProgramEvery10Draws(benchmark::State& state) {
  replay::RenderContext& rc = replay::render_context();
  Scene& s = scene();
  on_render(state, [&s, &rc](gpu::Frame&, int i) {
    if (i % 10 == 0) {
      rc.guest.stage_shaders[0] = (i / 10) % 2 ? &s.vs2 : &s.vs;
      rc.replay.draw_dirty |= 1;
    }
    // A texture binding changing per draw dirties the sets.
    rc.replay.draw_dirty |= 2;
    replay::do_draw_arrays(4, 0, 3, 0, 1);
  });
}
BENCHMARK(BM_ReplayedDrawProgramEvery10Draws);

// Draws timed by the render thread's own CPU clock over their recording
// alone (an iteration is one submission of 8192 draws; "per_draw" in
// seconds): the submission, its wait and the first draw, which makes the
// pass, pipeline and sets, stay outside, and other work on a loaded
// machine does not blur a small difference.
constexpr int kTimedDraws = 8192;

// One submission of kTimedDraws draws made by `body`; the recording's CPU
// seconds.
template <class Body>
double submission_cpu(Scene& s, Body body) {
  double spent = 0;
  gpu::run_frame_sync([&](gpu::Frame& f) {
    s.bind(f);
    replay::do_draw_arrays(4, 0, 3, 0, 1);
    const double start = brv_bench::thread_cpu_seconds();
    for (int i = 0; i < kTimedDraws; ++i) body(f);
    spent = brv_bench::thread_cpu_seconds() - start;
    s.end(f);
  });
  return spent;
}

// Once a process, untimed submissions of the timed size first: for two
// seconds and then until two running cost under 0.5 us a draw (5 s at
// most). A process's first second or so of submissions on lavapipe costs
// 1-2 us for every draw, raw or replayed, now and then, and a first
// repetition would time those rather than the recording. False without a
// back end.
template <class Body>
bool settled_draws(benchmark::State& state, Body body) {
  Scene& s = scene();
  if (!s.up) {
    state.SkipWithError("no back end");
    return false;
  }
  warm_up(s);
  static bool settled = false;
  if (!settled) {
    settled = true;
    const auto start = std::chrono::steady_clock::now();
    for (int fast = 0;;) {
      fast = submission_cpu(s, body) < 0.5e-6 * kTimedDraws ? fast + 1 : 0;
      const auto spent = std::chrono::steady_clock::now() - start;
      if ((fast >= 2 && spent >= std::chrono::seconds(2)) || spent >= std::chrono::seconds(5)) break;
    }
  }
  return true;
}

template <class Body>
void draws_cpu(benchmark::State& state, Body body) {
  if (!settled_draws(state, body)) return;
  while (state.KeepRunning()) state.SetIterationTime(submission_cpu(scene(), body));
  state.counters["per_draw"] =
      benchmark::Counter(kTimedDraws, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void unchanged_draws_cpu(benchmark::State& state) {
  draws_cpu(state, [](gpu::Frame&) { replay::do_draw_arrays(4, 0, 3, 0, 1); });
}

void BM_ReplayedUnchangedDraw(benchmark::State& state) { unchanged_draws_cpu(state); }
BENCHMARK(BM_ReplayedUnchangedDraw)->UseManualTime()->Iterations(40);

void BM_RawDrawIntoTheSameCommandBuffer(benchmark::State& state) {
  draws_cpu(state, [](gpu::Frame& f) { vkCmdDraw(f.cmd, 3, 1, 0, 0); });
}
BENCHMARK(BM_RawDrawIntoTheSameCommandBuffer)->UseManualTime()->Iterations(40);

// A submission of replayed unchanged draws and one of raw draws in turn,
// so that both meet the machine alike however its speed drifts: the time
// is the replayed submission's, the counters each side's CPU time a draw
// and their ratio.
void BM_ReplayedUnchangedDrawBesideRaw(benchmark::State& state) {
  const auto replayed = [](gpu::Frame&) { replay::do_draw_arrays(4, 0, 3, 0, 1); };
  const auto raw = [](gpu::Frame& f) { vkCmdDraw(f.cmd, 3, 1, 0, 0); };
  if (!settled_draws(state, replayed)) return;
  double replayed_cpu = 0, raw_cpu = 0;
  for (auto _ : state) {
    const double r = submission_cpu(scene(), replayed);
    raw_cpu += submission_cpu(scene(), raw);
    replayed_cpu += r;
    state.SetIterationTime(r);
  }
  brv_bench::side_by_side<benchmark::State, benchmark::Counter>(
      state, "replayed_per_draw", replayed_cpu, "raw_per_draw", raw_cpu,
      static_cast<double>(kTimedDraws) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ReplayedUnchangedDrawBesideRaw)->UseManualTime()->Iterations(60);

// The upscaler hooks watch every draw while temporal upscaling is wanted;
// a stream without a G-buffer or tone-map draw must not pay for them.
void BM_UnchangedDrawUpscalingOff(benchmark::State& state) {
  replay::detail::set_temporal_for_test(false, nullptr);
  unchanged_draws_cpu(state);
}
BENCHMARK(BM_UnchangedDrawUpscalingOff)->UseManualTime()->Iterations(40)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_UnchangedDrawTemporalWanted(benchmark::State& state) {
  replay::detail::set_temporal_for_test(true, nullptr);
  unchanged_draws_cpu(state);
  replay::detail::set_temporal_for_test(false, nullptr);
}
BENCHMARK(BM_UnchangedDrawTemporalWanted)->UseManualTime()->Iterations(40)->Repetitions(5)->ReportAggregatesOnly(true);

// The same stream in a traced present: every draw's trace lines (to a log
// file) and the snapshot check the interpreter makes after it.
void BM_ReplayedUnchangedDrawTraced(benchmark::State& state) {
  replay::RenderContext& rc = replay::render_context();
  zolt::LogOptions o;
  o.path = "/tmp/brv_replay_trace_bench.log";
  o.echo_stderr = 0;
  o.keep_previous = 0;
  zolt::log_init(o);
  on_render(state, [&rc](gpu::Frame&, int i) {
    if (i == 0) rc.replay.tracing = true;
    replay::do_draw_arrays(4, 0, 3, 0, 1);
    replay::trace_snap_after_draw();
  });
  rc.replay.tracing = false;
  rc.replay.trace_targets.clear();
}
BENCHMARK(BM_ReplayedUnchangedDrawTraced);

constexpr size_t kIndices = 1000000;

void BM_QuadConversionOf1MIndices(benchmark::State& state) {
  std::vector<uint32_t> in(kIndices);
  std::iota(in.begin(), in.end(), 0u);
  size_t out_bytes = 0;
  for (auto _ : state) {
    const std::vector<uint32_t> out = replay::convert_prim_indices(zolt::nvn::gpu::kPrimQuads, in);
    out_bytes = out.size() * 4;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_bytes));
}
BENCHMARK(BM_QuadConversionOf1MIndices)->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheQuadOutput(benchmark::State& state) {
  const size_t bytes = kIndices / 4 * 6 * 4;
  std::vector<uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyOfTheQuadOutput)->Unit(benchmark::kMillisecond);

}  // namespace
