// The back end's hot handoffs on lavapipe: a synchronous queue_submit of
// an empty job next to a bare condition-variable handoff to one thread
// (target: within 2x); vkQueueSubmit2 calls per 1,000 jobs at batch limits
// 1, 4 and frame (at least 4x fewer at 4 than at 1); wait_serial's wake-up
// next to a raw vkWaitSemaphores on the same timeline (within 1.5x).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/lavapipe_device.h"
#include "core/config.h"
#include "nvn/backend.h"
#include "nvn/gpu/gpu_state.h"

namespace {

namespace gpu = zolt::nvn::gpu;

// The back end on the shared device with one batch setting at a time.
void back_end(const char* submit_batch) {
  static std::string current;
  if (gpu::installed() && current == submit_batch) return;
  gpu::tear_down();
  zolt::config_set("nvn", "submit_batch", submit_batch);
  current = submit_batch;
  if (!zolt::nvn::bring_up(brv_bench::lavapipe_device(), nullptr, nullptr, true)) std::abort();
}

void BM_SyncQueueSubmitEmptyJob(benchmark::State& state) {
  back_end("1");
  for (auto _ : state) benchmark::DoNotOptimize(gpu::queue_record([](gpu::Frame&) {}));
}
BENCHMARK(BM_SyncQueueSubmitEmptyJob)->UseRealTime();

void BM_CondVarHandoffToOneThread(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable to_worker, to_caller;
  uint64_t asked = 0, done = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock hold(mu);
    for (;;) {
      to_worker.wait(hold, [&] { return stop || asked > done; });
      if (stop) return;
      done = asked;
      to_caller.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock hold(mu);
    ++asked;
    to_worker.notify_one();
    to_caller.wait(hold, [&] { return done == asked; });
  }
  {
    std::lock_guard hold(mu);
    stop = true;
  }
  to_worker.notify_one();
  worker.join();
}
BENCHMARK(BM_CondVarHandoffToOneThread)->UseRealTime();

void submits_per_thousand(benchmark::State& state, const char* submit_batch) {
  back_end(submit_batch);
  uint64_t calls = 0, jobs = 0;
  for (auto _ : state) {
    // The render thread waits until all 1,000 are queued, so batches are
    // cut by the limit rather than by the queue running dry.
    std::mutex mu;
    std::condition_variable cv;
    bool queued = false;
    gpu::queue_submit(
        [&](gpu::Frame&) {
          std::unique_lock hold(mu);
          cv.wait(hold, [&] { return queued; });
        },
        false, false, false);
    const uint64_t before = gpu::detail::queue_submit_calls();
    uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) last = gpu::queue_submit([](gpu::Frame&) {}, false, false, false);
    {
      std::lock_guard hold(mu);
      queued = true;
    }
    cv.notify_one();
    gpu::wait_serial(last, gpu::kNoTimeout);
    calls += gpu::detail::queue_submit_calls() - before;
    jobs += 1001;  // with the one that holds the render thread
  }
  state.counters["submits_per_1000_jobs"] = 1000.0 * static_cast<double>(calls) / static_cast<double>(jobs);
}
void BM_SubmitsPerThousandJobs_Batch1(benchmark::State& s) { submits_per_thousand(s, "1"); }
void BM_SubmitsPerThousandJobs_Batch4(benchmark::State& s) { submits_per_thousand(s, "4"); }
void BM_SubmitsPerThousandJobs_Frame(benchmark::State& s) { submits_per_thousand(s, "frame"); }
BENCHMARK(BM_SubmitsPerThousandJobs_Batch1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitsPerThousandJobs_Batch4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitsPerThousandJobs_Frame)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WaitSerialWakeUp(benchmark::State& state) {
  back_end("1");
  for (auto _ : state) {
    const uint64_t s = gpu::queue_record([](gpu::Frame&) {});
    gpu::wait_serial(s, gpu::kNoTimeout);
  }
}
BENCHMARK(BM_WaitSerialWakeUp)->UseRealTime();

void BM_RawWaitSemaphoresWakeUp(benchmark::State& state) {
  back_end("1");
  gpu::Gpu& g = *gpu::gpu_if();
  for (auto _ : state) {
    uint64_t s = gpu::queue_record([](gpu::Frame&) {});
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &g.timeline;
    info.pValues = &s;
    vkWaitSemaphores(g.device->device, &info, ~0ull);
  }
}
BENCHMARK(BM_RawWaitSemaphoresWakeUp)->UseRealTime();

}  // namespace
