// Background builds: a small pool of "nvn-async-pipe" threads that build
// the whole pipelines draws skip meanwhile, and compute pipelines ahead of
// their dispatches, handing graphics results over through a PipeUpgrade.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "nvn/gpu/compile_thread.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/graphics_internal.h"
#include "nvn/pipeline/keys.h"
#include "nvn/pipeline/pipeline_internal.h"

namespace zolt::nvn::pipeline {
namespace {

// Jobs pass through one mutex-guarded queue to worker threads that start with the first push. A
// worker takes the front job and runs it unlocked; a graphics result is published through the
// job's PipeUpgrade, while a compute job goes to compute_build_bg, which keeps its own table.
// Stopping drops the queued jobs, joins the workers and makes later pushes fail until
// forget_async_decisions clears the stop flag. The on/off decision has its own mutex and is kept
// once taken.
constexpr const char* kAsyncBuildsTag = "nvn.pipe";

// The process's background build workers and their queue.
std::mutex g_mu;
std::condition_variable g_cv;
std::deque<AsyncJob> g_queue;
std::vector<std::thread> g_threads;
bool g_stop = false;
std::atomic<uint64_t> g_failed{0};

// Settings read once per process.
std::mutex g_decide_mu;
std::optional<bool> g_on;

void run_job(AsyncJob& job) {
  if (!job.compute) {
    static const uint16_t zone = ft::zone_id("pipe.async_whole");
    VkPipeline pipeline;
    {
      ft::Scope scope(zone);
      pipeline = job.layout ? build_graphics_pipeline(job.key, *job.layout) : VK_NULL_HANDLE;
    }
    if (pipeline)
      detail::note_built_async();
    else
      g_failed.fetch_add(1, std::memory_order_relaxed);
    job.result->pipeline = pipeline;
    // The release store publishes the pipeline written just before it to a reader that sees state
    // 1 with an acquire load, as gpl_take_upgrade does. A failed build also ends in state 1, with
    // a null pipeline.
    job.result->state.store(1, std::memory_order_release);
    return;
  }
  const ProgLayout* layout = job.layout;
  // compute_program_set queues a shader without a layout, so the layout is worked out here, off
  // the thread that set the program. Slot 5 of the stages is the compute shader.
  if (!layout) {
    ProgramStages stages{};
    stages[5] = job.compute;
    layout = prog_layout(stages);
  }
  if (layout) compute_build_bg(job.compute, *layout, false);
}

void aw_main() {
  log_set_thread_name("nvn-async-pipe");
  gpu::set_compile_thread_priority(true);
  for (;;) {
    AsyncJob job;
    {
      std::unique_lock lock(g_mu);
      g_cv.wait(lock, [] { return g_stop || !g_queue.empty(); });
      if (g_stop) return;
      job = std::move(g_queue.front());
      g_queue.pop_front();
    }
    run_job(job);
  }
}

}  // namespace

detail::AsyncDecision detail::decide_async_whole(const std::string& configured, int64_t gpl_ab, bool wine) {
  AsyncDecision d;
  d.on = configured == "auto" || configured == "on" || configured == "true" || configured == "1";
  // With gpl_ab at 1 or more an enabled setting is turned off again: "auto" gives on with gpl_ab 0
  // and off with gpl_ab 2.
  const bool ab_off = d.on && gpl_ab >= 1;
  if (ab_off) d.on = false;
  char line[200];
  std::snprintf(line, sizeof line, "async_whole %s (%s%s, %s)", d.on ? "on" : "off", configured.c_str(),
                ab_off ? ", off with gpl_ab" : "", wine ? "Wine" : "not Wine");
  d.line = line;
  return d;
}

detail::ThreadCount detail::async_thread_count(int64_t configured) {
  ThreadCount t;
  // Clamped to the range 1 to 16: 0 and negative values give 1, 40 gives 16.
  t.count = configured < 2 ? 1 : configured > 16 ? 16 : static_cast<int>(configured);
  char line[200];
  std::snprintf(line, sizeof line,
                "async pipelines: %d background thread%s for pipelines that would be built at a draw or a dispatch",
                t.count, configured < 2 ? "" : "s");
  t.line = line;
  return t;
}

bool async_whole_on() {
  std::lock_guard hold(g_decide_mu);
  if (!g_on) {
    const std::string configured = setting(keys::kNvnAsyncWhole);
    const bool named = configured == "auto" || configured == "on" || configured == "true" || configured == "1";
    const int64_t ab = named ? setting(keys::kNvnGplAb) : 0;
    const detail::AsyncDecision d = detail::decide_async_whole(configured, ab, host_is_wine());
    logf(LogLevel::info, kAsyncBuildsTag, "%s", d.line.c_str());
    g_on = d.on;
  }
  return *g_on;
}

std::shared_ptr<PipeUpgrade> aw_queue(const GraphicsKey& key, const ProgLayout& layout) {
  auto upgrade = std::make_shared<PipeUpgrade>();
  AsyncJob job;
  job.key = key;
  // The job keeps a pointer to the layout, not a copy, so the layout must outlive the queued job.
  job.layout = &layout;
  job.result = upgrade;
  // A refused push gives null, so the caller is not left polling an upgrade that no worker will
  // fill.
  if (!aw_push(std::move(job), false)) return nullptr;
  return upgrade;
}

bool aw_push(AsyncJob job, bool to_front) {
  {
    std::lock_guard hold(g_mu);
    if (g_stop) return false;
    // The threads start under the lock, so two pushers cannot both start a set. They block on the
    // same mutex until this push has queued its job.
    if (g_threads.empty()) {
      const detail::ThreadCount t = detail::async_thread_count(setting(keys::kNvnAsyncWholeThreads));
      for (int i = 0; i < t.count; ++i) g_threads.emplace_back(aw_main);
      logf(LogLevel::info, kAsyncBuildsTag, "%s", t.line.c_str());
    }
    if (to_front)
      g_queue.push_front(std::move(job));
    else
      g_queue.push_back(std::move(job));
  }
  g_cv.notify_one();
  return true;
}

void detail::async_stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard hold(g_mu);
    g_stop = true;
    g_queue.clear();
    // The handles leave the shared list so that the joins can run without the lock. A worker needs
    // that lock to see the stop flag, so joining under it would deadlock.
    threads.swap(g_threads);
  }
  g_cv.notify_all();
  for (std::thread& t : threads) t.join();
}

int detail::async_threads() {
  std::lock_guard hold(g_mu);
  return static_cast<int>(g_threads.size());
}

size_t detail::async_queued() {
  std::lock_guard hold(g_mu);
  return g_queue.size();
}

void detail::forget_async_decisions() {
  async_stop();
  {
    std::lock_guard hold(g_mu);
    g_stop = false;
  }
  std::lock_guard hold(g_decide_mu);
  g_on.reset();
}

void detail::forget_pipeline_decisions() {
  forget_async_decisions();
  forget_graphics_decisions();
  forget_compute_decisions();
}

}  // namespace zolt::nvn::pipeline
