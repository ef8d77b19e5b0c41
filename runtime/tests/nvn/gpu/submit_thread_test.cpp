// The submit thread and the park: jobs in order, flushes parked for the
// present and merged into its submission, held until a present takes them,
// a wait releases them or the hold runs out; and no host signal overtakes
// a serial still pending in the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "device_fixture.h"

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;

namespace nvndevice {
namespace {

using zolt::gputest::Intercept;

TEST(SubmitWorker, RunsJobsInOrderAndOnTheCallerOnceStopped) {
  gpu::SubmitWorker w;
  w.push([] {});  // not started: runs here
  EXPECT_EQ(w.pushed, 0u);
  w.start([] {});
  std::vector<int> order;
  std::thread::id ran_on;
  for (int i = 0; i < 5; ++i) w.push([&, i] { order.push_back(i); });
  w.push([&] { ran_on = std::this_thread::get_id(); });
  {
    std::unique_lock hold(w.mu);
    ASSERT_TRUE(w.done_cv.wait_for(hold, std::chrono::seconds(5), [&] { return w.finished == w.pushed; }));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  w.stop_and_join();
  w.push([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(SubmitPark, EntriesGoToTheJobOrThePresentExactlyOnce) {
  using namespace std::chrono_literals;
  gpu::SubmitPark park;
  park.park(3, 2, {});  // first is the lower of the two
  park.park(4, 5, {});
  park.park(6, 7, {});
  int took = -1;
  EXPECT_TRUE(park.take_for_job(2, 0ns, true, &took));
  EXPECT_EQ(took, 0);
  park.release_up_to(4);
  const auto taken = park.take_for_present();  // the released entry stays for its job
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].last, 7u);
  EXPECT_FALSE(park.take_for_job(7, 0ns, false, &took));
  EXPECT_EQ(took, 1);
  EXPECT_TRUE(park.take_for_job(5, 50ms, true, &took));  // released: no hold
  EXPECT_EQ(took, 0);
  park.park(8, 9, {});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(park.take_for_job(9, 10ms, true, &took));
  EXPECT_EQ(took, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9ms);
}

// The serial matrix with the submit thread on: every job's work lands and
// its serial completes, whether batches go alone, parked or merged into
// presents.
TEST_F(DeviceGpuTest, SerialsCompleteThroughTheSubmitThreadInEveryMergeMode) {
  for (const char* one : {"0", "1", "split"}) {
    SCOPED_TRACE(one);
    up({.submit_batch = "frame", .submit_thread = "on", .one_submit = one, .hold_ms = 5, .present_ahead = 2,
        .renderer = true});
    make_source(4, 4, std::vector<uint8_t>(64, 90));
    ASSERT_TRUE(record().worker);
    EXPECT_EQ(record().one_submit, one[0] == '0' ? 0 : one[0] == '1' ? 1 : 2);
    Words words(dev(), 64);
    auto w = window();
    std::vector<uint64_t> serials;
    for (uint32_t i = 0; i < 24; ++i) {
      serials.push_back(gpu::queue_submit([&, i](gpu::Frame& f) { words.record(f.cmd, i, i + 100); }, false, false,
                                          i % 5 == 4));
      if (i % 3 == 2) gpu::present(w.get(), static_cast<int>(i % 2));
      if (i % 7 == 6) {
        EXPECT_TRUE(gpu::wait_serial(serials.back(), 5 * kSecond));
      }
    }
    gpu::finish();
    for (uint64_t s : serials) EXPECT_TRUE(gpu::wait_serial(s, 5 * kSecond));
    for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(words.read(i), i + 100) << i;
    EXPECT_GE(record().worker->submitted.load(), serials.back());
    gpu::submit_drain();  // nothing unfinished: returns at once
    TearDown();
    if (HasFatalFailure()) return;
    SetUp();
  }
}

// Records a job and asks, by a poll, for its flush: the flush is parked
// and not released (a wait or a flushing job would release it).
uint64_t park_by_poll(gpu::Job job) {
  const uint64_t serial = gpu::queue_submit(std::move(job), false, false, false);
  EXPECT_FALSE(gpu::wait_serial(serial, 0));
  return serial;
}

// A parked flush that no present takes goes to the queue when its hold runs out.
// An inline submit under queued serials, with the submit thread on: its
// command buffer goes to the queue only after the batches flushed before
// it, which the submit thread still holds.
TEST_F(DeviceGpuTest, AnUnsignalledSubmitWaitsForTheBatchesFlushedBeforeIt) {
  up({.submit_thread = "on"});
  Words words(dev(), 8);
  Gate worker_gate, started, queued;
  // The earlier batch waits behind this in the submit thread's queue.
  record().worker->push([&] { worker_gate.wait(); });
  const uint64_t earlier =
      gpu::queue_submit([&](gpu::Frame& f) { words.record(f.cmd, 0, 0x1111); }, false, false, false);
  uint64_t inline_serial = ~0ull;
  std::thread runner([&] {
    gpu::run_on_render_thread([&] {
      started.open();
      EXPECT_TRUE(queued.wait());
      inline_serial =
          gpu::queue_submit([&](gpu::Frame& f) { words.record(f.cmd, 0, 0x2222); }, false, false, false);
    });
  });
  ASSERT_TRUE(started.wait());
  const uint64_t later =
      gpu::queue_submit([&](gpu::Frame& f) { words.record(f.cmd, 1, 0x3333); }, false, false, false);
  queued.open();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  worker_gate.open();
  runner.join();
  ASSERT_TRUE(gpu::wait_serial(later, 5 * kSecond));
  EXPECT_EQ(inline_serial, earlier);
  EXPECT_EQ(words.read(0), 0x2222u) << "the earlier batch reached the queue after the inline job";
  EXPECT_EQ(words.read(1), 0x3333u);
}

TEST_F(DeviceGpuTest, AParkedFlushIsSubmittedWhenItsHoldRunsOut) {
  up({.submit_batch = "frame", .submit_thread = "on", .one_submit = "1", .hold_ms = 10, .present_ahead = 2});
  Words words(dev(), 4);
  auto w = window();
  const int64_t expired = gauge("nvn.submit.park_expired");
  // The flush is parked while a present waits in the queue behind a held
  // job: the present is in flight when the park job looks, and takes
  // nothing (there is no renderer).
  uint64_t serial = 0;
  {
    RenderHold first;
    serial = park_by_poll([&](gpu::Frame& f) { words.record(f.cmd, 0, 0xA1); });
    RenderHold second(false);
    gpu::present(w.get(), 0);
    first.open();
    ASSERT_TRUE(eventually([&] { return gauge("nvn.submit.park_expired") == expired + 1; }));
  }
  ASSERT_TRUE(eventually([&] { return gauge("nvn.submit.park_expired") == expired + 1; }));
  EXPECT_TRUE(gpu::wait_serial(serial, 5 * kSecond));
  EXPECT_EQ(words.read(0), 0xA1u);
}

// A wait for a parked serial releases it: the park job stops holding.
TEST_F(DeviceGpuTest, AWaitReleasesAParkedSerial) {
  up({.submit_batch = "frame", .submit_thread = "on", .one_submit = "1", .hold_ms = 50, .present_ahead = 2});
  Words words(dev(), 4);
  auto w = window();
  const int64_t expired = gauge("nvn.submit.park_expired");
  RenderHold first;
  const uint64_t serial = park_by_poll([&](gpu::Frame& f) { words.record(f.cmd, 1, 0xB2); });
  RenderHold second(false);
  gpu::present(w.get(), 0);
  first.open();
  ASSERT_TRUE(eventually([&] { return record().flushed_atomic.load() >= serial; }));
  // Released, the park job submits at once (the hold would have counted
  // an expiry).
  EXPECT_TRUE(gpu::wait_serial(serial, 5 * kSecond));
  second.open();
  EXPECT_EQ(gauge("nvn.submit.park_expired"), expired);
  EXPECT_EQ(words.read(1), 0xB2u);
}

// The present takes the parked flush; with nothing batched it signals the
// last merged serial.
TEST_F(DeviceGpuTest, APresentMergesParkedFlushesWithAnEmptyBatch) {
  up({.submit_batch = "frame", .submit_thread = "on", .one_submit = "1", .hold_ms = 50, .present_ahead = 2,
      .renderer = true});
  make_source(4, 4, std::vector<uint8_t>(64, 90));
  Words words(dev(), 4);
  auto w = window();
  const int64_t merged = gauge("nvn.submit.merged_into_present");
  RenderHold hold;
  const uint64_t serial = park_by_poll([&](gpu::Frame& f) { words.record(f.cmd, 2, 0xC3); });
  gpu::present(w.get(), 0);
  hold.open();
  gpu::finish();
  ASSERT_TRUE(eventually([&] { return gpu::poll_completed() >= serial; }));
  EXPECT_EQ(gauge("nvn.submit.merged_into_present"), merged + 1);
  EXPECT_EQ(words.read(2), 0xC3u);
}

// A present that ends early, here by a throw from its texture source after
// it took the parked flush, gives the flush back: its serial completes and
// its work lands without another present.
bool throwing_source(gpu::Texture*, VkCommandBuffer, uint64_t, gpu::PresentSource*) {
  throw std::runtime_error("no source");
}

TEST_F(DeviceGpuTest, APresentThatEndsEarlyGivesBackTheFlushesItTook) {
  up({.submit_batch = "frame", .submit_thread = "on", .one_submit = "1", .hold_ms = 50, .present_ahead = 2,
      .renderer = true});
  make_source(4, 4, std::vector<uint8_t>(64, 90));
  gpu::detail::set_present_source_stand_in({stand_in_ready, throwing_source});
  Words words(dev(), 4);
  auto w = window();
  const int64_t merged = gauge("nvn.submit.merged_into_present");
  uint64_t serial = 0;
  {
    RenderHold hold;
    serial = park_by_poll([&](gpu::Frame& f) { words.record(f.cmd, 2, 0xE5); });
    gpu::present(w.get(), 0);
  }
  ASSERT_TRUE(eventually([&] { return record().presents_in_flight == 0; }));
  EXPECT_TRUE(gpu::wait_serial(serial, 5 * kSecond));
  EXPECT_EQ(words.read(2), 0xE5u);
  EXPECT_EQ(gauge("nvn.submit.merged_into_present"), merged) << "nothing was merged";
  EXPECT_TRUE(record().taken_for_present.empty());
}

// A batch slot that waits for a split's semaphore keeps the present from
// merging: the batch goes to the queue on its own first.
TEST_F(DeviceGpuTest, ASplitWaitMakesThePresentFlushTheBatchFirst) {
  up({.submit_batch = "frame", .submit_thread = "on", .one_submit = "1", .present_ahead = 0, .renderer = true});
  make_source(4, 4, std::vector<uint8_t>(64, 90));
  Words words(dev(), 4);
  auto w = window();
  const int64_t merged = gauge("nvn.submit.merged_into_present");
  const uint64_t serial = gpu::queue_record([&](gpu::Frame& f) {
    f.slot->wait_semaphore = held_;
    f.slot->wait_value = 1;
    words.record(f.cmd, 3, 0xD4);
  });
  gpu::present(w.get(), 0);
  EXPECT_GE(record().flushed_atomic.load(), serial);
  EXPECT_EQ(gauge("nvn.submit.merged_into_present"), merged);
  EXPECT_FALSE(gpu::wait_serial(serial, 20000000));
  release();
  EXPECT_TRUE(gpu::wait_serial(serial, 5 * kSecond));
  EXPECT_EQ(words.read(3), 0xD4u);
}

// The present's own submission fails: the merged serial is signalled from
// the host, but not before the batch pending below it is done.
std::atomic<bool> g_fail_next{false};
Intercept<PFN_vkQueueSubmit2>* g_submit = nullptr;
VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
  if (g_fail_next.exchange(false)) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return g_submit->real()(q, n, s, f);
}

TEST_F(DeviceGpuTest, AFailedPresentSubmissionIsSignalledWithoutOvertaking) {
  up({.submit_batch = "frame", .submit_thread = "on", .one_submit = "1", .present_ahead = 0, .renderer = true});
  make_source(4, 4, std::vector<uint8_t>(64, 90));
  Intercept<PFN_vkQueueSubmit2> submit(&vkQueueSubmit2, failing_submit);
  g_submit = &submit;
  Words words(dev(), 4);
  auto w = window();
  // Held on the GPU, and never parked: its flush carries a wait.
  const uint64_t first = gpu::queue_submit(
      [&](gpu::Frame& f) {
        f.slot->wait_semaphore = held_;
        f.slot->wait_value = 1;
        words.record(f.cmd, 0, 0x11);
      },
      true, false, true);
  ASSERT_TRUE(eventually([&] { return record().worker->submitted.load() >= first; }));
  const uint64_t merged = gpu::queue_record([&](gpu::Frame& f) { words.record(f.cmd, 1, 0x22); });
  g_fail_next = true;
  gpu::present(w.get(), 0);
  EXPECT_FALSE(gpu::wait_serial(merged, 100000000ull)) << "the host signal overtook the pending batch";
  EXPECT_LT(gpu::poll_completed(), first);
  release();
  EXPECT_TRUE(gpu::wait_serial(merged, 5 * kSecond));
  EXPECT_EQ(words.read(0), 0x11u);
  EXPECT_EQ(words.read(1), 0u) << "the failed submission's work ran";
  gpu::finish();
}

}  // namespace
}  // namespace nvndevice
