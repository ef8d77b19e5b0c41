/*
 * Shortens the queue between input and presentation, through a driver extension where there is
 * one, and measures the outcome. A frame passes through sim_begin, input_sample, submit_begin,
 * present_begin and present_end: sim_begin waits for earlier frames, the GPU and the driver, then
 * queues a new id, and present_begin removes the oldest id and wakes a waiting sim_begin. Where
 * both locks are held, the device's queue lock is taken before the mutex; taking them the other
 * way round could deadlock. Driver calls that name the swapchain run under the queue lock.
 */
#include "gfx/low_latency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/ftrace.h"
#include "core/log.h"
#include "gfx/extras_state.h"
#include "gfx/frame_limiter.h"
#include "gfx/keys.h"
#include "gfx/pacing.h"
#include "gfx/vk_device.h"

namespace zolt::gfx {
namespace {

constexpr const char* kLowLatencyTag = "lowlat";

// The two extensions are newer than the Vulkan headers here: their records
// and entry points, as the registry defines them.
constexpr auto kLatencySleepModeInfo = static_cast<VkStructureType>(1000505000);
constexpr auto kLatencySleepInfo = static_cast<VkStructureType>(1000505001);
constexpr auto kSetLatencyMarkerInfo = static_cast<VkStructureType>(1000505002);
constexpr auto kGetLatencyMarkerInfo = static_cast<VkStructureType>(1000505003);
constexpr auto kLatencyTimingsFrameReport = static_cast<VkStructureType>(1000505004);
constexpr auto kSwapchainLatencyCreateInfo = static_cast<VkStructureType>(1000505007);
constexpr auto kAntiLagData = static_cast<VkStructureType>(1000476001);
constexpr auto kAntiLagPresentationInfo = static_cast<VkStructureType>(1000476002);

// These numbers go to the driver as they are, so their values must not change.
enum Marker : uint32_t {
  kSimulationStart = 0,
  kSimulationEnd = 1,
  kRenderSubmitStart = 2,
  kRenderSubmitEnd = 3,
  kPresentStart = 4,
  kPresentEnd = 5,
  kInputSample = 6,
};

// This and the records below are read by the driver straight from memory: field order, types and
// sType are part of the interface.
struct SleepModeInfo {
  VkStructureType sType = kLatencySleepModeInfo;
  const void* pNext = nullptr;
  VkBool32 lowLatencyMode = VK_FALSE;
  VkBool32 lowLatencyBoost = VK_FALSE;
  uint32_t minimumIntervalUs = 0;
};
struct SleepInfo {
  VkStructureType sType = kLatencySleepInfo;
  const void* pNext = nullptr;
  VkSemaphore signalSemaphore = VK_NULL_HANDLE;
  uint64_t value = 0;
};
struct MarkerInfo {
  VkStructureType sType = kSetLatencyMarkerInfo;
  const void* pNext = nullptr;
  uint64_t presentID = 0;
  uint32_t marker = 0;
};
// Times are in microseconds. poll_reports treats an input or simulation start time of 0 as not
// reported.
struct FrameReport {
  VkStructureType sType = kLatencyTimingsFrameReport;
  void* pNext = nullptr;
  uint64_t presentID = 0;
  uint64_t inputSampleTimeUs = 0;
  uint64_t simStartTimeUs = 0;
  uint64_t simEndTimeUs = 0;
  uint64_t renderSubmitStartTimeUs = 0;
  uint64_t renderSubmitEndTimeUs = 0;
  uint64_t presentStartTimeUs = 0;
  uint64_t presentEndTimeUs = 0;
  uint64_t driverStartTimeUs = 0;
  uint64_t driverEndTimeUs = 0;
  uint64_t osRenderQueueStartTimeUs = 0;
  uint64_t osRenderQueueEndTimeUs = 0;
  uint64_t gpuRenderStartTimeUs = 0;
  uint64_t gpuRenderEndTimeUs = 0;
};
struct GetMarkerInfo {
  VkStructureType sType = kGetLatencyMarkerInfo;
  const void* pNext = nullptr;
  uint32_t timingCount = 0;
  FrameReport* pTimings = nullptr;
};
struct SwapchainLatencyCreateInfo {
  VkStructureType sType = kSwapchainLatencyCreateInfo;
  const void* pNext = nullptr;
  VkBool32 latencyModeEnable = VK_FALSE;
};
struct AntiLagPresentationInfo {
  VkStructureType sType = kAntiLagPresentationInfo;
  void* pNext = nullptr;
  uint32_t stage = 0;  // 0 input, 1 present
  uint64_t frameIndex = 0;
};
struct AntiLagData {
  VkStructureType sType = kAntiLagData;
  const void* pNext = nullptr;
  uint32_t mode = 0;  // 1 on
  uint32_t maxFPS = 0;
  const AntiLagPresentationInfo* pPresentationInfo = nullptr;
};

using PfnSetSleepMode = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const SleepModeInfo*);
using PfnSleep = VkResult(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const SleepInfo*);
using PfnSetMarker = void(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, const MarkerInfo*);
using PfnGetTimings = void(VKAPI_PTR*)(VkDevice, VkSwapchainKHR, GetMarkerInfo*);
using PfnAntiLagUpdate = void(VKAPI_PTR*)(VkDevice, const AntiLagData*);

// After 250 ms without a present, queued ids count as a stall: they are dropped and the GPU wait
// is skipped.
constexpr uint64_t kStaleNs = 250000000;
constexpr size_t kMaxInFlight = 16;
// Input stamps are stored at id % 64, so a frame's stamp is overwritten 64 ids later.
constexpr size_t kInputRing = 64;

std::atomic<LowLatency*> g_published{nullptr};
// Keeps the last cap even while no LowLatency exists; the constructor starts from it.
std::atomic<double> g_last_cap{0};
std::atomic<uint64_t (*)()> g_backlog_fn{nullptr};
std::atomic<bool (*)(int, uint64_t)> g_gpu_wait_fn{nullptr};

// The local static reads the setting at the first call and keeps that value for the life of the
// process.
int gpu_frames_ahead() {
  static const int n = int(setting(keys::kLatencyGpuFramesAhead));
  return n;
}

bool reflex_limiter() {
  static const bool on = setting(keys::kLatencyReflexLimiter);
  return on;
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// Smoothing of values read by the settings page without the mutex.
void smooth(std::atomic<double>& v, double sample, double keep) {
  // With keep at 0.95, an average of 10 and a sample of 20 give 10.5. The load and the store are
  // separate steps, so two threads smoothing the same value at once could lose a sample.
  v.store(keep * v.load(std::memory_order_relaxed) + (1.0 - keep) * sample, std::memory_order_relaxed);
}

}  // namespace

struct LowLatency::Impl {
  LowLatency* self = nullptr;
  gfx::Device* dev = nullptr;
  uint8_t latency_mode = 0;
  int32_t frames_ahead = 1;
  bool log_timings = false;
  // A member rather than a local, because prepare_swapchain links it into the caller's create info
  // and it must still exist when the swapchain is created.
  SwapchainLatencyCreateInfo latency_ci;

  PfnSetSleepMode set_sleep_mode = nullptr;
  PfnSleep sleep = nullptr;
  PfnSetMarker set_marker = nullptr;
  PfnGetTimings get_timings = nullptr;
  PfnAntiLagUpdate anti_lag_update = nullptr;

  // Guards the swapchain, the cap, the in-flight queue and the present and toggle state. The
  // atomic statistics are read without it.
  std::mutex mu;
  std::condition_variable cv;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  bool sleep_mode_set = false;
  double cap = 0;
  VkSemaphore sleep_semaphore = VK_NULL_HANDLE;
  // Raised by one for each driver sleep, since a timeline semaphore may only be signalled with
  // growing values.
  uint64_t sleep_value = 0;
  // The last id given out. Ids start at 1, which leaves 0 to mean no simulation.
  std::atomic<uint64_t> sim_counter{0};
  // Ids of frames begun but not yet presented, oldest first.
  std::deque<uint64_t> in_flight;
  uint64_t last_present_ns = 0;
  uint64_t present_id = 0;
  uint64_t present_sim = 0;
  uint64_t last_present_id = 0;
  bool submit_marked = false;
  std::atomic<uint64_t> input_ns[kInputRing]{};

  std::atomic<uint64_t> frames{0};
  std::atomic<double> sleep_ms{0};
  std::atomic<double> input_to_present_ms{0};
  std::atomic<double> input_to_gpu_end_ms{0};
  std::atomic<double> sim_to_present_ms{0};
  // While this or have_reports is false, the next sample replaces the average instead of blending
  // in. A toggle clears both, so the on and off periods do not mix.
  bool have_input_to_present = false;
  bool have_reports = false;
  std::atomic<uint64_t> reports{0};
  uint64_t last_poll_us = 0;
  uint64_t highest_report_id = 0;
  uint64_t last_timing_log_ns = 0;

  bool reflex = false;
  bool anti_lag = false;
  bool state_on = true;
  double toggle_period_s = 0;
  uint64_t next_toggle_ns = 0;
  uint64_t last_toggle_ns = 0;
  bool in_flight_pacing = false;
  bool markers_active = false;

  // When false, the per-frame calls return at once. Tracing alone is enough to keep them running.
  bool on() const { return markers_active || ft::on(); }

  // Needs the queue lock and the mutex.
  void set_mode_locked() {
    if (!reflex || swapchain == VK_NULL_HANDLE || !set_sleep_mode) return;
    SleepModeInfo info;
    info.lowLatencyMode = state_on ? VK_TRUE : VK_FALSE;
    info.lowLatencyBoost = latency_mode == 3 ? VK_TRUE : VK_FALSE;
    // The cap becomes a minimum interval in whole microseconds: 60 fps gives 16666. No cap gives
    // 0, which asks for no minimum.
    info.minimumIntervalUs = cap > 0 ? uint32_t(1e6 / cap) : 0;
    const VkResult r = set_sleep_mode(dev->device, swapchain, &info);
    // Markers, report polling and the driver sleep all require this flag, so a failed call stops
    // them until a later call succeeds.
    sleep_mode_set = r == VK_SUCCESS;
    if (!sleep_mode_set) {
      logf(LogLevel::warning, kLowLatencyTag, "vkSetLatencySleepModeNV failed (%d)", int(r));
      return;
    }
    logf(LogLevel::info, kLowLatencyTag, "Reflex sleep mode set: low latency %s, boost %s, interval %u us", on_off(state_on),
         on_off(latency_mode == 3), info.minimumIntervalUs);
  }

  // The mutex is held only to check the state and copy the handle, while the queue lock stays held
  // through the driver call.
  void marker(uint64_t id, uint32_t kind) {
    if (!reflex || !set_marker) return;
    std::lock_guard queue(dev->queue_mutex);
    VkSwapchainKHR sc;
    {
      std::lock_guard hold(mu);
      if (swapchain == VK_NULL_HANDLE || !sleep_mode_set) return;
      sc = swapchain;
    }
    MarkerInfo info;
    info.presentID = id;
    info.marker = kind;
    set_marker(dev->device, sc, &info);
  }

  void anti_lag_mark(uint32_t stage, uint64_t frame) {
    double c;
    {
      std::lock_guard hold(mu);
      if (!anti_lag || !state_on || !anti_lag_update) return;
      c = cap;
    }
    AntiLagPresentationInfo present;
    present.stage = stage;
    present.frameIndex = frame;
    AntiLagData data;
    data.mode = 1;
    // The cap is cut to a whole number, so 59.94 is sent as 59; 0 means no cap.
    data.maxFPS = c > 0 ? uint32_t(c) : 0;
    data.pPresentationInfo = &present;
    anti_lag_update(dev->device, &data);
  }

  void poll_reports() {
    if (!reflex || !get_timings) return;
    std::lock_guard queue(dev->queue_mutex);
    VkSwapchainKHR sc;
    {
      std::lock_guard hold(mu);
      if (swapchain == VK_NULL_HANDLE || !sleep_mode_set) return;
      const uint64_t now_us = pace_now_ns() / 1000;
      // Limits polling to five times a second. The time is recorded before the driver is asked, so
      // an empty answer also waits for the next turn.
      if (last_poll_us != 0 && now_us - last_poll_us < 200000) return;
      last_poll_us = now_us;
      sc = swapchain;
    }
    GetMarkerInfo info;
    // Without an array the first call only returns the count; the second fills the list. It may
    // return fewer entries, so the list is shrunk to what was really written.
    get_timings(dev->device, sc, &info);
    if (info.timingCount == 0) return;
    std::vector<FrameReport> list(info.timingCount);
    info.pTimings = list.data();
    get_timings(dev->device, sc, &info);
    list.resize(std::min<size_t>(list.size(), info.timingCount));

    std::lock_guard hold(mu);
    double gpu_sum = 0, sim_sum = 0;
    uint64_t taken = 0, sim_taken = 0;
    for (const FrameReport& r : list) {
      // The driver hands back recent frames again on each poll. Skipping ids up to the highest one
      // taken counts a report once.
      if (r.presentID <= highest_report_id) continue;
      // Times are unsigned, so a start later than its end would wrap to a huge duration; such
      // reports are skipped.
      if (r.inputSampleTimeUs == 0 || r.inputSampleTimeUs > r.gpuRenderEndTimeUs) continue;
      gpu_sum += double(r.gpuRenderEndTimeUs - r.inputSampleTimeUs) * 1e-3;
      if (r.simStartTimeUs != 0 && r.simStartTimeUs <= r.presentEndTimeUs) {
        sim_sum += double(r.presentEndTimeUs - r.simStartTimeUs) * 1e-3;
        ++sim_taken;
      }
      highest_report_id = r.presentID;
      ++taken;
    }
    if (taken == 0) return;
    // Each average is over the reports that gave its value.
    const double gpu_avg = gpu_sum / double(taken);
    if (!have_reports) {
      input_to_gpu_end_ms.store(gpu_avg, std::memory_order_relaxed);
      if (sim_taken) sim_to_present_ms.store(sim_sum / double(sim_taken), std::memory_order_relaxed);
      have_reports = true;
    } else {
      smooth(input_to_gpu_end_ms, gpu_avg, 0.9);
      if (sim_taken) smooth(sim_to_present_ms, sim_sum / double(sim_taken), 0.9);
    }
    reports.fetch_add(taken, std::memory_order_relaxed);
  }
};

LowLatency::LowLatency(gfx::Device& device) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.self = this;
  m.dev = &device;
  const Settings s = settings();
  m.latency_mode = s.latency_mode;
  m.frames_ahead = s.frames_ahead;
  m.log_timings = s.log_timings;
  m.cap = g_last_cap.load(std::memory_order_relaxed);

  // Yields null when there is no device or the loader's function pointer is not set, and callers
  // treat null as unsupported.
  auto load = [&](const char* name) {
    return device.device != VK_NULL_HANDLE && vkGetDeviceProcAddr ? vkGetDeviceProcAddr(device.device, name)
                                                                   : nullptr;
  };
  if (m.latency_mode != 0) {
    if (device.low_latency2) {
      m.set_sleep_mode = reinterpret_cast<PfnSetSleepMode>(load("vkSetLatencySleepModeNV"));
      m.sleep = reinterpret_cast<PfnSleep>(load("vkLatencySleepNV"));
      m.set_marker = reinterpret_cast<PfnSetMarker>(load("vkSetLatencyMarkerNV"));
      m.get_timings = reinterpret_cast<PfnGetTimings>(load("vkGetLatencyTimingsNV"));
    }
    if (device.anti_lag) m.anti_lag_update = reinterpret_cast<PfnAntiLagUpdate>(load("vkAntiLagUpdateAMD"));
    // A device that reports the extension without its entry points cannot run it.
    const bool reflex_calls = m.set_sleep_mode && m.sleep && m.set_marker && m.get_timings;
    // Reflex is preferred when both extensions are usable. If one of its entry points is missing,
    // Anti-Lag still gets its chance.
    if (device.low_latency2 && reflex_calls) {
      m.reflex = true;
      backend = 1;
      active = true;
    } else if (device.anti_lag && m.anti_lag_update) {
      m.anti_lag = true;
      backend = 2;
      active = true;
    } else {
      logf(LogLevel::warning, kLowLatencyTag,
           "low latency requested, but the GPU has neither VK_NV_low_latency2 (with present id) nor VK_AMD_anti_lag: "
           "off");
    }
  }
  // With a low-latency mode requested, in-flight pacing is on even if neither extension is
  // available; otherwise it depends on where the limiter paces.
  m.in_flight_pacing = m.latency_mode != 0 ? true : pace_in_main();

  m.toggle_period_s = setting(keys::kLatencyAbToggleS);
  // The negated test also turns NaN into 0, which disables the toggle.
  if (!(m.toggle_period_s > 0)) m.toggle_period_s = 0;
  if (m.toggle_period_s > 0) m.next_toggle_ns = pace_now_ns() + uint64_t(m.toggle_period_s * 1e9);

  m.markers_active = active || m.in_flight_pacing || m.log_timings;
  logf(LogLevel::info, kLowLatencyTag, "frame pacing: %s (frames_ahead %d)",
       pace_in_main() ? "limiter at the frame boundary" : "limiter in the present call", m.frames_ahead);

  if (m.reflex) {
    m.latency_ci.latencyModeEnable = VK_TRUE;
    VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    VkSemaphoreCreateInfo ci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    ci.pNext = &type;
    // Without the semaphore the driver sleep cannot be waited on, so each sign of an active
    // backend is undone. In-flight pacing is kept, and markers_active is recomputed because it was
    // set while active was still true.
    if (vkCreateSemaphore(device.device, &ci, nullptr, &m.sleep_semaphore) != VK_SUCCESS) {
      m.sleep_semaphore = VK_NULL_HANDLE;
      logf(LogLevel::warning, kLowLatencyTag, "cannot create the Reflex sleep semaphore: off");
      m.reflex = false;
      m.latency_ci.latencyModeEnable = VK_FALSE;
      active = false;
      backend = 0;
      m.markers_active = m.in_flight_pacing || m.log_timings;
    }
  }
  logf(LogLevel::info, kLowLatencyTag, "low latency: %s (mode %d, backend %s)", on_off(active), int(m.latency_mode),
       backend_name());
}

LowLatency::~LowLatency() {
  LowLatency* self = this;
  // Clears the published pointer only if it still names this object, so a replacement that has
  // already been published stays.
  g_published.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  if (impl_->sleep_semaphore != VK_NULL_HANDLE) {
    // A semaphore must not be destroyed while submitted work may still use it.
    impl_->dev->wait_idle();
    vkDestroySemaphore(impl_->dev->device, impl_->sleep_semaphore, nullptr);
  }
}

const char* LowLatency::backend_name() const {
  if (backend == 1) return "NVIDIA Reflex (VK_NV_low_latency2)";
  if (backend == 2) return "AMD Anti-Lag 2 (VK_AMD_anti_lag)";
  return "none";
}

void LowLatency::set_cap_fps(double fps) {
  Impl& m = *impl_;
  std::lock_guard queue(m.dev->queue_mutex);
  std::lock_guard hold(m.mu);
  m.cap = fps > 0 ? fps : 0;
  // Reflex takes the new cap now if a swapchain exists. Anti-Lag needs no call here, since each of
  // its marks carries the current cap.
  if (active) m.set_mode_locked();
}

void LowLatency::prepare_swapchain(VkSwapchainCreateInfoKHR* info) {
  Impl& m = *impl_;
  if (!active || !m.reflex || !info) return;
  // Puts the record at the head of the caller's chain and keeps what was already linked behind it.
  m.latency_ci.pNext = info->pNext;
  info->pNext = &m.latency_ci;
}

void LowLatency::swapchain_created(VkSwapchainKHR swapchain) {
  Impl& m = *impl_;
  std::lock_guard queue(m.dev->queue_mutex);
  std::lock_guard hold(m.mu);
  m.swapchain = swapchain;
  // Sleep mode belongs to a swapchain, so a new one starts without it and it is set again.
  m.sleep_mode_set = false;
  if (active) m.set_mode_locked();
}

void LowLatency::swapchain_destroyed(VkSwapchainKHR swapchain) {
  Impl& m = *impl_;
  std::lock_guard hold(m.mu);
  // The new swapchain may be registered before the old one is destroyed; a late notice for the old
  // one must not clear the new.
  if (swapchain != m.swapchain) return;
  m.swapchain = VK_NULL_HANDLE;
  m.sleep_mode_set = false;
}

void LowLatency::wait_in_flight() {
  Impl& m = *impl_;
  if (!m.on()) return;
  std::unique_lock hold(m.mu);
  if (!m.in_flight_pacing || !m.state_on || m.frames_ahead < 0) return;
  const uint64_t now = pace_now_ns();
  if (m.last_present_ns == 0 || now - m.last_present_ns > kStaleNs) {
    m.in_flight.clear();  // a stall, not a backlog
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  // The current frame is not queued yet, so this counts earlier ones. With 1 allowed and ids 7 and
  // 8 queued, frame 9 waits until 7 is presented.
  const size_t allowed = size_t(m.frames_ahead);
  while (m.in_flight.size() > allowed) {
    // One deadline covers all wake-ups, so the whole wait is limited to about 100 ms.
    if (m.cv.wait_until(hold, deadline) == std::cv_status::timeout) {
      // Presents have stopped coming. Dropping the ids spares the following frames the same full
      // wait.
      if (m.in_flight.size() > allowed) m.in_flight.clear();
      break;
    }
  }
}

void LowLatency::sim_begin() {
  Impl& m = *impl_;
  if (!m.on()) return;
  const uint64_t id = m.sim_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Taken before the waits, so sleep_ms covers all of them together.
  const uint64_t t0 = pace_now_ns();

  if (m.toggle_period_s > 0) {
    std::lock_guard queue(m.dev->queue_mutex);
    std::lock_guard hold(m.mu);
    if (t0 >= m.next_toggle_ns) {
      m.state_on = !m.state_on;
      m.next_toggle_ns = t0 + uint64_t(m.toggle_period_s * 1e9);
      m.last_toggle_ns = t0;
      m.have_input_to_present = false;
      m.have_reports = false;
      m.set_mode_locked();
    }
  }

  wait_in_flight();

  bool state_on, recent;
  {
    std::lock_guard hold(m.mu);
    state_on = m.state_on;
    const uint64_t now = pace_now_ns();
    recent = m.last_present_ns != 0 && now - m.last_present_ns < kStaleNs;
  }
  const int gpu_ahead = gpu_frames_ahead();
  auto* gpu_wait = g_gpu_wait_fn.load(std::memory_order_acquire);
  // The GPU wait needs steady frames: it is skipped while the limiter is unpaced, as on loading
  // screens, and when no present is recent.
  if (gpu_ahead >= 0 && m.in_flight_pacing && state_on && recent && !frame_limiter_unpaced() && gpu_wait) {
    gpu_wait(gpu_ahead, 50000000);
  }

  if (state_on && m.reflex) {
    bool wait = false;
    uint64_t value = 0;
    {
      // The sleep request is made under the queue lock, but the wait comes after its release, so
      // other threads can submit and present meanwhile.
      std::lock_guard queue(m.dev->queue_mutex);
      VkSwapchainKHR sc = VK_NULL_HANDLE;
      {
        std::lock_guard hold(m.mu);
        if (m.sleep_mode_set) sc = m.swapchain;
        if (sc != VK_NULL_HANDLE) value = ++m.sleep_value;
      }
      if (sc != VK_NULL_HANDLE) {
        SleepInfo info;
        info.signalSemaphore = m.sleep_semaphore;
        info.value = value;
        // Only an accepted request will signal the semaphore, so a refused one must not be waited
        // on.
        wait = m.sleep(m.dev->device, sc, &info) == VK_SUCCESS;
      }
    }
    if (wait) {
      VkSemaphoreWaitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wi.semaphoreCount = 1;
      wi.pSemaphores = &m.sleep_semaphore;
      wi.pValues = &value;
      // The 100 ms limit turns a lost signal into one slow frame instead of a hang.
      vkWaitSemaphores(m.dev->device, &wi, 100000000);
    }
  } else if (state_on && m.anti_lag) {
    m.anti_lag_mark(0, id);
  }

  smooth(m.sleep_ms, double(pace_now_ns() - t0) * 1e-6, 0.95);
  // Marked after the waits so that they do not count as simulation time.
  m.marker(id, kSimulationStart);

  {
    std::lock_guard hold(m.mu);
    if (ft::on()) {
      ft::mark("lat.inflight", uint32_t(m.in_flight.size()));
      if (auto* backlog = g_backlog_fn.load(std::memory_order_acquire)) ft::mark("lat.gpuq", uint32_t(backlog()));
      ft::mark("lat.sim", uint32_t(id));
    }
    // Queued only after the waits, or the frame would wait for itself. If presents stop, the
    // oldest ids beyond 16 are dropped.
    m.in_flight.push_back(id);
    while (m.in_flight.size() > kMaxInFlight) m.in_flight.pop_front();
  }
  m.frames.fetch_add(1, std::memory_order_relaxed);
  m.poll_reports();
}

void LowLatency::input_sample() {
  Impl& m = *impl_;
  if (!m.on()) return;
  // A sample belongs to the latest simulation begun, so this has to follow that frame's sim_begin.
  // A second sample in the frame replaces the first.
  const uint64_t id = m.sim_counter.load(std::memory_order_acquire);
  m.input_ns[id % kInputRing].store(pace_now_ns(), std::memory_order_relaxed);
  ft::mark("lat.input", uint32_t(id));
  m.marker(id, kInputSample);
}

bool LowLatency::paces_frames() {
  Impl& m = *impl_;
  if (reflex_limiter() || !m.reflex || !active) return false;
  std::lock_guard hold(m.mu);
  // True only when the driver accepted sleep mode, the toggle is on and there is a cap for it to
  // hold.
  return m.sleep_mode_set && m.state_on && m.cap > 0;
}

void LowLatency::submit_begin() {
  Impl& m = *impl_;
  if (!m.on()) return;
  uint64_t id;
  {
    std::lock_guard hold(m.mu);
    // A frame may submit several times; only the first marks the end of simulation. present_begin
    // clears the flag for the next frame.
    if (m.submit_marked) return;
    m.submit_marked = true;
    // The oldest queued frame is the one being submitted. With none queued, this is the id
    // present_begin would choose.
    id = m.in_flight.empty() ? m.last_present_id + 1 : m.in_flight.front();
  }
  m.marker(id, kSimulationEnd);
  m.marker(id, kRenderSubmitStart);
}

uint64_t LowLatency::present_begin() {
  Impl& m = *impl_;
  if (!m.on()) return 0;
  uint64_t sim = 0, id = 0;
  {
    std::lock_guard hold(m.mu);
    if (!m.in_flight.empty()) {
      sim = m.in_flight.front();
      m.in_flight.pop_front();
    }
  }
  m.cv.notify_all();
  {
    std::lock_guard hold(m.mu);
    // Present ids must keep growing. After 10, simulation 12 is presented as 12, while a present
    // with no simulation gets 11.
    id = sim > m.last_present_id + 1 ? sim : m.last_present_id + 1;
    m.present_id = id;
    m.last_present_id = id;
    m.present_sim = sim;
    // Restarts the 250 ms stall check used by sim_begin and wait_in_flight.
    m.last_present_ns = pace_now_ns();
    m.submit_marked = false;
  }
  ft::mark("lat.present", uint32_t(sim));
  m.marker(id, kRenderSubmitEnd);
  m.marker(id, kPresentStart);
  m.anti_lag_mark(1, id);
  return id;
}

uint32_t LowLatency::present_sim_id() {
  std::lock_guard hold(impl_->mu);
  return uint32_t(impl_->present_sim);
}

void LowLatency::present_end() {
  Impl& m = *impl_;
  if (!m.on()) return;
  uint64_t id, sim;
  {
    std::lock_guard hold(m.mu);
    // Uses the ids saved by present_begin, so it has to run after that call and before the next
    // one.
    id = m.present_id;
    sim = m.present_sim;
  }
  m.marker(id, kPresentEnd);
  ft::mark("lat.present_end", uint32_t(sim));
  const uint64_t now = pace_now_ns();
  const uint64_t stamp = m.input_ns[id % kInputRing].load(std::memory_order_relaxed);
  std::lock_guard hold(m.mu);
  if (stamp != 0 && now >= stamp) {
    const double ms = double(now - stamp) * 1e-6;
    // Delays of 2 s or more are left out, since a single pause would distort the average for many
    // frames.
    if (ms < 2000) {
      if (!m.have_input_to_present) {
        m.input_to_present_ms.store(ms, std::memory_order_relaxed);
        m.have_input_to_present = true;
      } else {
        smooth(m.input_to_present_ms, ms, 0.95);
      }
    }
  }
  if (m.log_timings && now - m.last_timing_log_ns > 1000000000ull) {
    m.last_timing_log_ns = now;
    const double since = m.last_toggle_ns ? double(now - m.last_toggle_ns) * 1e-9 : 0.0;
    logf(LogLevel::info, kLowLatencyTag,
         "%s: state %s since %.1f s: input->present %.2f ms, sleep %.2f ms, input->gpu end %.2f ms, sim->present "
         "%.2f ms (%llu driver reports)",
         backend_name(), on_off(m.state_on), since, m.input_to_present_ms.load(std::memory_order_relaxed),
         m.sleep_ms.load(std::memory_order_relaxed), m.input_to_gpu_end_ms.load(std::memory_order_relaxed),
         m.sim_to_present_ms.load(std::memory_order_relaxed),
         static_cast<unsigned long long>(m.reports.load(std::memory_order_relaxed)));
  }
}

LowLatency::Stats LowLatency::stats() const {
  // Fields are loaded one by one without the mutex, so a snapshot may mix values from neighbouring
  // frames.
  const Impl& m = *impl_;
  Stats s;
  s.backend = backend;
  s.active = active;
  s.frames = m.frames.load(std::memory_order_relaxed);
  s.sleep_ms = m.sleep_ms.load(std::memory_order_relaxed);
  s.input_to_present_ms = m.input_to_present_ms.load(std::memory_order_relaxed);
  s.input_to_gpu_end_ms = m.input_to_gpu_end_ms.load(std::memory_order_relaxed);
  s.sim_to_present_ms = m.sim_to_present_ms.load(std::memory_order_relaxed);
  s.driver_reports = m.reports.load(std::memory_order_relaxed);
  return s;
}

// The acquire load pairs with the release store in lowlat_set, so a reader that sees the pointer
// also sees the constructed object. Ownership stays with the caller.
LowLatency* lowlat() { return g_published.load(std::memory_order_acquire); }
void lowlat_set(LowLatency* l) { g_published.store(l, std::memory_order_release); }
void lowlat_set_backlog_fn(uint64_t (*fn)()) { g_backlog_fn.store(fn, std::memory_order_release); }
void lowlat_set_gpu_wait_fn(bool (*fn)(int, uint64_t)) { g_gpu_wait_fn.store(fn, std::memory_order_release); }

void lowlat_note_cap(double fps) {
  // Stored before it is forwarded, so that the value is remembered even when no object is
  // published.
  g_last_cap.store(fps > 0 ? fps : 0, std::memory_order_relaxed);
  if (LowLatency* l = lowlat()) l->set_cap_fps(fps);
}

}  // namespace zolt::gfx
