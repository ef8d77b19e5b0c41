// Sinks and clocks for tests of everything that writes into the process
// sink: a capturing sink that records each open and each write with the
// format open at that moment, and a clock the test steps by hand.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/clock.h"
#include "audio/sink.h"

namespace zolt::test {

class CaptureSink final : public audio::AudioSink {
 public:
  struct Write {
    uint32_t rate = 0;  // the format open when it came; 0 while closed
    uint32_t channels = 0;
    std::vector<int16_t> samples;
  };

  bool open(uint32_t rate, uint32_t channels) override {
    std::lock_guard g(mu_);
    opens_.emplace_back(rate, channels);
    open_ = open_result;
    rate_ = open_ ? rate : 0;
    channels_ = open_ ? channels : 0;
    return open_;
  }
  void close() override {
    std::lock_guard g(mu_);
    ++closes_;
    open_ = false;
    rate_ = channels_ = 0;
  }
  uint32_t write(const int16_t* frames, uint32_t count) override {
    std::lock_guard g(mu_);
    Write w{rate_, channels_, {}};
    const uint32_t ch = std::max<uint32_t>(channels_, 1);
    w.samples.assign(frames, frames + size_t{count} * ch);
    writes_.push_back(std::move(w));
    written_ += count;
    if (!open_) return 0;
    accepted_ += count;
    return count;
  }
  uint32_t queued_frames() override {
    queue_reads.fetch_add(1);
    return queued.load();
  }
  bool has_device_clock() const override { return device_clock; }
  std::string name() const override { return "capture"; }
  audio::SinkStats stats() override {
    std::lock_guard g(mu_);
    audio::SinkStats s;
    s.frames_written = written_;
    s.frames_accepted = accepted_;
    s.rate = rate_;
    return s;
  }

  std::vector<Write> writes() {
    std::lock_guard g(mu_);
    return writes_;
  }
  std::vector<std::pair<uint32_t, uint32_t>> opens() {
    std::lock_guard g(mu_);
    return opens_;
  }
  int closes() {
    std::lock_guard g(mu_);
    return closes_;
  }

  // Set before the sink is used.
  bool open_result = true;
  bool device_clock = true;
  std::atomic<uint32_t> queued{0};
  std::atomic<int> queue_reads{0};

 private:
  std::mutex mu_;
  bool open_ = false;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t written_ = 0;
  uint64_t accepted_ = 0;
  int closes_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> opens_;
  std::vector<Write> writes_;
};

// The audio clock, stepped by the test; starts at 1 s.
class ManualClock {
 public:
  ManualClock() {
    now().store(1'000'000'000);
    audio::detail::set_clock([] { return now().load(); });
  }
  ~ManualClock() { audio::detail::set_clock(nullptr); }
  void advance_ms(double ms) { now().fetch_add(static_cast<uint64_t>(ms * 1e6)); }
  uint64_t ns() const { return now().load(); }

 private:
  static std::atomic<uint64_t>& now() {
    static std::atomic<uint64_t> t{0};
    return t;
  }
};

// Polls `done` every millisecond for at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zolt::test
