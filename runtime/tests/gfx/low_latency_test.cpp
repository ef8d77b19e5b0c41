// The low-latency controller on the shared lavapipe device: in-flight
// pacing without any extension, then Reflex and Anti-Lag 2 through entry
// points the test answers itself (no driver here has either).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "gfx/extras_state.h"
#include "gfx/low_latency.h"
#include "gfx/pacing.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"
#include "renderer_kit.h"

namespace {

using namespace zolt::gfx;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void use_latency(uint8_t mode, int32_t frames_ahead) {
  Settings s;
  s.latency_mode = mode;
  s.frames_ahead = frames_ahead;
  set_settings(s);
}

class LowLatencyTest : public zolt::gputest::GpuTest {};

TEST_F(LowLatencyTest, WithoutExtensionsTheControllerStillPacesFramesInFlight) {
  zolt::test::LogCapture log;
  use_latency(2, 1);
  LowLatency l(dev());
  EXPECT_STREQ(l.backend_name(), "none");
  EXPECT_FALSE(l.active);
  EXPECT_EQ(l.backend, 0);
  EXPECT_EQ(log.count("low latency requested, but the GPU has neither VK_NV_low_latency2 (with present id) nor "
                      "VK_AMD_anti_lag: off"),
            1u);
  EXPECT_EQ(log.count("low latency: off (mode 2, backend none)"), 1u);
  EXPECT_FALSE(l.paces_frames());

  l.present_begin();  // a present happened: waits count from here
  l.sim_begin();
  l.present_begin();
  l.sim_begin();
  const auto t0 = Clock::now();
  l.sim_begin();  // one frame waits for presentation: this one may begin
  EXPECT_LT(ms_since(t0), 30.0);
  Clock::time_point presenting{};
  const auto t1 = Clock::now();
  std::thread render([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    presenting = Clock::now();
    l.present_begin();
  });
  l.sim_begin();  // two would wait: it is held until the present
  const auto began = Clock::now();
  render.join();
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // A loaded host may run this thread late, but never before the present it waits for.
  EXPECT_GE(ms(began - presenting), 0.0) << "began before the present";
  EXPECT_LT(ms(began - t1), 95.0) << "held until the 100 ms give-up";
  EXPECT_EQ(l.stats().frames, 4u);
}

// With the frame trace on, every frame leaves its queue length, simulation,
// input and present marks, each carrying the simulated frame's id.
TEST_F(LowLatencyTest, FrameTraceMarksEachFramesSimulationInputAndPresent) {
  const std::string path = zolt::rtest::temp_dir("lowlat_trace") + "/trace.txt";
  ASSERT_TRUE(zolt::rtest::start_trace(path));
  use_latency(0, 1);
  LowLatency l(dev());
  for (int frame = 0; frame < 2; ++frame) {
    l.sim_begin();
    l.input_sample();
    l.present_begin();
    l.present_end();
  }
  const std::vector<std::string> want = {"lat.inflight 0", "lat.sim 1",     "lat.input 1",       "lat.present 1",
                                         "lat.present_end 1", "lat.inflight 0", "lat.sim 2",     "lat.input 2",
                                         "lat.present 2",     "lat.present_end 2"};
  EXPECT_EQ(zolt::rtest::wait_trace_events(path, "lat.", want.size()), want);
  zolt::ft::g_on.store(0);
}

TEST_F(LowLatencyTest, WaitsGiveUpAfter100MsAndEmptyTheQueue) {
  struct Case {
    const char* name;
    int32_t frames_ahead;
    int begun_before;  // unpresented frames when the timed call comes
    bool waits;
  };
  const Case cases[] = {
      {"one ahead, one unpresented", 1, 1, false},
      {"one ahead, two unpresented", 1, 2, true},
      {"none ahead, one unpresented", 0, 1, true},
      {"off", -1, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_latency(2, c.frames_ahead);
    LowLatency l(dev());
    l.present_begin();
    for (int i = 0; i < c.begun_before; ++i) l.sim_begin();  // none of these has to wait
    const auto t0 = Clock::now();
    l.wait_in_flight();
    const double waited = ms_since(t0);
    if (c.waits) {
      EXPECT_GE(waited, 95.0);
      EXPECT_LT(waited, 400.0);
      const auto t1 = Clock::now();
      l.wait_in_flight();  // emptied: no wait now
      EXPECT_LT(ms_since(t1), 20.0);
    } else {
      EXPECT_LT(waited, 20.0);
    }
  }
}

TEST_F(LowLatencyTest, InFlightIdsAreBoundedAndPresentIdsNeverGoBack) {
  use_latency(2, -1);
  LowLatency l(dev());
  EXPECT_EQ(l.present_begin(), 1u);  // nothing begun: last id + 1
  for (int i = 0; i < 17; ++i) l.sim_begin();
  // Ids 2..17 are kept; id 1 was dropped.
  EXPECT_EQ(l.present_begin(), 2u);
  EXPECT_EQ(l.present_sim_id(), 2u);
  uint64_t last = 2;
  for (int i = 0; i < 15; ++i) {
    const uint64_t id = l.present_begin();
    EXPECT_GT(id, last);
    EXPECT_EQ(l.present_sim_id(), uint32_t(3 + i));
    last = id;
  }
  // An empty queue, then a frame whose simulation id lags behind.
  EXPECT_EQ(l.present_begin(), last + 1);
  EXPECT_EQ(l.present_sim_id(), 0u);
  for (int i = 0; i < 3; ++i) {
    const uint64_t id = l.present_begin();
    EXPECT_EQ(id, last + 2 + i);
  }
  l.sim_begin();  // id 18, behind the present ids
  const uint64_t id = l.present_begin();
  EXPECT_EQ(l.present_sim_id(), 18u);
  EXPECT_EQ(id, last + 5);
}

TEST_F(LowLatencyTest, LatencyOffWithBoundaryPacingKeepsInFlightPacing) {
  use_latency(0, 1);
  LowLatency l(dev());
  EXPECT_FALSE(l.active);
  l.present_begin();
  l.sim_begin();
  l.sim_begin();
  const auto t0 = Clock::now();
  l.sim_begin();  // pace "main": the controller still holds a third frame
  EXPECT_GE(ms_since(t0), 95.0);
}

// ---- Reflex and Anti-Lag through entry points of the test's own ----

struct Call {
  std::string fn;
  uint32_t marker = 0;
  uint64_t id = 0;
  bool under_queue_lock = false;
};

struct Driver {
  zolt::gfx::Device* dev = nullptr;
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<uint32_t> intervals;
  std::vector<uint32_t> modes;  // lowLatencyMode per sleep-mode call
  int sleeps = 0;
  uint64_t reported = 0;  // reports handed out so far
  VkResult sleep_mode_result = VK_SUCCESS;
  // When not empty, the reports of the next poll in place of the default one.
  std::vector<std::vector<uint64_t>> next_reports;
};
Driver g_driver;

// Whether the calling thread (or anyone) holds the queue lock: another
// thread tries to take it.
bool queue_lock_held() {
  bool held = false;
  std::thread probe([&] {
    if (g_driver.dev->queue_mutex.try_lock()) {
      g_driver.dev->queue_mutex.unlock();
    } else {
      held = true;
    }
  });
  probe.join();
  return held;
}

void record(const char* fn, uint32_t marker, uint64_t id) {
  const bool held = queue_lock_held();
  std::lock_guard hold(g_driver.mu);
  g_driver.calls.push_back({fn, marker, id, held});
}

struct SleepModeInfo {
  VkStructureType sType;
  const void* pNext;
  VkBool32 lowLatencyMode;
  VkBool32 lowLatencyBoost;
  uint32_t minimumIntervalUs;
};
struct SleepInfo {
  VkStructureType sType;
  const void* pNext;
  VkSemaphore signalSemaphore;
  uint64_t value;
};
struct MarkerInfo {
  VkStructureType sType;
  const void* pNext;
  uint64_t presentID;
  uint32_t marker;
};
struct FrameReport {
  VkStructureType sType;
  void* pNext;
  uint64_t t[14];  // presentID, input sample, sim start, sim end, ... gpu render end
};
struct GetMarkerInfo {
  VkStructureType sType;
  const void* pNext;
  uint32_t timingCount;
  FrameReport* pTimings;
};
struct AntiLagPresentationInfo {
  VkStructureType sType;
  void* pNext;
  uint32_t stage;
  uint64_t frameIndex;
};
struct AntiLagData {
  VkStructureType sType;
  const void* pNext;
  uint32_t mode;
  uint32_t maxFPS;
  const AntiLagPresentationInfo* pPresentationInfo;
};

VKAPI_ATTR VkResult VKAPI_CALL fake_set_sleep_mode(VkDevice, VkSwapchainKHR, const SleepModeInfo* info) {
  EXPECT_EQ(info->sType, static_cast<VkStructureType>(1000505000));
  record("sleep_mode", 0, 0);
  std::lock_guard hold(g_driver.mu);
  g_driver.intervals.push_back(info->minimumIntervalUs);
  g_driver.modes.push_back(info->lowLatencyMode);
  return g_driver.sleep_mode_result;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_sleep(VkDevice device, VkSwapchainKHR, const SleepInfo* info) {
  EXPECT_EQ(info->sType, static_cast<VkStructureType>(1000505001));
  record("sleep", 0, info->value);
  {
    std::lock_guard hold(g_driver.mu);
    ++g_driver.sleeps;
  }
  // The driver signals the semaphore when the frame may start.
  VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  signal.semaphore = info->signalSemaphore;
  signal.value = info->value;
  return vkSignalSemaphore(device, &signal);
}

VKAPI_ATTR void VKAPI_CALL fake_set_marker(VkDevice, VkSwapchainKHR, const MarkerInfo* info) {
  EXPECT_EQ(info->sType, static_cast<VkStructureType>(1000505002));
  record("marker", info->marker, info->presentID);
}

// One report per call pair: present id 1 with input 1 ms, sim start 0.9 ms,
// GPU end 5 ms and present end 6 ms after some origin.
VKAPI_ATTR void VKAPI_CALL fake_get_timings(VkDevice, VkSwapchainKHR, GetMarkerInfo* info) {
  record("timings", 0, 0);
  if (!g_driver.next_reports.empty()) {
    const auto& list = g_driver.next_reports;
    if (info->pTimings) {
      for (size_t i = 0; i < list.size() && i < info->timingCount; ++i) {
        std::memset(info->pTimings[i].t, 0, sizeof info->pTimings[i].t);
        for (size_t k = 0; k < list[i].size(); ++k) info->pTimings[i].t[k] = list[i][k];
      }
      g_driver.next_reports.clear();
    } else {
      info->timingCount = static_cast<uint32_t>(list.size());
    }
    return;
  }
  if (!info->pTimings) {
    info->timingCount = g_driver.reported == 0 ? 1 : 0;
    return;
  }
  FrameReport& r = info->pTimings[0];
  std::memset(r.t, 0, sizeof r.t);
  r.t[0] = 1;       // presentID
  r.t[1] = 1000;    // inputSampleTimeUs
  r.t[2] = 900;     // simStartTimeUs
  r.t[7] = 6000;    // presentEndTimeUs
  r.t[13] = 5000;   // gpuRenderEndTimeUs
  info->timingCount = 1;
  ++g_driver.reported;
}

std::vector<AntiLagPresentationInfo> g_anti_lag;
std::vector<uint32_t> g_anti_lag_fps;
VKAPI_ATTR void VKAPI_CALL fake_anti_lag(VkDevice, const AntiLagData* data) {
  EXPECT_EQ(data->sType, static_cast<VkStructureType>(1000476001));
  EXPECT_EQ(data->mode, 1u);
  g_anti_lag.push_back(*data->pPresentationInfo);
  g_anti_lag_fps.push_back(data->maxFPS);
}

PFN_vkGetDeviceProcAddr g_real_gdpa = nullptr;
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_gdpa(VkDevice device, const char* name) {
  const std::string n = name;
  if (n == "vkSetLatencySleepModeNV") return reinterpret_cast<PFN_vkVoidFunction>(fake_set_sleep_mode);
  if (n == "vkLatencySleepNV") return reinterpret_cast<PFN_vkVoidFunction>(fake_sleep);
  if (n == "vkSetLatencyMarkerNV") return reinterpret_cast<PFN_vkVoidFunction>(fake_set_marker);
  if (n == "vkGetLatencyTimingsNV") return reinterpret_cast<PFN_vkVoidFunction>(fake_get_timings);
  if (n == "vkAntiLagUpdateAMD") return reinterpret_cast<PFN_vkVoidFunction>(fake_anti_lag);
  return g_real_gdpa(device, name);
}

// The shared device, told it has the extensions while the test runs.
class FakeExtensions : public LowLatencyTest {
 protected:
  void SetUp() override {
    LowLatencyTest::SetUp();
    // One process may run every test: each starts with a driver that saw nothing.
    {
      std::lock_guard hold(g_driver.mu);
      g_driver.calls.clear();
      g_driver.intervals.clear();
      g_driver.modes.clear();
      g_driver.sleeps = 0;
      g_driver.reported = 0;
      g_driver.sleep_mode_result = VK_SUCCESS;
      g_driver.next_reports.clear();
    }
    g_anti_lag.clear();
    g_anti_lag_fps.clear();
    g_driver.dev = &dev();
    saved_reflex_ = dev().low_latency2;
    saved_anti_lag_ = dev().anti_lag;
    intercept_ = std::make_unique<zolt::gputest::Intercept<PFN_vkGetDeviceProcAddr>>(&vkGetDeviceProcAddr, fake_gdpa);
    g_real_gdpa = intercept_->real();
  }
  void TearDown() override {
    intercept_.reset();
    dev().low_latency2 = saved_reflex_;
    dev().anti_lag = saved_anti_lag_;
    LowLatencyTest::TearDown();
  }
  std::vector<Call> markers() {
    std::lock_guard hold(g_driver.mu);
    std::vector<Call> out;
    for (const Call& c : g_driver.calls) {
      if (c.fn == "marker") out.push_back(c);
    }
    return out;
  }
  std::unique_ptr<zolt::gputest::Intercept<PFN_vkGetDeviceProcAddr>> intercept_;
  bool saved_reflex_ = false;
  bool saved_anti_lag_ = false;
};

const VkSwapchainKHR kSwapchain = reinterpret_cast<VkSwapchainKHR>(uintptr_t(0x5c0));

TEST_F(FakeExtensions, ReflexMarksEveryFrameInOrderUnderTheQueueLock) {
  dev().low_latency2 = true;
  use_latency(2, 1);
  lowlat_note_cap(60);
  LowLatency l(dev());
  ASSERT_TRUE(l.active);
  EXPECT_EQ(l.backend, 1);
  EXPECT_STREQ(l.backend_name(), "NVIDIA Reflex (VK_NV_low_latency2)");

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  const VkBaseInStructure tail{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO, nullptr};
  info.pNext = &tail;
  l.prepare_swapchain(&info);
  const auto* head = static_cast<const VkBaseInStructure*>(info.pNext);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->sType, static_cast<VkStructureType>(1000505007));
  EXPECT_EQ(reinterpret_cast<const VkBool32*>(head + 1)[0], VK_TRUE);  // latencyModeEnable
  EXPECT_EQ(head->pNext, &tail);

  l.swapchain_created(kSwapchain);
  EXPECT_TRUE(l.paces_frames());
  for (int frame = 0; frame < 2; ++frame) {
    l.sim_begin();
    l.input_sample();
    l.submit_begin();
    l.submit_begin();  // once per presented frame
    const uint64_t id = l.present_begin();
    EXPECT_EQ(id, uint64_t(frame + 1));
    l.present_end();
  }
  const std::vector<Call> got = markers();
  const uint32_t order[] = {0, 6, 1, 2, 3, 4, 5};  // sim start, input, sim end, submit start/end, present start/end
  ASSERT_EQ(got.size(), 14u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].marker, order[i % 7]) << i;
    EXPECT_EQ(got[i].id, i / 7 + 1) << i;
  }
  std::lock_guard hold(g_driver.mu);
  for (const Call& c : g_driver.calls) EXPECT_TRUE(c.under_queue_lock) << c.fn;
  EXPECT_EQ(g_driver.sleeps, 2);
  ASSERT_FALSE(g_driver.intervals.empty());
  EXPECT_EQ(g_driver.intervals.back(), 16666u);

  const LowLatency::Stats s = l.stats();
  EXPECT_EQ(s.driver_reports, 1u);
  EXPECT_DOUBLE_EQ(s.input_to_gpu_end_ms, 4.0);
  EXPECT_DOUBLE_EQ(s.sim_to_present_ms, 5.1);
  EXPECT_EQ(s.frames, 2u);
}

// Each driver average is over the reports that give its value: one without
// a simulation start adds to input->GPU end only.
TEST_F(FakeExtensions, DriverReportsAverageWhatEachReportGives) {
  dev().low_latency2 = true;
  use_latency(2, 1);
  LowLatency l(dev());
  l.swapchain_created(kSwapchain);
  // presentID, input, sim start, sim end, submit start/end, present start,
  // present end, driver start/end, queue start/end, GPU start, GPU end (us)
  g_driver.next_reports = {
      {5, 1000, 900, 0, 0, 0, 0, 6000, 0, 0, 0, 0, 0, 5000},  // GPU end 4 ms, present 5.1 ms after sim start
      {6, 2000, 0, 0, 0, 0, 0, 7000, 0, 0, 0, 0, 0, 4000},    // no sim start: GPU end 2 ms only
      {4, 1000, 900, 0, 0, 0, 0, 6000, 0, 0, 0, 0, 0, 9000},  // not above the highest id taken
      {7, 0, 900, 0, 0, 0, 0, 6000, 0, 0, 0, 0, 0, 9000},     // no input sample
      {8, 9000, 900, 0, 0, 0, 0, 9500, 0, 0, 0, 0, 0, 8000},  // input after the GPU end
  };
  l.sim_begin();
  ASSERT_TRUE(g_driver.next_reports.empty()) << "the controller did not poll the reports";
  const LowLatency::Stats s = l.stats();
  EXPECT_EQ(s.driver_reports, 2u);
  EXPECT_DOUBLE_EQ(s.input_to_gpu_end_ms, 3.0);
  EXPECT_DOUBLE_EQ(s.sim_to_present_ms, 5.1);
}

TEST_F(FakeExtensions, ReflexIntervalFollowsTheCap) {
  dev().low_latency2 = true;
  use_latency(3, 1);
  LowLatency l(dev());
  lowlat_set(&l);
  l.swapchain_created(kSwapchain);
  struct Case {
    double cap;
    uint32_t interval;
    bool paces;
  };
  const Case cases[] = {{60, 16666, true}, {144, 6944, true}, {0, 0, false}, {-3, 0, false}};
  for (const Case& c : cases) {
    lowlat_note_cap(c.cap);
    std::lock_guard hold(g_driver.mu);
    ASSERT_FALSE(g_driver.intervals.empty());
    EXPECT_EQ(g_driver.intervals.back(), c.interval) << c.cap;
    EXPECT_EQ(l.paces_frames(), c.paces) << c.cap;
  }
  lowlat_set(nullptr);
}

TEST_F(FakeExtensions, AFailedSleepModeStopsMarkersUntilACallSucceeds) {
  zolt::test::LogCapture log;
  dev().low_latency2 = true;
  use_latency(2, -1);
  LowLatency l(dev());
  g_driver.sleep_mode_result = VK_ERROR_INITIALIZATION_FAILED;
  l.set_cap_fps(60);
  l.swapchain_created(kSwapchain);
  EXPECT_EQ(log.count("vkSetLatencySleepModeNV failed (-3)"), 1u);
  l.sim_begin();
  l.present_begin();
  EXPECT_TRUE(markers().empty());
  EXPECT_FALSE(l.paces_frames());
  g_driver.sleep_mode_result = VK_SUCCESS;
  l.set_cap_fps(30);
  EXPECT_EQ(log.count("Reflex sleep mode set: low latency on, boost off, interval 33333 us"), 1u);
  l.sim_begin();
  EXPECT_FALSE(markers().empty());
}

uint64_t g_clock_ns = 10000000000ull;
uint64_t test_clock() { return g_clock_ns; }

TEST_F(FakeExtensions, AbToggleFlipsTheStateAtItsPeriod) {
  dev().low_latency2 = true;
  use_latency(2, -1);
  zolt::config_set("latency", "ab_toggle_s", "0.05");
  detail::pace_set_clock(test_clock);
  LowLatency l(dev());
  l.set_cap_fps(60);
  l.swapchain_created(kSwapchain);
  auto modes = [] {
    std::lock_guard hold(g_driver.mu);
    return g_driver.modes;
  };
  const size_t before = modes().size();
  g_clock_ns += 20000000;  // 20 ms: not yet
  l.sim_begin();
  EXPECT_EQ(modes().size(), before);
  EXPECT_EQ(g_driver.sleeps, 1);
  g_clock_ns += 40000000;  // 60 ms: off
  l.sim_begin();
  ASSERT_EQ(modes().size(), before + 1);
  EXPECT_EQ(modes().back(), VK_FALSE);
  EXPECT_EQ(g_driver.sleeps, 1);  // no driver sleep while off
  EXPECT_FALSE(l.paces_frames());
  g_clock_ns += 30000000;  // 90 ms: still off
  l.sim_begin();
  EXPECT_EQ(modes().size(), before + 1);
  g_clock_ns += 30000000;  // 120 ms: on again
  l.sim_begin();
  ASSERT_EQ(modes().size(), before + 2);
  EXPECT_EQ(modes().back(), VK_TRUE);
  EXPECT_EQ(g_driver.sleeps, 2);
  detail::pace_set_clock(nullptr);
  zolt::config_clear();
}

TEST_F(FakeExtensions, AntiLagMarksInputAndPresentStages) {
  dev().anti_lag = true;
  use_latency(2, -1);
  lowlat_note_cap(72.9);
  LowLatency l(dev());
  ASSERT_TRUE(l.active);
  EXPECT_EQ(l.backend, 2);
  EXPECT_STREQ(l.backend_name(), "AMD Anti-Lag 2 (VK_AMD_anti_lag)");
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  l.prepare_swapchain(&info);
  EXPECT_EQ(info.pNext, nullptr);  // only Reflex chains anything
  EXPECT_FALSE(l.paces_frames());
  l.sim_begin();
  const uint64_t id = l.present_begin();
  ASSERT_EQ(g_anti_lag.size(), 2u);
  EXPECT_EQ(g_anti_lag[0].stage, 0u);
  EXPECT_EQ(g_anti_lag[0].frameIndex, 1u);
  EXPECT_EQ(g_anti_lag[1].stage, 1u);
  EXPECT_EQ(g_anti_lag[1].frameIndex, id);
  EXPECT_EQ(g_anti_lag_fps[0], 72u);
  EXPECT_TRUE(markers().empty());
}

TEST_F(FakeExtensions, ADeviceWithoutTheEntryPointsRunsNoBackEnd) {
  intercept_.reset();  // the driver's own answers: lavapipe has none of them
  dev().low_latency2 = true;
  dev().anti_lag = true;
  use_latency(2, 1);
  LowLatency l(dev());
  EXPECT_FALSE(l.active);
  EXPECT_STREQ(l.backend_name(), "none");
  l.swapchain_created(kSwapchain);
  l.sim_begin();
  l.present_begin();
}

}  // namespace
