/*
 * Models a playback queue with two frame positions and keeps no samples. A write moves the written
 * position forward, and elapsed clock time moves the consumed one; their difference is the queue.
 * Writing, asking for the queue length and reading statistics each catch up with the clock first,
 * all under one mutex. The clock starts with the first write after opening, so waiting before it
 * is not an underrun.
 */
#include "audio/paced_sink.h"

#include <algorithm>

#include "audio/clock.h"
#include "core/log.h"

namespace zolt::audio {
namespace {

using ull = unsigned long long;

constexpr const char* kPacedSinkTag = "audio";
constexpr double kQueueSeconds = 0.12;

}  // namespace

PacedSink::PacedSink(double ppm) : speed_(1.0 + ppm / 1000000.0) {}

PacedSink::~PacedSink() { close(); }

// Resets the positions but not the totals, peak or low, which run on across reopenings.
bool PacedSink::open(uint32_t rate, uint32_t channels) {
  std::lock_guard g(mu_);
  rate_ = rate;
  channels_ = channels;
  in_underrun_ = false;
  written_pos_ = 0;
  consumed_pos_ = 0;
  open_ = true;
  clock_running_ = false;
  return rate != 0 && (channels == 2 || channels == 6);
}

void PacedSink::advance() {
  if (!clock_running_) return;
  const uint64_t now = clock_ns();
  // A clock a test steps backwards counts as standing still.
  const double elapsed = now > last_ns_ ? static_cast<double>(now - last_ns_) : 0.0;
  // For example, 10 ms at 48000 Hz and speed 1 consumes 480 frames.
  consumed_pos_ += elapsed / 1e9 * rate_ * speed_;
  last_ns_ = std::max(last_ns_, now);
  const double queued = written_pos_ - consumed_pos_;
  if (queued <= 0) {
    // Time spent empty is forgiven, or the next write would have to pay for it.
    consumed_pos_ = written_pos_;
    if (!in_underrun_) {
      in_underrun_ = true;
      ++underruns_;
      logf(LogLevel::warning, kPacedSinkTag, "paced sink: underrun #%llu, %.2f s after the first frame (%.0f frames written)",
           static_cast<ull>(underruns_), static_cast<double>(now - first_frame_ns_) / 1e9, written_pos_);
    }
    low_ = 0;
  } else if (!in_underrun_ && consumed_pos_ > rate_ * 0.5) {
    // The low mark ignores the first half second of playback, when the queue is still filling.
    low_ = low_ < 0 ? queued : std::min(low_, queued);
  }
}

uint32_t PacedSink::write(const int16_t*, uint32_t count) {
  std::lock_guard g(mu_);
  written_ += count;
  if (!open_ || rate_ == 0) return 0;
  advance();
  // At 48000 Hz the queue holds 5760 frames. With 5000 queued, an offer of 1024 has 760 accepted
  // and 264 dropped.
  const double room = std::max(rate_ * kQueueSeconds - (written_pos_ - consumed_pos_), 0.0);
  const uint32_t take = static_cast<uint32_t>(std::min(room, static_cast<double>(count)));
  if (take < count) dropped_ += count - take;
  accepted_ += take;
  if (!clock_running_) {
    clock_running_ = true;
    last_ns_ = clock_ns();
    if (!first_frame_seen_) {
      first_frame_seen_ = true;
      first_frame_ns_ = last_ns_;
    }
  }
  in_underrun_ = false;
  written_pos_ += take;
  peak_ = std::max(peak_, written_pos_ - consumed_pos_);
  return take;
}

uint32_t PacedSink::queued_frames() {
  std::lock_guard g(mu_);
  advance();
  return static_cast<uint32_t>(std::max(written_pos_ - consumed_pos_, 0.0));
}

SinkStats PacedSink::stats_locked() {
  advance();
  SinkStats s;
  s.frames_written = written_;
  s.frames_accepted = accepted_;
  s.frames_dropped = dropped_;
  s.underruns = underruns_;
  s.queued_buffers_peak = static_cast<uint32_t>(peak_);
  s.queued_frames_peak = static_cast<uint32_t>(peak_);
  s.queued_frames_low = low_ > 0 ? static_cast<uint32_t>(low_) : 0;
  s.rate = rate_;
  return s;
}

SinkStats PacedSink::stats() {
  std::lock_guard g(mu_);
  return stats_locked();
}

void PacedSink::close() {
  std::lock_guard g(mu_);
  if (!open_) return;
  open_ = false;
  // Uses the locked variant because mu_ is already held and not recursive.
  const SinkStats s = stats_locked();
  logf(LogLevel::info, kPacedSinkTag, "%s", format_stats("paced", s).c_str());
}

}  // namespace zolt::audio
