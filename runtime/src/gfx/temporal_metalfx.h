// The MetalFX temporal back end: the frame's Vulkan recording is split at
// the tone-map draw, Metal runs the temporal scaler between the halves,
// and one timeline semaphore orders the three (on the GPU through the
// semaphore's shared event, or through the "metalfx-sync" host thread).
// Metal is reached only through the MetalSeam; a process without one
// reports MetalFX off and the front falls back to FSR 1.
#pragma once

#include <string>

namespace zolt::gfx {

class TemporalBackend;

// The back end (made on the first call with a device), null when broken.
TemporalBackend* temporal_metalfx(void* device);
bool temporal_metalfx_available();
// Why MetalFX is off, or null.
const char* temporal_metalfx_why();
// The hand-off state line for freeze and crash reports; empty when idle.
std::string temporal_metalfx_report();
void temporal_metalfx_shutdown();

}  // namespace zolt::gfx

#include <volk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gfx/metal_seam.h"
#include "gfx/splitter.h"
#include "gfx/temporal.h"

namespace zolt::gfx {

// Where the back end finds the recording splitter (the GPU core's slot);
// null: the renderer cannot split.
void temporal_metalfx_set_splitter_source(RecordingSplitter (*source)());

struct MetalFxOptions {
  std::string interop = "auto";  // [upscale] metalfx_interop
  std::string sync = "auto";     // [upscale] metalfx_sync
  std::string commit = "late";   // [upscale] metalfx_commit
  int64_t stall_ms = 0, stall_every = 600;
  int64_t trace = 0;  // [upscale] metalfx_trace: frames traced from the first
  int64_t check = 0;  // [upscale] metalfx_check: every this many frames
  static MetalFxOptions from_config();
};

// Whether frame n's Metal command buffer is committed at once, waiting for
// a host event ("early"), or once its first part has run ("late");
// "alternate" switches every 600 frames, starting early.
bool metalfx_commit_early(bool commit_late, bool alternate, uint64_t n);

// What the texel check finds in an RGBA16Float picture (rows of width x 8
// bytes): NaN, infinities and negative values among red, green and blue,
// black texels (all three finite and zero) and black rows, the mean and
// the maximum of the finite values.
struct TexelCheck {
  uint64_t nan = 0, inf = 0, negative = 0, black_texels = 0, black_rows = 0;
  double mean = 0, max = 0;
};
TexelCheck texel_check(const void* rgba16f, uint32_t width, uint32_t height);

// Why MetalFX is off: the first reason only, logged once.
struct MetalFxWhy {
  std::mutex mu;
  std::string text;
  void set(const char* reason);
  std::string get();
};

class MetalFx final : public TemporalBackend {
 public:
  // `why`: null for the process's record.
  MetalFx(gfx::Device* device, metal::MetalSeam* seam, RecordingSplitter (*splitter)(), const MetalFxOptions& options,
          MetalFxWhy* why = nullptr);
  ~MetalFx() override;
  MetalFx(const MetalFx&) = delete;
  MetalFx& operator=(const MetalFx&) = delete;

  // The making steps; false (and broken) at the first that fails.
  bool make();
  void shutdown();

  const char* name() const override { return "MetalFX"; }
  bool evaluate(VkCommandBuffer& cmd, const TemporalFrame& frame) override;
  bool makes_images() const override { return true; }
  bool make_image(VkFormat format, VkExtent2D extent, uint32_t usage, const char* name, gfx::Image* out) override;
  void free_image(gfx::Image& image) override;
  void wait_idle() override;
  bool broken() const override { return broken_.load(); }

  std::string report() const;
  uint64_t frame() const { return frame_; }
  VkSemaphore semaphore() const { return semaphore_; }
  bool gpu_sync() const { return gpu_event_ != 0; }

 private:
  struct Made {
    metal::SharedImage shared;
    metal::Object texture = 0;
    metal::Object heap = 0;
    const char* how = "";
  };
  struct Release {
    uint64_t wait_value = 0;
    metal::Object command_buffer = 0;
    metal::Object event = 0;
    uint64_t frame = 0;
  };

  void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void fail_image(const char* image_name, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void ownership(VkCommandBuffer cmd, const VkImage images[4], bool release);
  bool early_policy(uint64_t n) const;
  bool encode(const Made* made[4], metal::Object output, metal::Object copy_target, const TemporalFrame& frame,
              uint64_t wait_value, uint64_t signal_value, uint64_t n);
  void complete(metal::Object command_buffer, uint64_t n, uint64_t signal_value);
  void host_signal(uint64_t signal_value);
  bool semaphore_value(uint64_t* value) const;
  void release_from_cpu(uint64_t wait_value, uint64_t signal_value);
  void bridge_loop();
  void queue_release(const Release& r);

  gfx::Device* device_;
  metal::MetalSeam* seam_;
  RecordingSplitter (*splitter_source_)();
  MetalFxOptions options_;
  MetalFxWhy* why_;
  bool made_ = false;

  metal::Object queue_ = 0;
  metal::Object scaler_ = 0;
  metal::ScalerDesc scaler_desc_;
  bool reset_pending_ = true;
  metal::Object own_output_ = 0;
  uint32_t own_w_ = 0, own_h_ = 0;
  metal::Object last_command_buffer_ = 0;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
  uint64_t frame_ = 0;
  metal::Object gpu_event_ = 0;
  metal::Object host_event_ = 0;
  bool commit_late_ = true, alternate_ = false;
  float min_scale_ = 1, max_scale_ = 3;
  std::string driver_;
  std::map<VkImage, Made> made_images_;
  std::atomic<bool> broken_{false};
  std::atomic<bool> buffer_failed_{false};
  bool ready_logged_ = false, warned_missing_ = false, warned_larger_ = false, warned_scale_ = false;

  // The host hand-off.
  bool bridge_running_ = false;
  std::thread bridge_;
  mutable std::mutex bridge_mu_;
  std::condition_variable bridge_cv_;
  std::deque<Release> releases_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};

  // Host releases without Metal and completion handlers still running.
  std::mutex helpers_mu_;
  std::condition_variable helpers_cv_;
  std::vector<std::thread> cpu_releases_;
  int handlers_in_flight_ = 0;

  // Per-frame hand-off times (ns, monotonic), indexed by frame mod 64.
  struct Ring {
    std::atomic<uint64_t> issue{0}, release{0}, value_at_release{0}, completed_at_release{0}, commit{0};
  };
  Ring ring_[64];
  std::mutex stats_mu_;
  struct Stats {
    uint64_t handlers = 0, violations_release = 0, violations_completion = 0, previous_unfinished = 0;
    double sum[4] = {}, max[4] = {};  // first part, event to GPU, MetalFX GPU, GPU end to handler
    uint64_t last_issue = 0;
    double interval_sum = 0, interval_max = 0;
    uint64_t over_25 = 0;
  } stats_;
  void account(metal::Object command_buffer, uint64_t n, uint64_t wait_value, bool early);

  std::atomic<uint64_t> issued_{0}, commit_time_{0}, waiting_for_{0}, wait_start_{0}, released_{0}, completed_{0};
  std::atomic<int64_t> status_{0};
};

}  // namespace zolt::gfx
