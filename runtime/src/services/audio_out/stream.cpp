/*
 * Queues sample buffers, passes them in order to the host sink, or clears them for audio-in, and
 * hands each tag back once its time has come. A started stream has one thread, run(), which
 * submits entries with the state lock dropped and releases them from the front. `control_mu_`
 * serialises start, stop and shutdown and is taken before `state_mu_`; the host lock comes after
 * both, and the sink lock last. A raised `generation_` tells the thread that the queue was emptied
 * while it was unlocked.
 */
#include "services/audio_out/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "audio/clock.h"
#include "audio/process_sink.h"
#include "audio/sink.h"
#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "kernel/mem.h"
#include "kernel/ww.h"
#include "services/audren/timer_resolution.h"
#include "services/keys.h"
#include "win/thread.h"

namespace zolt::services::audio_out {
namespace {

using ull = unsigned long long;

// After the device's played count has stood still this long, buffers are released by the sample
// clock, so a stuck device cannot hold them forever.
constexpr uint64_t kStallNs = 200'000'000;
// Between release passes the thread sleeps until the front buffer is due by
// the clock it releases on, at least 1 ms and at most 50 ms. Sleeping to the
// due time releases a buffer as soon as a 1 ms tick would, without a
// thousand wakes a second (an append or a stop wakes it at once); the floor
// keeps a buffer that is due but not yet played by the device from spinning
// the thread, and the ceiling reads the device's clock often enough to see
// it run ahead of the estimate, or stall, well inside kStallNs.
constexpr double kMinPassNs = 1e6;
constexpr double kMaxPassNs = 50e6;

// Pending buffers and uncollected tags of every stream, both directions.
struct Gauges {
  GaugeCounter queued{"audout.buffers_queued"};
  GaugeCounter released{"audout.buffers_released"};
};

Gauges& gauges() {
  static Gauges* g = new Gauges;  // lives for the whole process
  return *g;
}

GaugeCounter& queued_gauge() { return gauges().queued; }
GaugeCounter& released_gauge() { return gauges().released; }

uint32_t out_latency_ms() {
  // Read once, at first use, so a later change of the setting has no effect in this process.
  static const uint32_t ms =
      static_cast<uint32_t>(setting(keys::kAudioOutLatencyMs));
  return ms;
}

// Audio-out's record of its own last open of the process sink.
struct HostSink {
  std::mutex mu;  // the host lock
  bool tried = false;
  bool opened = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint64_t generation = 0;
};

HostSink& host() {
  static HostSink* h = new HostSink;
  return *h;
}

// Host lock and sink lock held. The sink open at this format serves every
// stream, whoever opened it; a failed open is not retried until the format
// or the sink's generation changes.
bool open_host_locked(HostSink& h, audio::SinkLock& sink, uint32_t rate, uint32_t channels) {
  // Comes before the record of the last failure, because someone else may since have opened the
  // sink at this format.
  if (sink.open_at(rate, channels)) return true;
  if (h.tried && h.rate == rate && h.channels == channels && h.generation == sink.generation()) return h.opened;
  h.opened = sink.open(rate, channels);
  h.tried = true;
  h.rate = rate;
  h.channels = channels;
  // Read after the attempt, so the record describes the sink as this attempt left it.
  h.generation = sink.generation();
  const std::string name = sink.sink() ? sink->name() : "?";
  if (h.opened) {
    logf(LogLevel::info, "audout", "host sink %s open at %u Hz, %u channels", name.c_str(), rate, channels);
  } else {
    logf(LogLevel::warning, "audout", "host sink %s would not open at %u Hz, %u channels: playing without sound",
         name.c_str(), rate, channels);
  }
  return h.opened;
}

// Frames the sink has played of this generation's, or none when the
// generation has gone or the sink has no device clock.
std::optional<uint64_t> device_played(uint64_t generation) {
  std::lock_guard g(host().mu);
  audio::SinkLock sink{audio::SinkLock::ExistingOnly{}};
  // Frame counts from different openings of the sink cannot be compared, so a changed generation
  // gives no answer.
  if (!sink.sink() || !sink.is_open() || sink.generation() != generation || !sink->has_device_clock())
    return std::nullopt;
  const uint64_t accepted = sink.accepted_since_open();
  const uint64_t queued = sink->queued_frames();
  // 4800 frames accepted with 960 still queued means 3840 played. The test keeps the subtraction
  // from wrapping.
  return accepted > queued ? accepted - queued : 0;
}

}  // namespace

Stream::Stream(Dir dir, uint32_t rate, uint32_t channels) : dir_(dir), rate_(rate), channels_(channels) {}

Stream::~Stream() {
  // Moves what is still pending to `released_`, so only the released gauge is left to settle. The
  // gauges outlive the stream and would otherwise keep counting its tags.
  shutdown();
  std::lock_guard g(state_mu_);
  released_gauge().sub(static_cast<int64_t>(released_.size()));
  released_.clear();
}

uint32_t Stream::start() {
  std::lock_guard c(control_mu_);
  std::lock_guard s(state_mu_);
  if (started_) return kResultBadState;
  if (dir_ == Dir::out) {
    std::lock_guard h(host().mu);
    audio::SinkLock sink;
    // The result is ignored: without a sink the stream still runs and releases its buffers on
    // time, only silently.
    open_host_locked(host(), sink, rate_, channels_);
  }
  if (thread_.joinable()) thread_.join();
  // Set before the thread exists, because run() leaves its loop as soon as it finds this false.
  started_ = true;
  thread_ = std::thread([this] { run(); });
  return 0;
}

// Called with `control_mu_` held. The flag is cleared under the state lock, but the join happens
// outside it, because the thread needs that lock to see the flag and finish. The remaining buffers
// are released after the join, when the thread can no longer be working on them.
void Stream::stop_thread() {
  {
    std::lock_guard s(state_mu_);
    started_ = false;
    ++generation_;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard s(state_mu_);
  release_all_locked();
}

void Stream::stop() {
  std::lock_guard c(control_mu_);
  {
    std::lock_guard s(state_mu_);
    // Buffers appended before the first start stay queued here, whereas shutdown() releases them
    // too.
    if (!started_) return;
  }
  stop_thread();
}

void Stream::shutdown() {
  std::lock_guard c(control_mu_);
  stop_thread();
}

// A record that fails the checks is still queued, with no address, so its tag comes back after the
// time its size stands for. Only a full queue refuses it.
uint32_t Stream::append(uint64_t tag, const BufferRecord& r) {
  Entry e;
  e.tag = tag;
  e.size = r.size;
  // Two bytes per sample: 3840 bytes in stereo are 960 frames. A partial frame at the end is
  // dropped, and `channels_` must not be 0.
  e.frames = static_cast<uint32_t>(std::min<uint64_t>(r.size / (uint64_t{channels_} * 2), UINT32_MAX));
  const uint64_t at = r.address + r.offset;
  // The offset is tested first so that `capacity - offset` cannot wrap, and `at >= r.address`
  // catches a sum that did.
  const bool usable = r.offset <= r.capacity && r.size >= 1 && r.size <= r.capacity - r.offset && at != 0 &&
                      at >= r.address && mem::is_mapped(at, r.size);
  if (usable) {
    e.address = at;
  } else if (r.size != 0) {
    logf(LogLevel::warning, "audout", "sample buffer %#llx (%llu bytes at %llu of %llu) is not readable: played as silence",
         static_cast<ull>(r.address), static_cast<ull>(r.size), static_cast<ull>(r.offset),
         static_cast<ull>(r.capacity));
  }
  {
    std::lock_guard s(state_mu_);
    // Tags not yet collected count too, so a caller that never takes them back is refused in the
    // end.
    if (pending_.size() + released_.size() >= kMaxBuffers) return kResultTooManyBuffers;
    pending_.push_back(e);
    queued_gauge().add();
  }
  cv_.notify_all();
  return 0;
}

std::vector<uint64_t> Stream::take_released(size_t max) {
  std::lock_guard s(state_mu_);
  std::vector<uint64_t> out;
  while (out.size() < max && !released_.empty()) {
    out.push_back(released_.front());
    released_.pop_front();
    released_gauge().sub();
  }
  // The event follows the list: it stays signalled when `max` left some tags behind.
  if (released_.empty()) {
    event_.clear();
  } else {
    event_.signal();
  }
  return out;
}

// A tag is found from its append until take_released() hands it out, so a played but uncollected
// buffer still counts.
bool Stream::contains(uint64_t tag) {
  std::lock_guard s(state_mu_);
  return std::any_of(pending_.begin(), pending_.end(), [tag](const Entry& e) { return e.tag == tag; }) ||
         std::find(released_.begin(), released_.end(), tag) != released_.end();
}

bool Stream::flush() {
  std::lock_guard s(state_mu_);
  // On a stopped stream nothing is released and the result is false.
  if (started_) release_all_locked();
  return started_;
}

bool Stream::started() {
  std::lock_guard s(state_mu_);
  return started_;
}

uint32_t Stream::pending_count() {
  std::lock_guard s(state_mu_);
  return static_cast<uint32_t>(pending_.size());
}

uint64_t Stream::played_samples() {
  std::lock_guard s(state_mu_);
  return played_;
}

void Stream::set_volume(float volume) {
  std::lock_guard s(state_mu_);
  volume_ = volume;
}

float Stream::volume() {
  std::lock_guard s(state_mu_);
  return volume_;
}

// Gives back every pending tag in order without adding to `played_`, since these buffers did not
// run their course. The raised generation makes the thread drop the index or front entry it was
// using while unlocked.
void Stream::release_all_locked() {
  const int64_t n = static_cast<int64_t>(pending_.size());
  for (const Entry& e : pending_) released_.push_back(e.tag);
  pending_.clear();
  queued_gauge().sub(n);
  released_gauge().add(n);
  ++generation_;
  cv_.notify_all();
  if (released_.empty()) {
    event_.clear();
  } else {
    event_.signal();
  }
}

// `pending_` must not be empty. `e` refers into the queue, so it is read before the pop.
void Stream::release_front_locked() {
  const Entry& e = pending_.front();
  played_ += e.frames;
  released_.push_back(e.tag);
  pending_.pop_front();
  queued_gauge().sub();
  released_gauge().add();
  event_.signal();
}

bool Stream::has_unsubmitted_locked() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const Entry& e) { return !e.submitted; });
}

// Works on a copy and without `state_mu_`, so commands need not wait for the sink. The default
// result has no device clock, which leaves the buffer to the sample clock.
Stream::Handoff Stream::hand_off(const Entry& e) {
  Handoff h;
  if (e.frames == 0) return h;
  const uint64_t bytes = uint64_t{e.frames} * channels_ * 2;
  if (dir_ == Dir::in) {
    // Checked again because the memory may have been unmapped since the append.
    if (e.address != 0 && mem::is_mapped(e.address, bytes)) {
      mem::ww::OsWriteScope scope(reinterpret_cast<void*>(e.address), bytes);
      std::memset(reinterpret_cast<void*>(e.address), 0, bytes);
    }
    return h;
  }
  // Filled with zeros first, so an unreadable buffer plays as silence of the same length and later
  // buffers keep their time.
  block_.assign(static_cast<size_t>(e.frames) * channels_, 0);
  if (e.address != 0 && mem::is_mapped(e.address, bytes)) {
    mem::ww::OsReadScope scope(reinterpret_cast<const void*>(e.address), bytes);
    std::memcpy(block_.data(), reinterpret_cast<const void*>(e.address), bytes);
  }
  std::lock_guard g(host().mu);
  audio::SinkLock sink;
  if (!open_host_locked(host(), sink, rate_, channels_)) return h;
  sink.write(block_.data(), e.frames);
  h.device_clocked = sink->has_device_clock();
  h.generation = sink.generation();
  // The sink's position just after this buffer. It is read under the same lock as the write, so no
  // other stream's frames can slip in between.
  h.end = sink.accepted_since_open();
  return h;
}

void Stream::run() {
  log_set_thread_name(dir_ == Dir::out ? "audout" : "audin");
  DWORD index = 0;
  if (HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index)) {
    AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
  } else {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  }
  audren::TimerResolutionScope timer;
  // Audio-out buffers are released this many frames before the device finishes them. A setting of
  // 20 ms at 48000 Hz would give 960.
  const uint64_t margin = dir_ == Dir::out ? uint64_t{rate_} * out_latency_ms() / 1000 : 0;

  bool restart = true;
  double play_pos = 0;
  uint64_t prev_pass = 0;
  uint64_t stall_since = 0;
  // Matches no real reading, so the first one counts as movement.
  uint64_t seen_played = UINT64_MAX;
  uint64_t seen_generation = UINT64_MAX;

  std::unique_lock lk(state_mu_);
  while (started_) {
    if (pending_.empty()) {
      cv_.wait(lk, [this] { return !pending_.empty() || !started_; });
      if (!started_) break;
      // Makes the sample clock start anew, so that idle time is not credited to the next buffer,
      // which would then be released too early.
      restart = true;
    }

    // Submission: hand every new entry to the output, unlocked.
    const uint64_t generation = generation_;
    bool changed = false;
    for (size_t i = 0; i < pending_.size() && !changed; ++i) {
      if (pending_[i].submitted) continue;
      if (restart) {
        prev_pass = stall_since = audio::clock_ns();
        play_pos = static_cast<double>(submitted_total_);
        restart = false;
      }
      // A copy, because the queue may change or be emptied while the lock is dropped.
      const Entry entry = pending_[i];
      lk.unlock();
      const Handoff h = hand_off(entry);
      lk.lock();
      // Leaves the queue as it is: stop_thread() releases it after joining this thread.
      if (!started_) return;
      // Stop or Flush emptied the queue meanwhile; appends only add behind i.
      if (generation_ != generation) {
        changed = true;
        break;
      }
      Entry& e = pending_[i];
      e.submitted = true;
      e.device_clocked = h.device_clocked;
      e.host_generation = h.generation;
      e.host_end = h.end;
      submitted_total_ += e.frames;
      // The entry's end in frames since the stream was made: two buffers of 960 end at 960 and
      // 1920. `play_pos` is measured on the same scale.
      e.end = submitted_total_;
      if (dir_ == Dir::out && !first_logged_ && e.frames != 0) {
        first_logged_ = true;
        logf(LogLevel::info, "audout", "first buffer: %u frames (%.1f ms); release margin %u ms", e.frames,
             e.frames * 1000.0 / rate_, out_latency_ms());
      }
    }
    if (changed) continue;

    // Release: by the device clock where it has one and it moves, else by
    // the stream's own sample clock.
    const uint64_t now = audio::clock_ns();
    // 10 ms at 48000 Hz advance the clock by 480 frames. The cap below keeps it from running past
    // what was submitted.
    const double advanced = now > prev_pass ? static_cast<double>(now - prev_pass) * rate_ / 1e9 : 0.0;
    play_pos = std::min(play_pos + advanced, static_cast<double>(submitted_total_));
    while (!pending_.empty() && pending_.front().submitted) {
      bool release = false;
      bool by_sample_clock = true;
      if (pending_.front().device_clocked) {
        const uint64_t host_generation = pending_.front().host_generation;
        const uint64_t host_end = pending_.front().host_end;
        // Reading the device takes the host and sink locks, so appends and other commands are let
        // in meanwhile. Both checks after relocking are needed before the front entry is touched
        // again.
        lk.unlock();
        const std::optional<uint64_t> played = device_played(host_generation);
        lk.lock();
        if (!started_) return;
        if (generation_ != generation) break;
        if (played) {
          // Any change in the count, or another opening of the sink, starts the stall time over.
          if (*played != seen_played || host_generation != seen_generation) {
            stall_since = now;
            seen_played = *played;
            seen_generation = host_generation;
          }
          // With a margin of 960 and an end of 4800, the buffer goes once 3840 frames have played.
          if (*played + margin >= host_end) {
            release = true;
            by_sample_clock = false;
          } else if (now - std::min(now, stall_since) < kStallNs) {
            // The device has moved recently, so its clock decides and the estimate may not release
            // the buffer early.
            break;
          }
        }
      }
      // Reached without a device clock, after its opening has gone, or in a stall. The half frame
      // absorbs rounding in `play_pos`.
      if (by_sample_clock) release = play_pos + 0.5 >= static_cast<double>(pending_.front().end);
      if (!release) break;
      release_front_locked();
    }

    if (!started_) break;
    // The time taken at the start of the release step, so what the step itself took is counted in
    // the next pass.
    prev_pass = now;
    if (generation_ != generation) continue;
    double wait_ns = kMaxPassNs;
    if (!pending_.empty() && pending_.front().submitted && rate_ != 0) {
      const Entry& f = pending_.front();
      // `seen_played` says something about this buffer only when it was read from the same opening
      // of the sink.
      const bool by_device = f.device_clocked && seen_generation == f.host_generation;
      const double frames_left = by_device ? static_cast<double>(f.host_end) - margin - seen_played
                                           : static_cast<double>(f.end) - 0.5 - play_pos;
      // 480 frames left at 48000 Hz mean a 10 ms sleep. A buffer already due gives zero or less
      // and is raised to 1 ms.
      wait_ns = std::clamp(frames_left * 1e9 / rate_, kMinPassNs, kMaxPassNs);
    }
    // A flush does not cut the sleep short, since it leaves nothing to submit; an append after it
    // does.
    cv_.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::nanoseconds(static_cast<int64_t>(wait_ns)),
                   [this] { return !started_ || has_unsubmitted_locked(); });
  }
}

std::shared_ptr<Stream> new_stream(Dir dir, uint32_t rate, uint32_t channels) {
  return std::make_shared<Stream>(dir, rate, channels);
}

}  // namespace zolt::services::audio_out
