// The paced sink plays into nothing at the pace of a clock (audio::clock_ns),
// so everything upstream runs as against a real device: CI and headless runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "audio/sink.h"

namespace zolt::audio {

class PacedSink final : public AudioSink {
 public:
  // The clock runs 1 + ppm / 1e6 times as fast as real time.
  explicit PacedSink(double ppm);
  ~PacedSink() override;

  // Succeeds for a non-zero rate and 2 or 6 channels.
  bool open(uint32_t rate, uint32_t channels) override;
  void close() override;
  uint32_t write(const int16_t* frames, uint32_t count) override;
  uint32_t queued_frames() override;
  bool has_device_clock() const override { return true; }
  std::string name() const override { return "paced"; }
  SinkStats stats() override;

 private:
  void advance();  // with mu_ held
  SinkStats stats_locked();

  std::mutex mu_;
  const double speed_;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  bool open_ = false;
  bool clock_running_ = false;
  bool in_underrun_ = false;
  double written_pos_ = 0;
  double consumed_pos_ = 0;
  double peak_ = 0;
  double low_ = -1;  // none yet
  uint64_t last_ns_ = 0;
  uint64_t first_frame_ns_ = 0;
  bool first_frame_seen_ = false;
  uint64_t written_ = 0;
  uint64_t accepted_ = 0;
  uint64_t dropped_ = 0;
  uint64_t underruns_ = 0;
};

}  // namespace zolt::audio
