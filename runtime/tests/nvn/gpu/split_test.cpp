// Recording splits driven by a fake temporal upscaler with timeline
// semaphores of its own: it waits for the first part's signal, then
// signals the semaphore the rest of the job waits for.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "device_fixture.h"
#include "guest/kit.h"
#include "nvn/gpu/splitter.h"
#include "nvn/gpu/upper_calls.h"

namespace gpu = zolt::nvn::gpu;

namespace nvndevice {
namespace {

using zolt::gputest::Intercept;

// What the first parts waited for, by the value they signal.
struct SeenSplit {
  uint64_t signal_value;
  std::vector<std::pair<VkSemaphore, uint64_t>> waits;
};
std::mutex g_seen_mu;
std::vector<SeenSplit> g_seen;
VkSemaphore g_watch = VK_NULL_HANDLE;
Intercept<PFN_vkQueueSubmit2>* g_split_submit = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL watching_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < s[i].signalSemaphoreInfoCount; ++j) {
      if (s[i].pSignalSemaphoreInfos[j].semaphore != g_watch) continue;
      SeenSplit seen{s[i].pSignalSemaphoreInfos[j].value, {}};
      for (uint32_t k = 0; k < s[i].waitSemaphoreInfoCount; ++k)
        seen.waits.emplace_back(s[i].pWaitSemaphoreInfos[k].semaphore, s[i].pWaitSemaphoreInfos[k].value);
      std::lock_guard hold(g_seen_mu);
      g_seen.push_back(seen);
    }
  }
  return g_split_submit->real()(q, n, s, f);
}

// The upscaler's side: two timelines of its own, one the first parts
// signal and one the rest of the job waits for.
class FakeUpscaler {
 public:
  explicit FakeUpscaler(zolt::gfx::Device& dev) : dev_(dev) {
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
    vkCreateSemaphore(dev.device, &info, nullptr, &done);
    vkCreateSemaphore(dev.device, &info, nullptr, &go);
  }
  ~FakeUpscaler() {
    vkDestroySemaphore(dev_.device, done, nullptr);
    vkDestroySemaphore(dev_.device, go, nullptr);
  }
  // Its work for the first n splits is already done: the semaphore the
  // rest waits for stands at n. (A thread answering each first part in
  // turn makes the validation layer's semaphore bookkeeping stall on a
  // loaded machine, which it reports as its own bug.)
  void answer(uint64_t n) {
    VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
    signal.semaphore = go;
    signal.value = n;
    vkSignalSemaphore(dev_.device, &signal);
  }
  uint64_t done_value() {
    uint64_t v = 0;
    vkGetSemaphoreCounterValue(dev_.device, done, &v);
    return v;
  }
  VkSemaphore done = VK_NULL_HANDLE;  // the first parts signal it
  VkSemaphore go = VK_NULL_HANDLE;    // the rest waits for it

 private:
  zolt::gfx::Device& dev_;
};

TEST_F(DeviceGpuTest, TwoSplitsInOneJobTakeTwoSparesAndChainTheirWaits) {
  for (const char* thread : {"off", "on"}) {
    SCOPED_TRACE(thread);
    up({.submit_thread = thread});
    const zolt::gfx::RecordingSplitter splitter = zolt::gfx::temporal_splitter();
    ASSERT_EQ(splitter.prepare, &gpu::split_prepare);
    FakeUpscaler upscaler(dev());
    g_watch = upscaler.done;
    {
      std::lock_guard hold(g_seen_mu);
      g_seen.clear();
    }
    Intercept<PFN_vkQueueSubmit2> submit(&vkQueueSubmit2, watching_submit);
    g_split_submit = &submit;
    upscaler.answer(2);
    Words words(dev(), 4);
    uint64_t spares = 0;
    const uint64_t serial = gpu::queue_record([&](gpu::Frame& f) {
      words.record(f.cmd, 0, 1);
      ASSERT_TRUE(splitter.prepare(f.cmd));
      ASSERT_TRUE(splitter.prepare(f.cmd));  // prepared already: no second spare
      EXPECT_EQ(f.slot->spare_used, 1u);
      VkCommandBuffer next = splitter.split(f.cmd, upscaler.done, 1, upscaler.go, 1);
      ASSERT_NE(next, VK_NULL_HANDLE);
      ASSERT_EQ(f.cmd, next);
      words.record(f.cmd, 1, 2);
      ASSERT_TRUE(splitter.prepare(f.cmd));
      next = splitter.split(f.cmd, upscaler.done, 2, upscaler.go, 2);
      ASSERT_NE(next, VK_NULL_HANDLE);
      words.record(f.cmd, 2, 3);
      spares = f.slot->spare_used;
    });
    EXPECT_EQ(spares, 2u);
    EXPECT_TRUE(gpu::wait_serial(serial, 5 * kSecond));
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(words.read(i), i + 1);
    EXPECT_TRUE(eventually([&] { return upscaler.done_value() == 2; }));
    {
      std::lock_guard hold(g_seen_mu);
      ASSERT_EQ(g_seen.size(), 2u);
      EXPECT_EQ(g_seen[0].signal_value, 1u);
      EXPECT_TRUE(g_seen[0].waits.empty());
      ASSERT_EQ(g_seen[1].waits.size(), 1u);
      EXPECT_EQ(g_seen[1].waits[0].first, upscaler.go);
      EXPECT_EQ(g_seen[1].waits[0].second, 1u);
    }
    std::string report = gpu::gpu_report();
    EXPECT_NE(report.find("recording splits: "), std::string::npos) << report;
    gpu::finish();
    TearDown();
    if (HasFatalFailure()) return;
    SetUp();
  }
  EXPECT_EQ(zolt::gfx::temporal_splitter().prepare, nullptr);
}

// The first part's submission fails: the upscaler waits on the host for
// the value the part would have signalled, so it is signalled from there,
// also when the submission is where the device turns out lost.
VkResult g_split_fails_with = VK_SUCCESS;

VKAPI_ATTR VkResult VKAPI_CALL failing_split_submit(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < s[i].signalSemaphoreInfoCount; ++j) {
      if (s[i].pSignalSemaphoreInfos[j].semaphore == g_watch) return g_split_fails_with;
    }
  }
  return g_split_submit->real()(q, n, s, f);
}

TEST_F(DeviceGpuTest, AFailedFirstPartIsSignalledFromTheHost) {
  for (const VkResult failure : {VK_ERROR_OUT_OF_DEVICE_MEMORY, VK_ERROR_DEVICE_LOST}) {
    for (const char* thread : {"off", "on"}) {
      SCOPED_TRACE(testing::Message() << "result " << failure << ", submit thread " << thread);
      up({.submit_thread = thread});
      const zolt::gfx::RecordingSplitter splitter = zolt::gfx::temporal_splitter();
      FakeUpscaler upscaler(dev());
      g_watch = upscaler.done;
      g_split_fails_with = failure;
      Intercept<PFN_vkQueueSubmit2> submit(&vkQueueSubmit2, failing_split_submit);
      g_split_submit = &submit;
      upscaler.answer(1);
      const uint64_t serial = gpu::queue_record([&](gpu::Frame& f) {
        ASSERT_TRUE(splitter.prepare(f.cmd));
        ASSERT_NE(splitter.split(f.cmd, upscaler.done, 5, upscaler.go, 1), VK_NULL_HANDLE);
      });
      EXPECT_TRUE(gpu::wait_serial(serial, 5 * kSecond));
      EXPECT_TRUE(eventually([&] { return upscaler.done_value() == 5; })) << upscaler.done_value();
      EXPECT_EQ(dev().lost.load(), failure == VK_ERROR_DEVICE_LOST);
      gpu::finish();
      TearDown();
      dev().lost.store(false);
      if (HasFatalFailure()) return;
      SetUp();
    }
  }
}

TEST_F(DeviceGpuTest, SplitsAreRefusedOutsideTheirJobOnceEachReason) {
  up();
  zolt::test::LogCapture log;
  VkCommandBuffer other = VK_NULL_HANDLE;
  bool refused_foreign = false, refused_unsignalled = false;
  gpu::queue_record([&](gpu::Frame& f) {
    other = f.cmd;
    // Started on the render thread while this job holds the latest serial:
    // recorded on the unsignalled path.
    gpu::queue_record([&](gpu::Frame& inner) {
      refused_unsignalled = !gpu::split_prepare(inner.cmd) && !gpu::split_prepare(inner.cmd);
    });
  });
  gpu::queue_record([&](gpu::Frame&) { refused_foreign = !gpu::split_prepare(other) && !gpu::split_prepare(other); });
  EXPECT_TRUE(refused_foreign);
  EXPECT_TRUE(refused_unsignalled);
  EXPECT_FALSE(gpu::split_prepare(other));  // off the render thread: refused, nothing logged
  EXPECT_EQ(gpu::split_recording(other, VK_NULL_HANDLE, 1, VK_NULL_HANDLE, 1), VK_NULL_HANDLE);
  EXPECT_EQ(log.count("recording split refused (not the command buffer being recorded)"), 1u);
  EXPECT_EQ(log.count("recording split refused (a submission that signals nothing)"), 1u);

  // A query open in the job's command buffer would be split across two.
  const gpu::UpperCalls before = gpu::upper_calls();
  gpu::UpperCalls with_query = before;
  with_query.queries_open = [] { return true; };
  gpu::set_upper_calls(with_query);
  bool refused_query = false;
  size_t spares = 0;
  gpu::queue_record([&](gpu::Frame& f) {
    refused_query = !gpu::split_prepare(f.cmd) && !gpu::split_prepare(f.cmd);
    spares = f.slot->spare_used;
  });
  gpu::set_upper_calls(before);
  EXPECT_TRUE(refused_query);
  EXPECT_EQ(spares, 0u);
  EXPECT_EQ(log.count("recording split refused (a query is open in it)"), 1u);
}

}  // namespace
}  // namespace nvndevice
