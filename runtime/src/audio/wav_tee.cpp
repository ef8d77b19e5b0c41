/*
 * Copies the frames offered for playback to WAV files without making the playing thread wait for
 * the disk. Calls to open, write and close become jobs in one queue, which a single writer thread
 * handles in order, so each block lands in the file that was open when it was written. The mutex
 * guards the queue and the writer's state flags, but not the format fields, which belong to the
 * calling side. Closing waits for the queue to drain; writing does not.
 */
#include <chrono>
#include <filesystem>

#include "audio/wav.h"
#include "core/log.h"

namespace zolt::audio {
namespace {

constexpr const char* kWavTeeTag = "audio";
// The queue holds at most this much audio; beyond it the file misses samples
// rather than the process running out of memory behind a slow disk.
constexpr uint64_t kQueueSeconds = 10;
constexpr size_t kSpareBlocks = 8;
// While samples flow the writer looks every 10 ms on its own and samples
// wake it only once this many jobs wait, so the renderer's thread does not
// pay a wake-up per block; an idle writer sleeps until the next job.
constexpr size_t kWakeJobs = 8;
constexpr auto kWriterPoll = std::chrono::milliseconds(10);

}  // namespace

WavTeeSink::WavTeeSink(std::shared_ptr<AudioSink> inner, std::string path)
    : inner_(inner ? std::move(inner) : std::make_shared<NullSink>()),
      path_(std::move(path)),
      name_(inner_->name() + "+wav") {
  // Started in the body, once the members that run uses are constructed.
  thread_ = std::thread([this] { run(); });
}

WavTeeSink::~WavTeeSink() {
  close();
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
  writer_.close();
}

// For "out.wav", file 0 is "out.wav" itself and file 1 is "out.1.wav" in the same directory.
std::string WavTeeSink::file_name(uint32_t n) const {
  if (n == 0) return path_;
  const std::filesystem::path p(path_);
  return (p.parent_path() / (p.stem().string() + "." + std::to_string(n) + p.extension().string())).string();
}

bool WavTeeSink::push(Job job) {
  const bool urgent = job.kind != Kind::samples;
  queue_.push_back(std::move(job));
  // When neither flag is set the writer is busy and looks at the queue again before it waits, so
  // no wake-up is lost.
  return writer_asleep_ || (writer_polling_ && (urgent || queue_.size() >= kWakeJobs));
}

bool WavTeeSink::open(uint32_t rate, uint32_t channels) {
  const bool ok = inner_->open(rate, channels);
  // Opening again at the same format without a close goes on in the current file.
  if (!file_open_ || rate != rate_ || channels != channels_) {
    {
      std::lock_guard g(mu_);
      push(Job{Kind::close, {}, 0, 0, {}});
      push(Job{Kind::open, file_name(files_++), rate, channels, {}});
    }
    work_.notify_one();
    file_open_ = true;
    rate_ = rate;
    channels_ = channels;
  }
  return ok;
}

void WavTeeSink::close() {
  inner_->close();
  std::unique_lock lk(mu_);
  push(Job{Kind::close, {}, 0, 0, {}});
  work_.notify_one();
  file_open_ = false;
  // An empty queue is not enough: the writer may have taken the last job and still be working on
  // it, which busy_ shows.
  idle_.wait(lk, [this] { return queue_.empty() && !busy_; });
  lk.unlock();
  logf(LogLevel::info, kWavTeeTag, "%s", format_stats(name_.c_str(), stats()).c_str());
}

uint32_t WavTeeSink::write(const int16_t* frames, uint32_t count) {
  frames_written_ += count;
  if (file_open_ && channels_ != 0 && frames && count != 0) {
    const size_t values = size_t{count} * channels_;
    bool wake = false;
    std::unique_lock lk(mu_);
    // The limit counts samples, not frames: 960000 for stereo at 48000 Hz. A block that would pass
    // it is left out whole, though the inner sink still gets it.
    if (queued_samples_ + values > kQueueSeconds * rate_ * channels_) {
      left_out_ += count;
      if (!warned_) {
        warned_ = true;
        logf(LogLevel::warning, kWavTeeTag, "wav_dump: writing fell %llu s behind: samples are left out of the file",
             static_cast<unsigned long long>(kQueueSeconds));
      }
    } else {
      Job job;
      // Reusing a block the writer has finished with keeps its capacity, so steady writes seldom
      // allocate under the lock.
      if (!spare_.empty()) {
        job.samples = std::move(spare_.back());
        spare_.pop_back();
      }
      job.samples.assign(frames, frames + values);
      queued_samples_ += values;
      wake = push(std::move(job));
    }
    lk.unlock();
    if (wake) work_.notify_one();
  }
  return inner_->write(frames, count);
}

SinkStats WavTeeSink::stats() {
  SinkStats s = inner_->stats();
  s.frames_written = frames_written_;
  return s;
}

uint64_t WavTeeSink::frames_left_out() {
  std::lock_guard g(mu_);
  return left_out_;
}

void WavTeeSink::run() {
  log_set_thread_name("wav-dump");
  std::unique_lock lk(mu_);
  for (;;) {
    const auto ready = [this] { return !queue_.empty() || stop_; };
    if (!ready()) {
      writer_polling_ = true;
      work_.wait_for(lk, kWriterPoll, ready);
      writer_polling_ = false;
    }
    if (!ready()) {
      writer_asleep_ = true;
      work_.wait(lk, ready);
      writer_asleep_ = false;
    }
    // Reached with an empty queue only after stop_ was set, so jobs queued before the stop are
    // still handled.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_samples_ -= job.samples.size();
    busy_ = true;
    // The file work runs unlocked, so a slow disk does not hold up write, which needs the same
    // mutex.
    lk.unlock();
    handle(job);
    lk.lock();
    busy_ = false;
    if (job.kind == Kind::samples && spare_.size() < kSpareBlocks) spare_.push_back(std::move(job.samples));
    idle_.notify_all();
  }
}

void WavTeeSink::handle(Job& job) {
  switch (job.kind) {
    case Kind::open:
      if (writer_.open(job.path, job.rate, job.channels)) {
        logf(LogLevel::info, kWavTeeTag, "wav_dump: writing %s (%u Hz, %u channels)", job.path.c_str(), job.rate,
             job.channels);
      } else {
        logf(LogLevel::warning, kWavTeeTag, "wav_dump: cannot create %s", job.path.c_str());
      }
      break;
    case Kind::samples:
      writer_.append(job.samples.data(), job.samples.size());
      break;
    case Kind::close:
      writer_.close();
      break;
  }
}

std::shared_ptr<AudioSink> make_wav_tee(std::shared_ptr<AudioSink> inner, const std::string& path) {
  return std::make_shared<WavTeeSink>(std::move(inner), path);
}

}  // namespace zolt::audio
