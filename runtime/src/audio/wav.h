// The WAV copy of everything the process plays: a tee sink that passes every
// frame on to the real sink and queues a copy for a writer thread, which
// stores 16-bit PCM WAV files, one per format or re-open.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/sink.h"

namespace zolt::audio {

// Both size fields of the header stay within 32 bits.
constexpr uint64_t kWavDataLimit = 0xFFFFFFBFull;

class WavWriter {
 public:
  explicit WavWriter(uint64_t data_limit = kWavDataLimit);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Finishes an open file first. False for a zero rate or channel count, a
  // file that cannot be created or a short header.
  bool open(const std::string& path, uint32_t rate, uint32_t channels);
  // Stores whole frames of `count` interleaved samples up to the data limit
  // and patches the header after every second of data; the frames stored.
  uint64_t append(const int16_t* samples, size_t count);
  // Writes both size fields, so the file on disk is valid.
  void patch_header();
  // Patches and closes an open file.
  void close();

  bool is_open() const { return file_ != nullptr; }
  uint64_t frames() const { return frames_; }
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  const uint64_t limit_;
  FILE* file_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint64_t frames_ = 0;
  uint64_t data_bytes_ = 0;
  uint64_t patched_bytes_ = 0;
  uint64_t bytes_per_second_ = 0;
  uint64_t header_size_ = 0;
};

class WavTeeSink final : public AudioSink {
 public:
  // An empty inner sink becomes a null sink. The writer thread starts here.
  WavTeeSink(std::shared_ptr<AudioSink> inner, std::string path);
  ~WavTeeSink() override;

  // The inner open's result; a new file starts at a new format or after a
  // close, even when the inner open fails.
  bool open(uint32_t rate, uint32_t channels) override;
  // Returns once every queued sample is in the file.
  void close() override;
  uint32_t write(const int16_t* frames, uint32_t count) override;
  uint32_t queued_frames() override { return inner_->queued_frames(); }
  bool has_device_clock() const override { return inner_->has_device_clock(); }
  std::string name() const override { return name_; }
  SinkStats stats() override;

  // Frames left out of the files because the writer fell 10 s behind.
  uint64_t frames_left_out();

 private:
  enum class Kind { open, samples, close };
  struct Job {
    Kind kind = Kind::samples;
    std::string path;
    uint32_t rate = 0;
    uint32_t channels = 0;
    std::vector<int16_t> samples;
  };

  // With mu_ held; true when the writer should be woken (after unlocking).
  bool push(Job job);
  void run();
  void handle(Job& job);
  std::string file_name(uint32_t n) const;

  std::shared_ptr<AudioSink> inner_;
  const std::string path_;
  const std::string name_;
  bool file_open_ = false;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  uint32_t files_ = 0;
  uint64_t frames_written_ = 0;
  WavWriter writer_;  // the writer thread's alone

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  // Under mu_:
  std::deque<Job> queue_;
  std::vector<std::vector<int16_t>> spare_;  // sample blocks the writer is done with
  uint64_t queued_samples_ = 0;
  uint64_t left_out_ = 0;
  bool warned_ = false;
  bool stop_ = false;
  bool busy_ = false;
  bool writer_polling_ = false;  // waiting at most 10 ms
  bool writer_asleep_ = false;   // waiting for the next job
  std::thread thread_;
};

std::shared_ptr<AudioSink> make_wav_tee(std::shared_ptr<AudioSink> inner, const std::string& path);

}  // namespace zolt::audio
