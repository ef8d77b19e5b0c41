// The process sink as its callers reach it. Every call into it holds its
// one call lock, taken after the caller's own path lock (the renderer's
// gSinkMutex, audio-out's host lock), so the two writer paths, the
// statistics thread and the gauges never call it at once. The open state
// says at which format the sink is open, whoever opened it: a writer writes
// only while the sink is open at its own format, else it opens it again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace zolt::audio {

class AudioSink;

class SinkLock {
 public:
  struct ExistingOnly {};
  // Creates the process sink when there is none yet.
  SinkLock();
  // Never creates it: sink() is null until something else has.
  explicit SinkLock(ExistingOnly);
  ~SinkLock();
  SinkLock(const SinkLock&) = delete;
  SinkLock& operator=(const SinkLock&) = delete;

  AudioSink* sink() const { return sink_; }
  AudioSink* operator->() const { return sink_; }

  // The last open succeeded and was at this format.
  bool open_at(uint32_t rate, uint32_t channels) const;
  bool is_open() const;
  // Opens the sink at the format, closing it first when it is open; every
  // call starts a new generation. Refused once the process closed its sink.
  bool open(uint32_t rate, uint32_t channels);
  // Writes into the open sink; 0 while it is not open.
  uint32_t write(const int16_t* frames, uint32_t count);
  // Increments with every open.
  uint64_t generation() const;
  // Frames the sink took from every writer since the current open.
  uint64_t accepted_since_open() const;

 private:
  AudioSink* sink_ = nullptr;
  std::unique_lock<std::timed_mutex> lock_;
};

// Stops the statistics thread and closes the process sink once, so that the
// WAV copy and the last statistics lines are complete; later opens are
// refused. Runs from end_process and at exit.
void close_process_sink();

namespace detail {
// The choice sink() makes on its first call, made again (tests).
std::shared_ptr<AudioSink> choose_sink();
// Makes `s` the process sink with a fresh open state (tests); null forgets it.
void install_sink(std::shared_ptr<AudioSink> s);
}  // namespace detail

}  // namespace zolt::audio
