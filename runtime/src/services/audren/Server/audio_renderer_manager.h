// The process's renderer sessions (two at most), the command thread that
// asks each for its frame and the processor that runs them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "services/audren/Dsp/audio_processor.h"

namespace zolt::audren {

class AudioRenderSystem;
class IHardwareDeviceDriver;
class IWritableEvent;
struct AudioRendererConfiguration;

class AudioRendererManager {
 public:
  static constexpr uint32_t kSessions = 2;
  // The largest host work buffer a session gets: far beyond any real
  // configuration's size rule.
  static constexpr uint64_t kMaxWorkBuffer = 64ull << 20;

  explicit AudioRendererManager(IHardwareDeviceDriver* driver, FrameClock clock = FrameClock::Steady());
  ~AudioRendererManager();
  AudioRendererManager(const AudioRendererManager&) = delete;
  AudioRendererManager& operator=(const AudioRendererManager&) = delete;

  void SetSessionEvent(uint32_t id, IWritableEvent* event) { events_[id] = event; }
  uint32_t OpenAudioRenderer(std::unique_ptr<AudioRenderSystem>& out, const AudioRendererConfiguration& config,
                             uint64_t applet_resource_user_id, uint64_t work_buffer_address,
                             uint64_t work_buffer_size, uint32_t process_handle);
  void Register(AudioRenderSystem* system);
  void Unregister(AudioRenderSystem* system);
  void DisposeImpl();

  AudioProcessor& Processor() { return processor_; }
  bool Running() const { return running_.load(std::memory_order_acquire); }
  uint32_t SessionsInUse();
  // Applied to every output device, now and after a restart.
  void SetOutputVolume(float volume) { processor_.SetVolume(volume); }

 private:
  void StopLocked();
  void SendCommandsWorker();

  std::mutex lock_;
  std::mutex start_stop_lock_;
  std::array<int32_t, kSessions> free_ids_{0, 1};
  uint32_t use_count_ = 0;
  std::array<IWritableEvent*, kSessions> events_{};
  std::array<AudioRenderSystem*, kSessions> slots_{};
  std::atomic<bool> running_{false};
  std::thread thread_;
  IHardwareDeviceDriver* driver_;
  AudioProcessor processor_;
  std::atomic<bool> disposed_{false};
  uint32_t slow_warnings_ = 0;
};

}  // namespace zolt::audren
