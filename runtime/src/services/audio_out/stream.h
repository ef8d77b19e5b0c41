// One audio-out or audio-in stream: the game's buffers in append order, the
// tags it gets back once they have played, and the thread that plays them
// (audio-out into the process sink, audio-in as silence).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "services/event.h"

namespace zolt::services::audio_out {

enum class Dir : uint8_t { out = 0, in = 1 };

constexpr uint32_t kResultWrongDevice = 0x299;     // 153, 1
constexpr uint32_t kResultBadState = 0x499;        // 153, 2
constexpr uint32_t kResultTooManyBuffers = 0x1099;  // 153, 8
// Pending and uncollected buffers a stream holds at most.
constexpr size_t kMaxBuffers = 64;

// The game's buffer record (40 bytes).
struct BufferRecord {
  uint64_t next = 0;
  uint64_t address = 0;
  uint64_t capacity = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};
static_assert(sizeof(BufferRecord) == 40);

class Stream {
 public:
  Stream(Dir dir, uint32_t rate, uint32_t channels);
  // Stops the stream and takes its buffers out of the gauges.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Dir direction() const { return dir_; }
  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }

  // 0, or kResultBadState when already started. Audio-out opens the host
  // sink at the stream's format first (the outcome does not matter).
  uint32_t start();
  // Joins the thread and releases every pending buffer (not played).
  void stop();
  // As stop, whether or not the stream runs: when the game closes it.
  void shutdown();
  // Queues one buffer: 0, or kResultTooManyBuffers. Samples that cannot be
  // read play as silence, with a warning.
  uint32_t append(uint64_t tag, const BufferRecord& record);
  // At most `max` released tags, oldest first; the buffer event stays
  // signalled while tags remain.
  std::vector<uint64_t> take_released(size_t max);
  bool contains(uint64_t tag);
  // While started: releases every pending buffer. Returns the started flag.
  bool flush();
  bool started();
  uint32_t pending_count();
  uint64_t played_samples();
  // The game's volume, kept for it to read back: the samples play as the
  // game wrote them.
  void set_volume(float volume);
  float volume();
  const ServiceEvent& buffer_event() const { return event_; }

 private:
  struct Entry {
    uint64_t tag = 0;
    uint64_t address = 0;  // 0: played as silence
    uint64_t size = 0;
    uint32_t frames = 0;
    bool submitted = false;
    bool device_clocked = false;
    uint64_t host_generation = 0;
    uint64_t host_end = 0;  // the sink's accepted frames right after this entry
    uint64_t end = 0;       // the submitted total including this entry
  };
  // What handing an entry to the output left behind.
  struct Handoff {
    bool device_clocked = false;
    uint64_t generation = 0;
    uint64_t end = 0;
  };

  void stop_thread();  // with control_mu_ held
  void release_all_locked();
  void release_front_locked();
  bool has_unsubmitted_locked() const;
  Handoff hand_off(const Entry& entry);
  void run();

  const Dir dir_;
  const uint32_t rate_;
  const uint32_t channels_;
  std::mutex control_mu_;
  std::mutex state_mu_;
  std::condition_variable cv_;
  // Under state_mu_:
  std::deque<Entry> pending_;
  std::deque<uint64_t> released_;
  bool started_ = false;
  uint64_t generation_ = 0;
  uint64_t played_ = 0;
  uint64_t submitted_total_ = 0;
  bool first_logged_ = false;
  float volume_ = 1.0f;

  std::thread thread_;
  std::vector<int16_t> block_;  // the thread's own
  ServiceEvent event_{false};
};

std::shared_ptr<Stream> new_stream(Dir dir, uint32_t rate, uint32_t channels);

}  // namespace zolt::services::audio_out
