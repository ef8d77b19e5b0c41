// A frame that meets 20 programs never drawn before, in play: 2,000 draws
// over 40 programs in runs of 50, every other program new this frame (a
// fresh vertex and fragment shader each), the game having bound them as it
// recorded the frame, so the library's workers hear of them then. The
// frame is replayed again until every draw of it is drawn (10 s at most).
// Each draw is timed by the wall clock; its wait is what it took beyond
// the frame's typical draw. Reported: the longest single wait and the
// frames' total wait (the longest as the median over the iterations of
// each one's longest, the worst apart), beside one graphics-pipeline-library link and one
// whole pipeline build of a fresh program in the same run (medians of five),
// and the mean of the frame's own links, which the longest wait is counted
// in (bound: no draw waits for more than one link). Links vary (the
// longest of a frame's twenty is well above their mean), so the longest
// wait beyond the draw's own link is reported too: a second link, a part
// built or a lock waited for would show there. The bound is read on a quiet
// machine with this benchmark run alone: under load the workers building
// the parts are put off, and the wait beyond a draw's own link grows past
// one link (1.58 in one whole-binary run at load 1.5, about half alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/lavapipe_device.h"
#include "common/replay_kit.h"
#include "nvn/backend.h"
#include "nvn/gpu/gpu_state.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/gpu/texture.h"
#include "nvn/pipeline/gpl.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/replay/draw.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"

namespace {

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;
namespace shader_cache = zolt::nvn::shader_cache;

constexpr int kPrograms = 40, kRun = 50, kDraws = kPrograms * kRun;
// No link takes less: a shorter draw made none, and the library's counts
// are not read after it.
constexpr double kLinkAtLeast = 30e-6;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Program {
  shader_cache::ShaderInfo* vs;
  shader_cache::ShaderInfo* fs;
};

struct Meeting {
  std::deque<shader_cache::ShaderInfo> shaders;  // never moved: pipelines hold their addresses
  gpu::Ref<gpu::Texture> colour = gpu::Ref<gpu::Texture>::adopt(brv_bench::rgba8_texture(64, 64, 91001));
  std::vector<Program> known;
  int next_key = 0;
  bool up = brv_bench::bring_up_without_files();

  Program fresh() {
    char vs_key[17], fs_key[17];
    std::snprintf(vs_key, sizeof vs_key, "%016x", 0xa10000 + next_key++);
    std::snprintf(fs_key, sizeof fs_key, "%016x", 0xa10000 + next_key++);
    shader_cache::ShaderInfo& vs =
        shaders.emplace_back(brv_bench::load_shader(BRV_REPLAY_BENCH_SPV, "draw.vert", vs_key));
    shader_cache::ShaderInfo& fs =
        shaders.emplace_back(brv_bench::load_shader(BRV_REPLAY_BENCH_SPV, "draw.frag", fs_key));
    return {&vs, &fs};
  }

  // The game's first bind of a program, as it records the frame.
  static void bound(const Program& p) {
    const shader_cache::ShaderInfo* stages[6] = {p.vs, p.fs, nullptr, nullptr, nullptr, nullptr};
    pipeline::program_bound(stages);
  }

  void bind(gpu::Frame& f) { brv_bench::begin_one_target_submission(f, colour.get()); }
  void end(gpu::Frame& f) { brv_bench::end_one_target_submission(f); }

  static void use(const Program& p) {
    replay::RenderContext& rc = replay::render_context();
    rc.guest.stage_shaders[0] = p.vs;
    rc.guest.stage_shaders[1] = p.fs;
    rc.replay.draw_dirty |= 3;
  }

  // One frame over `programs` in runs; each draw's wall seconds into
  // `times`, and into `links` the seconds of the links the draw itself made
  // (the library's count read, untimed, only after a draw long enough to
  // have linked). Answers the draws drawn.
  uint64_t frame(const std::vector<Program>& programs, std::vector<double>* times, std::vector<double>* links) {
    gpu::Counters* c = gpu::counters();
    const uint64_t before = c->draws.load();
    times->clear();
    links->clear();
    gpu::run_frame_sync([&](gpu::Frame& f) {
      bind(f);
      double linked_ms = pipeline::gpl_stats().link_ms;
      for (int i = 0; i < kDraws; ++i) {
        if (i % kRun == 0) use(programs[static_cast<size_t>(i / kRun)]);
        const double start = now_seconds();
        replay::do_draw_arrays(4, 0, 3, 0, 1);
        const double spent = now_seconds() - start;
        times->push_back(spent);
        double own = 0;
        if (spent > kLinkAtLeast) {
          const double now_ms = pipeline::gpl_stats().link_ms;
          own = (now_ms - linked_ms) / 1e3;
          linked_ms = now_ms;
        }
        links->push_back(own);
      }
      end(f);
    });
    return c->draws.load() - before;
  }

  // Replays the frame until all of it is drawn, 10 s at most; false when it
  // never is.
  bool until_drawn(const std::vector<Program>& programs, std::vector<double>* times, std::vector<double>* links,
                   int* frames) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<double> one, one_links;
    for (*frames = 0; std::chrono::steady_clock::now() < end;) {
      const uint64_t drawn = frame(programs, &one, &one_links);
      ++*frames;
      times->insert(times->end(), one.begin(), one.end());
      links->insert(links->end(), one_links.begin(), one_links.end());
      if (drawn == kDraws) return true;
    }
    return false;
  }
};

Meeting& meeting() {
  static Meeting* m = [] {
    auto* made = new Meeting;
    if (made->up) std::atexit([] { gpu::tear_down(); });
    return made;
  }();
  return *m;
}

// The key and layout a program's draw asks for, from one draw of it; parts
// it lacks are queued.
bool key_of(Meeting& m, const Program& p, pipeline::GraphicsKey* key, const pipeline::ProgLayout** layout) {
  gpu::run_frame_sync([&](gpu::Frame& f) {
    m.bind(f);
    Meeting::use(p);
    replay::do_draw_arrays(4, 0, 3, 0, 1);
    *key = replay::detail::last_graphics_key();
    *layout = replay::render_context().replay.layout;
    m.end(f);
  });
  return *layout != nullptr;
}

// One link of a fresh program whose parts are built, and one whole build
// of another, in seconds each; false when either cannot be made.
bool link_and_whole(Meeting& m, double* link, double* whole) {
  pipeline::GraphicsKey key{};
  const pipeline::ProgLayout* layout = nullptr;
  const Program linked = m.fresh();
  Meeting::bound(linked);
  if (!key_of(m, linked, &key, &layout)) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pipeline::gpl_ready(key, *layout) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  VkPipeline made = VK_NULL_HANDLE;
  gpu::run_on_render_thread([&] {
    const double start = now_seconds();
    made = pipeline::gpl_link(key, *layout, nullptr, nullptr);
    *link = now_seconds() - start;
  });
  if (!made) return false;
  vkDestroyPipeline(gpu::vkdev(), made, nullptr);

  const Program built = m.fresh();
  if (!key_of(m, built, &key, &layout)) return false;
  const double start = now_seconds();
  made = pipeline::build_graphics_pipeline(key, *layout);
  *whole = now_seconds() - start;
  if (!made) return false;
  vkDestroyPipeline(gpu::vkdev(), made, nullptr);
  return true;
}

void BM_FrameMeetingTwentyNewPrograms(benchmark::State& state) {
  Meeting& m = meeting();
  if (!m.up || !pipeline::gpl_active()) {
    state.SkipWithError("no back end or no graphics pipeline library");
    return;
  }
  // In play: the library defers a draw whose parts are not built rather
  // than building them on the render thread.
  pipeline::detail::gpl_set_gate_for_test(true);
  std::vector<double> times, draw_links;
  int frames = 0;
  if (m.known.empty()) {
    for (int i = 0; i < kPrograms / 2; ++i) m.known.push_back(m.fresh());
    for (const Program& p : m.known) Meeting::bound(p);
    std::vector<Program> all;
    for (const Program& p : m.known) all.insert(all.end(), {p, p});
    if (!m.until_drawn(all, &times, &draw_links, &frames)) {
      state.SkipWithError("the known programs never drew");
      return;
    }
  }
  // Each iteration's longest wait; the median of them is reported, which a
  // rare preemption of the render thread on a loaded machine does not move.
  std::vector<double> longest, beyond_own;
  double total = 0, frames_run = 0;
  const pipeline::GplStats before = pipeline::gpl_stats();
  const uint64_t whole_before = pipeline::pipelines_built_at_draw();
  for (auto _ : state) {
    std::vector<Program> programs;
    for (const Program& p : m.known) {
      const Program p_new = m.fresh();
      Meeting::bound(p_new);
      programs.insert(programs.end(), {p, p_new});
    }
    times.clear();
    draw_links.clear();
    const double start = now_seconds();
    if (!m.until_drawn(programs, &times, &draw_links, &frames)) {
      state.SkipWithError("the new programs never drew");
      break;
    }
    state.SetIterationTime(now_seconds() - start);
    std::vector<double> sorted = times;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double typical = sorted[sorted.size() / 2];
    double frame_longest = 0, frame_beyond = 0;
    for (size_t i = 0; i < times.size(); ++i) {
      const double wait = times[i] - typical;
      frame_longest = std::max(frame_longest, wait);
      frame_beyond = std::max(frame_beyond, wait - draw_links[i]);
      total += std::max(0.0, wait);
    }
    longest.push_back(frame_longest);
    beyond_own.push_back(frame_beyond);
    frames_run += frames;
  }
  const pipeline::GplStats after = pipeline::gpl_stats();
  // Five of each, the median kept: one alone is at the mercy of the machine.
  std::vector<double> links_alone, wholes;
  for (int i = 0; i < 5; ++i) {
    double one = 0, built = 0;
    if (!link_and_whole(m, &one, &built)) {
      state.SkipWithError("no link or whole build of a fresh program");
      break;
    }
    links_alone.push_back(one);
    wholes.push_back(built);
  }
  std::sort(links_alone.begin(), links_alone.end());
  std::sort(wholes.begin(), wholes.end());
  const double link = links_alone.empty() ? 0 : links_alone[links_alone.size() / 2];
  const double whole = wholes.empty() ? 0 : wholes[wholes.size() / 2];
  pipeline::detail::gpl_gate_use_real();
  const double n = static_cast<double>(state.iterations());
  std::sort(longest.begin(), longest.end());
  const double median_longest = longest.empty() ? 0 : longest[longest.size() / 2];
  const double worst = longest.empty() ? 0 : longest.back();
  std::sort(beyond_own.begin(), beyond_own.end());
  const double median_beyond = beyond_own.empty() ? 0 : beyond_own[beyond_own.size() / 2];
  state.counters["longest_wait_ms"] = benchmark::Counter(median_longest * 1e3);
  // What a draw waited beyond the link it made itself: the wait a draw
  // would have had for a second link, a part or a lock.
  state.counters["longest_beyond_own_link_ms"] = benchmark::Counter(median_beyond * 1e3);
  state.counters["worst_wait_ms"] = benchmark::Counter(worst * 1e3);
  state.counters["total_wait_ms"] = benchmark::Counter(total * 1e3 / n);
  state.counters["frames_to_draw_all"] = benchmark::Counter(frames_run / n);
  state.counters["one_link_ms"] = benchmark::Counter(link * 1e3);
  state.counters["one_whole_build_ms"] = benchmark::Counter(whole * 1e3);
  // Where the waits went: parts built at a draw, parts a draw waited for
  // on a worker, and the draws deferred rather than kept waiting.
  state.counters["parts_at_draw"] = benchmark::Counter(static_cast<double>(after.parts_at_draw - before.parts_at_draw) / n);
  state.counters["waits_for_parts"] = benchmark::Counter(static_cast<double>(after.waits_at_draw - before.waits_at_draw) / n);
  state.counters["draws_deferred"] = benchmark::Counter(static_cast<double>(after.draws_deferred - before.draws_deferred) / n);
  state.counters["whole_builds_at_draw"] =
      benchmark::Counter(static_cast<double>(pipeline::pipelines_built_at_draw() - whole_before) / n);
  const double links = static_cast<double>(after.links - before.links);
  state.counters["links"] = benchmark::Counter(links / n);
  const double frame_link = links > 0 ? (after.link_ms - before.link_ms) / links / 1e3 : 0;
  state.counters["frame_link_ms"] = benchmark::Counter(frame_link * 1e3);
  // Against a link as the frame's own links took, beside the workers'
  // builds, rather than one alone on a quiet library.
  state.counters["longest_wait_in_links"] = benchmark::Counter(frame_link > 0 ? median_longest / frame_link : 0);
  state.counters["longest_beyond_own_link_in_links"] =
      benchmark::Counter(frame_link > 0 ? median_beyond / frame_link : 0);
}
BENCHMARK(BM_FrameMeetingTwentyNewPrograms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
