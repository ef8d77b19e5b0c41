// The low-latency controller on the game's frame: holds the game thread
// until at most `frames_ahead` simulated frames wait for presentation,
// optionally waits for the GPU, and drives NVIDIA Reflex
// (VK_NV_low_latency2) or AMD Anti-Lag 2 (VK_AMD_anti_lag) when the device
// offers one. The renderer owns the one instance and publishes it.
#pragma once

#include <volk.h>

#include <cstdint>
#include <memory>

namespace zolt::gfx {
class Device;
}

namespace zolt::gfx {

class LowLatency final {
 public:
  struct Stats {
    uint8_t backend = 0;
    bool active = false;
    uint64_t frames = 0;
    double sleep_ms = 0;
    double input_to_present_ms = 0;
    double input_to_gpu_end_ms = 0;
    double sim_to_present_ms = 0;
    uint64_t driver_reports = 0;
  };
  struct Impl;

  explicit LowLatency(gfx::Device& device);
  ~LowLatency();
  LowLatency(const LowLatency&) = delete;
  LowLatency& operator=(const LowLatency&) = delete;

  const char* backend_name() const;

  // The renderer: the frame cap and the swapchain's life.
  void set_cap_fps(double fps);
  void prepare_swapchain(VkSwapchainCreateInfoKHR* info);
  void swapchain_created(VkSwapchainKHR swapchain);
  void swapchain_destroyed(VkSwapchainKHR swapchain);

  // The game thread at its frame boundary.
  void wait_in_flight();
  void sim_begin();
  void input_sample();
  // True while the Reflex sleep holds the frame rate itself.
  bool paces_frames();

  // The replay, at the frame's first queue submission.
  void submit_begin();

  // The present path: the id sent with the present, the presented
  // simulation id's low 32 bits, and the end of the present.
  uint64_t present_begin();
  uint32_t present_sim_id();
  void present_end();

  Stats stats() const;

  uint8_t backend = 0;  // 0 none, 1 NVIDIA Reflex, 2 AMD Anti-Lag 2
  bool active = false;  // a back end is in use

 private:
  std::unique_ptr<Impl> impl_;
};

LowLatency* lowlat();
void lowlat_set(LowLatency* l);
// The GPU core's callbacks: its backlog of unfinished serials, and a wait
// until at most `frames` presents are unfinished (false on time-out).
void lowlat_set_backlog_fn(uint64_t (*fn)());
void lowlat_set_gpu_wait_fn(bool (*fn)(int frames, uint64_t timeout_ns));
// The frame cap in force (0: none), passed on to the published controller.
void lowlat_note_cap(double fps);

}  // namespace zolt::gfx
