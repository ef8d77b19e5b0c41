// Serials under load and at their edges: every job's work is visible once
// its serial is waited for, serials record in order, polls defer or ask
// for flushes as set, and no fault leaves a waiter behind.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gpu_fixture.h"

namespace gpu = zolt::nvn::gpu;

namespace nvngpu {
namespace {

using zolt::gputest::Intercept;

// Drives the GPU back end with small jobs and compares the serials they return with what the host
// can then see. Each test picks its settings through bring_up and hands lambdas to the render
// thread. Many jobs write a marker through Words, which the test reads back once wait_serial has
// returned. Gates hold the render thread and timeline semaphores hold the GPU, so orders that
// would otherwise be races can be repeated. Faults come from a throwing job, the device's lost
// flag or an intercepted vkQueueSubmit2. Jobs capture locals by reference, so a test has to see
// them finished before it returns.
struct StressCase {
  const char* batch;
  const char* poll;
};

// The parameter carries only settings, so one test body covers each pairing of batching and poll
// mode.
class GpuSerialStress : public BackEndTest, public ::testing::WithParamInterface<StressCase> {};

TEST_P(GpuSerialStress, EveryWaitedSerialHasItsWorkDone) {
  bring_up({GetParam().batch, GetParam().poll});
  constexpr int kThreads = 8;
  constexpr int kJobs = 40;
  // Each job writes the word whose index is its own serial, so the buffer must have more words
  // than the highest serial reached; 8 * 40 = 320 jobs fit well within 4096.
  Words words(dev(), 4096);
  std::mutex order_mu;
  std::vector<uint64_t> order;
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kJobs; ++j) {
        auto job = [&](gpu::Frame& f) {
          {
            std::lock_guard hold(order_mu);
            // Pushed while the job is being recorded, so the vector holds recording order rather
            // than the order in which threads asked.
            order.push_back(f.serial);
          }
          words.record(f.cmd, static_cast<uint32_t>(f.serial), static_cast<uint32_t>(f.serial));
        };
        // Rotates the three entry points so that they mix at any moment: at j = 0, thread 0 uses
        // queue_record, thread 1 run_frame_sync and thread 2 queue_submit.
        const int kind = (t + j) % 3;
        const uint64_t s = kind == 0 ? gpu::queue_record(job) : kind == 1 ? gpu::run_frame_sync(job)
                                                                           : gpu::queue_submit(job, false, false, false);
        // The job captures this iteration's locals by reference and is waited for before they go
        // out of scope. A timeout counts as a failure and skips the read, which would prove
        // nothing.
        if (!gpu::wait_serial(s, 10 * kSecond)) {
          ++failures;
          continue;
        }
        if (words.read(static_cast<uint32_t>(s)) != s) ++failures;
        // Polls on what is complete answer true without a wait.
        if (!gpu::serial_done(s, gpu::PollKind::poll)) ++failures;
      }
    });
  }
  // After the joins no job is left to push, so order can be read without its mutex.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(order.size(), static_cast<size_t>(kThreads * kJobs));
  // Strictly less, so a serial handed out twice fails as well as one recorded out of turn.
  for (size_t i = 1; i < order.size(); ++i) ASSERT_LT(order[i - 1], order[i]) << "at " << i;
  EXPECT_GE(gpu::completed_serial(), order.back());
}

INSTANTIATE_TEST_SUITE_P(Modes, GpuSerialStress,
                         ::testing::Values(StressCase{"1", "defer"}, StressCase{"1", "0"}, StressCase{"1", "5"},
                                           StressCase{"4", "defer"}, StressCase{"4", "0"}, StressCase{"4", "5"},
                                           StressCase{"frame", "defer"}, StressCase{"frame", "0"},
                                           StressCase{"frame", "5"}),
                         [](const auto& info) {
                           // Gives names such as batch_frame_poll_5. gtest accepts only letters,
                           // digits and underscores here, so a new case value must keep to those.
                           return std::string("batch_") + info.param.batch + "_poll_" + info.param.poll;
                         });

class GpuSerials : public BackEndTest {};

// Zero stands for no work at all, so even a wait without a timeout must return at once instead of
// blocking for good.
TEST_F(GpuSerials, SerialZeroIsAlwaysDone) {
  bring_up({"frame", "defer"});
  EXPECT_TRUE(gpu::wait_serial(0, 0));
  EXPECT_TRUE(gpu::wait_serial(0, gpu::kNoTimeout));
  EXPECT_TRUE(gpu::serial_done(0, gpu::PollKind::poll));
  EXPECT_TRUE(gpu::serial_done(0, gpu::PollKind::wait));
  EXPECT_EQ(gpu::poll_readback_serial(0, nullptr), 2);
}

// A polled serial still in the frame batch: "now" asks for a flush at
// once, a number arms one deadline, "defer" leaves it for a wait.
TEST_F(GpuSerials, PollsOfABatchedSerialFollowPollFlush) {
  // For "defer" a deadline counts as armed too, but it is one that never arrives.
  const struct {
    const char* poll;
    bool flushed_by_itself;
    bool deadline_armed;
  } cases[] = {{"0", true, false}, {"5", true, true}, {"defer", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.poll);
    bring_up({"frame", c.poll});
    gpu::Gpu& g = record();
    const uint64_t s = gpu::queue_record([](gpu::Frame&) {});
    EXPECT_LT(g.flushed_atomic.load(), s) << "the slot should wait in the batch";
    // A wait with a zero timeout is the poll: it reports the serial as pending and triggers
    // whatever the poll setting asks for.
    EXPECT_FALSE(gpu::wait_serial(s, 0));
    if (c.deadline_armed) {
      const uint64_t first = g.poll_deadline.load();
      // A later poll keeps the first deadline and only raises the target.
      const uint64_t s2 = gpu::queue_record([](gpu::Frame&) {});
      gpu::serial_done(s2, gpu::PollKind::poll);
      if (std::string(c.poll) == "defer") {
        // The largest value never comes due, so time alone cannot flush the batch; the target
        // still moves from s up to s2.
        EXPECT_EQ(g.poll_deadline.load(), ~0ull);
        EXPECT_EQ(g.poll_target.load(), s2);
      }
      (void)first;
    }
    // Far longer than the 5 ms deadline, so by now a batch that flushes by itself has done so, and
    // one still unflushed is really waiting for a wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g.flushed_atomic.load() >= s, c.flushed_by_itself);
    EXPECT_TRUE(gpu::wait_serial(s, 5 * kSecond));
    // The render thread notes the flush just after its submit returns, so a
    // fast device can complete the serial a moment before the note.
    for (int i = 0; i < 1000 && g.flushed_atomic.load() < s; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(g.flushed_atomic.load(), s);
    // Settings are read at bring-up, so each case needs the back end taken down before the next
    // one starts.
    gpu::tear_down();
  }
}

TEST_F(GpuSerials, FortyJobsInFlightReuseTheSlots) {
  bring_up({"4", "auto"});
  Words words(dev(), 64);
  Gate gate;
  // The first job holds the render thread until all forty are queued.
  gpu::queue_submit([&](gpu::Frame&) { gate.wait(); }, false, false, false);
  std::vector<uint64_t> serials;
  for (uint32_t i = 0; i < 40; ++i)
    serials.push_back(gpu::queue_submit(
        [&, i](gpu::Frame& f) { words.record(f.cmd, i, static_cast<uint32_t>(f.serial)); }, false, false, false));
  // All forty wait behind the first.
  for (int i = 0; i < 2000 && gpu::render_queue_gauge().get() != 40; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The job stuck in the gate is already running and is not counted, hence 40 rather than 41.
  EXPECT_EQ(gpu::render_queue_gauge().get(), 40);
  gate.open();
  // Serials complete in order, so waiting for the last one covers the other thirty-nine.
  ASSERT_TRUE(gpu::wait_serial(serials.back(), 10 * kSecond));
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(words.read(i), serials[i]) << i;
}

TEST_F(GpuSerials, AnInlineSubmitUnderQueuedSerialsRunsUnsignalledAndFirst) {
  bring_up({"1", "auto"});
  Words words(dev(), 8);
  Gate started, queued;
  std::vector<std::string> order;
  // Starts at the largest value so that, if the inline submit never ran, the comparison with
  // queued_serial fails.
  uint64_t inline_serial = ~0ull, queued_serial = 0, recorded_then = 0;
  uint32_t seen_inline = 0;
  std::thread runner([&] {
    gpu::run_on_render_thread([&] {
      started.open();
      EXPECT_TRUE(queued.wait());
      // Read before the submit, since the inline job is expected to return this serial instead of
      // taking a new one.
      recorded_then = record().recorded;
      inline_serial = gpu::queue_submit(
          [&](gpu::Frame& f) {
            order.push_back("inline");
            words.record(f.cmd, 0, 0x1111);
          },
          false, false, false);
      // The inline job's work is done when its submit returns.
      seen_inline = words.read(0);
    });
  });
  // Once the render thread runs the function above, queue a job behind it.
  ASSERT_TRUE(started.wait());
  // Issued while the render thread is still inside the function, so this serial is taken but not
  // recorded. Signalling it for the inline job would announce work that has not run.
  queued_serial = gpu::queue_submit([&](gpu::Frame& f) { order.push_back("queued"); words.record(f.cmd, 1, 0x2222); },
                                    false, false, false);
  queued.open();
  runner.join();
  ASSERT_TRUE(gpu::wait_serial(queued_serial, 5 * kSecond));
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "queued"}));
  EXPECT_EQ(inline_serial, recorded_then);
  EXPECT_LT(inline_serial, queued_serial);
  EXPECT_EQ(seen_inline, 0x1111u);
  EXPECT_EQ(words.read(1), 0x2222u);
}

// Offsets follow from the cursor: with 5 bytes used, alignment 0 acts as 16 and gives offset 16,
// while 256 gives 256. A slice that does not fit goes to a staging buffer at offset 0, with a span
// of size plus alignment: 64 + 64 = 128, or kUploadBytes - 15 + 16 = kUploadBytes + 1.
TEST_F(GpuSerials, UploadsFitOrGoToStaging) {
  bring_up();
  struct Case {
    const char* name;
    uint64_t used;  // upload space taken first
    uint64_t size;
    uint64_t align;
    bool in_upload;
    uint64_t offset;
    uint64_t span;
  };
  const Case cases[] = {
      {"exact fit", 16, gpu::kUploadBytes - 16, 0, true, 16, gpu::kUploadBytes - 16},
      {"one byte over", 16, gpu::kUploadBytes - 15, 0, false, 0, gpu::kUploadBytes + 1},
      {"zero at a rounded cursor", 5, 0, 0, true, 16, 0},
      {"aligned", 5, 100, 256, true, 256, 100},
      {"small overflow gets the minimum buffer", gpu::kUploadBytes - 4, 64, 64, false, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gpu::UploadSlice slice;
    VkBuffer upload = VK_NULL_HANDLE;
    size_t staging = 0;
    uint64_t staging_size = 0;
    gpu::run_frame_sync([&](gpu::Frame& f) {
      upload = f.slot->upload.buffer;
      // Alignment 1 leaves the cursor at exactly the used count, with no padding to blur the case.
      if (c.used) f.upload(c.used, 1);
      slice = f.upload(c.size, c.align);
      staging = f.slot->staging.size();
      if (staging) staging_size = f.slot->staging.back().size;
    });
    EXPECT_EQ(slice.buffer == upload, c.in_upload);
    EXPECT_NE(slice.buffer, VK_NULL_HANDLE);
    EXPECT_NE(slice.ptr, nullptr);
    EXPECT_EQ(slice.offset, c.offset);
    EXPECT_EQ(slice.span_size, c.span);
    EXPECT_EQ(staging, c.in_upload ? 0u : 1u);
    if (!c.in_upload) {
      // The buffer never goes below 256 bytes, so the 128-byte span still gets 256.
      EXPECT_EQ(staging_size, std::max<uint64_t>(c.span, 256));
    }
  }
}

TEST_F(GpuSerials, DeferredDestroysRunInOrderOnceTheirSerialIsComplete) {
  bring_up();
  gpu::Gpu& g = record();
  // A semaphore the first job's submission waits for on the GPU: its serial
  // stays incomplete until the host signals it.
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  // The type struct must be chained in here: without it Vulkan creates a binary semaphore, which
  // the host cannot signal.
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  VkSemaphore held = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSemaphore(dev().device, &info, nullptr, &held), VK_SUCCESS);

  std::vector<int> ran;
  std::vector<uint64_t> completed_at_run;
  auto destroy = [&](int id) {
    // The id is copied because the returned closure outlives this call.
    return [&, id] {
      ran.push_back(id);
      completed_at_run.push_back(g.completed.load());
    };
  };
  const uint64_t s = gpu::queue_record([&](gpu::Frame& f) {
    f.slot->wait_semaphore = held;
    f.slot->wait_value = 1;
    gpu::defer_destroy(destroy(1));
    gpu::defer_destroy(destroy(2));
  });
  // Issued but not yet recorded jobs behind a held render thread.
  Gate gate;
  gpu::queue_submit([&](gpu::Frame&) { gate.wait(); }, false, false, false);
  // Registered from the test thread while later work is still unrecorded, so it must run after 1
  // and 2.
  gpu::defer_destroy(destroy(3));
  for (int i = 0; i < 3; ++i) gpu::queue_submit([](gpu::Frame&) {}, false, false, false);
  gate.open();
  const uint64_t last = gpu::queue_record([](gpu::Frame&) {});
  EXPECT_FALSE(gpu::wait_serial(last, 50000000ull));
  // Retires explicitly, giving a destroy that is wrongly considered ready the chance to run before
  // the check.
  gpu::run_on_render_thread([] { gpu::retire(); });
  EXPECT_TRUE(ran.empty()) << "a destroy ran before its serial was complete";

  VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  signal.semaphore = held;
  signal.value = 1;
  ASSERT_EQ(vkSignalSemaphore(dev().device, &signal), VK_SUCCESS);
  ASSERT_TRUE(gpu::wait_serial(last, 5 * kSecond));
  gpu::finish();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  for (uint64_t c : completed_at_run) EXPECT_GE(c, s);
  EXPECT_EQ(gpu::deferred_destroy_gauge().get(), 0);
  vkDestroySemaphore(dev().device, held, nullptr);
}

// A job that throws still completes its serial and releases its caller;
// what it recorded is thrown away.
TEST_F(GpuSerials, AThrowingJobCompletesItsSerial) {
  bring_up();
  Words words(dev(), 8);
  const uint64_t s = gpu::run_frame_sync([&](gpu::Frame& f) {
    words.record(f.cmd, 2, 0x5555);
    throw std::runtime_error("broken job");
  });
  EXPECT_TRUE(gpu::wait_serial(s, 5 * kSecond));
  EXPECT_EQ(words.read(2), 0u);
  const uint64_t s2 = gpu::queue_record([&](gpu::Frame& f) { words.record(f.cmd, 3, 0x6666); });
  EXPECT_TRUE(gpu::wait_serial(s2, 5 * kSecond));
  EXPECT_EQ(words.read(3), 0x6666u);
  // The throwing job used up exactly one serial and left no gap.
  EXPECT_EQ(s2, s + 1);
  bool after = false;
  // The exception stays on the render thread, which must survive it to run the next function.
  EXPECT_NO_THROW(gpu::run_on_render_thread([] { throw std::runtime_error("broken function"); }));
  gpu::run_on_render_thread([&] { after = true; });
  EXPECT_TRUE(after);
}

TEST_F(GpuSerials, ALostDeviceReleasesEveryWaiter) {
  bring_up({"frame", "defer"});
  Gate gate;
  gpu::queue_submit([&](gpu::Frame&) { gate.wait(); }, false, false, false);
  std::vector<uint64_t> serials;
  for (int i = 0; i < 4; ++i) serials.push_back(gpu::queue_submit([](gpu::Frame&) {}, false, false, false));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (uint64_t s : serials)
    waiters.emplace_back([&, s] {
      // The 20 second timeout is far above the 2 second limit checked below, so a waiter that
      // merely timed out cannot pass for a released one.
      if (gpu::wait_serial(s, 20 * kSecond)) ++released;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = std::chrono::steady_clock::now();
  dev().lost.store(true);
  for (std::thread& t : waiters) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(released.load(), 4);
  const uint64_t issued = gpu::last_serial();
  // A lost device takes no new serial: the call returns the last one issued and drops the job.
  EXPECT_EQ(gpu::queue_submit([](gpu::Frame&) { ADD_FAILURE() << "a job ran on a lost device"; }, true, true, false),
            issued);
  EXPECT_EQ(gpu::last_serial(), issued);
  EXPECT_TRUE(gpu::wait_serial(issued, gpu::kNoTimeout));
  // The gate stayed shut until here, which shows that the waiters were not released by their jobs
  // completing. finish needs the render thread free again.
  gate.open();
  gpu::finish();
  gpu::tear_down();
  dev().lost.store(false);
}

// A failed submission is signalled from the host, but only once the batch
// queued before it is complete.
std::atomic<bool> g_fail_submit{false};
Intercept<PFN_vkQueueSubmit2>* g_submit = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
  // The exchange makes the failure one-shot. The driver is never called, so none of that
  // submission's commands run.
  if (g_fail_submit.exchange(false)) return VK_ERROR_OUT_OF_HOST_MEMORY;
  return g_submit->real()(q, n, s, f);
}

TEST_F(GpuSerials, AFailedSubmitSignalsOnlyAfterTheEarlierBatch) {
  bring_up();
  Intercept<PFN_vkQueueSubmit2> submit(&vkQueueSubmit2, failing_submit);
  g_submit = &submit;
  Words words(dev(), 8);
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  VkSemaphore held = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateSemaphore(dev().device, &info, nullptr, &held), VK_SUCCESS);

  const uint64_t first = gpu::queue_record([&](gpu::Frame& f) {
    f.slot->wait_semaphore = held;
    f.slot->wait_value = 1;
    words.record(f.cmd, 0, 0x7777);
  });
  // The hook fails whichever submission comes next, so it is armed only after the first job, whose
  // work has to reach the queue.
  g_fail_submit = true;
  const uint64_t failed = gpu::queue_submit([&](gpu::Frame& f) { words.record(f.cmd, 1, 0x8888); }, false, false,
                                            false);
  // Timeline values only rise, so signalling this serial from the host now would also mark the
  // first one complete while the GPU still holds it.
  EXPECT_FALSE(gpu::wait_serial(failed, 200000000ull)) << "the host signal overtook the pending batch";
  EXPECT_LT(gpu::poll_completed(), first);

  VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  signal.semaphore = held;
  signal.value = 1;
  ASSERT_EQ(vkSignalSemaphore(dev().device, &signal), VK_SUCCESS);
  EXPECT_TRUE(gpu::wait_serial(failed, 5 * kSecond));
  EXPECT_EQ(words.read(0), 0x7777u);
  EXPECT_EQ(words.read(1), 0u) << "the failed batch's work ran";
  const uint64_t after = gpu::queue_record([&](gpu::Frame& f) { words.record(f.cmd, 2, 0x9999); });
  EXPECT_TRUE(gpu::wait_serial(after, 5 * kSecond));
  EXPECT_EQ(words.read(2), 0x9999u);
  gpu::finish();
  vkDestroySemaphore(dev().device, held, nullptr);
}

}  // namespace
}  // namespace nvngpu
