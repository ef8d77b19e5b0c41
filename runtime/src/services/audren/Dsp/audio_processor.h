// The DSP side of the frame loop: a thread that runs the sessions' pending
// command lists when the command thread says so, writes the frame to the
// output devices, and paces the loop against their queue or a 5 ms clock.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zolt::audren {

class CommandList;
class IHardwareDevice;
class IHardwareDeviceDriver;

template <class T>
class Mailbox {
 public:
  class BoundedQueue {
   public:
    void Add(T message) {
      std::unique_lock<std::mutex> lock(mutex_);
      not_full_.wait(lock, [&] { return queue_.size() < kCapacity; });
      queue_.push_back(message);
      not_empty_.notify_one();
    }
    T Take() {
      std::unique_lock<std::mutex> lock(mutex_);
      not_empty_.wait(lock, [&] { return !queue_.empty(); });
      T message = queue_.front();
      queue_.pop_front();
      not_full_.notify_one();
      return message;
    }

   private:
    static constexpr size_t kCapacity = 1;
    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::deque<T> queue_;
  };

  BoundedQueue to_processor;
  BoundedQueue from_processor;
};

// What Wait reads and how it sleeps; tests step their own.
struct FrameClock {
  std::function<int64_t()> now_ns;
  std::function<void(uint32_t ms)> sleep_ms;
  static FrameClock Steady();
};

class AudioProcessor {
 public:
  enum class MailboxMessage : uint32_t { Start = 0, Stop = 1, Render = 2, Done = 3 };
  static constexpr uint32_t kSessions = 2;
  static constexpr int64_t kFrameNs = 5000000;
  static constexpr int64_t kMaxQueuedNs = 40000000;

  explicit AudioProcessor(FrameClock clock = FrameClock::Steady());
  ~AudioProcessor();
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // Opens both output devices and starts the DSP thread.
  uint32_t Start(IHardwareDeviceDriver* driver);
  // Stops the DSP thread (after its frame) and closes the devices.
  void Stop();
  void Render() { mailbox_.to_processor.Add(MailboxMessage::Render); }
  // Takes the DSP thread's done and paces the loop.
  void Wait();

  void Send(int32_t session_id, std::unique_ptr<CommandList> list);
  void DiscardSession(int32_t session_id);
  bool HasPending(int32_t session_id);
  uint32_t OutputChannelCount(int32_t session_id);
  // Every output device plays at this volume, also those opened later.
  void SetVolume(float volume);
  bool Running() const { return thread_.joinable(); }

 private:
  void Work();
  void RenderPass();
  int64_t QueuedNs();

  Mailbox<MailboxMessage> mailbox_;
  std::mutex lock_;
  std::array<std::unique_ptr<CommandList>, kSessions> pending_;
  std::array<std::unique_ptr<IHardwareDevice>, kSessions> devices_;
  float volume_ = 1.0f;
  std::thread thread_;
  FrameClock clock_;
  int64_t last_frame_ns_ = 0;
  int64_t next_frame_ns_ = 0;
  uint32_t slow_warnings_ = 0;
};

// Both audio threads: the multimedia class, else a raised priority.
void SetupAudioThread();

}  // namespace zolt::audren
