// The process sink: its one-time choice, the call lock and open state every
// caller shares, the statistics thread, the gauges and the end-of-run report.
#include "audio/process_sink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "audio/clock.h"
#include "audio/paced_sink.h"
#include "audio/sdl_sink.h"
#include "audio/sink.h"
#include "audio/wav.h"
#include "core/config.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "audio/keys.h"

namespace zolt::audio {
namespace {

using ull = unsigned long long;

constexpr const char* kProcessSinkTag = "audio";
constexpr auto kSampleEvery = std::chrono::milliseconds(10);
// How long the exit path waits for a writer to finish its call.
constexpr auto kExitLockWait = std::chrono::seconds(2);

// Where both locks are needed, mu is taken before call_mu; the reverse order could deadlock with
// sink() or install_sink(). Calls on the sink made through SinkLock need call_mu alone, which is
// why they read `fast` instead of `current`.
struct ProcessSink {
  std::mutex mu;  // guards `current` (g_mu)
  std::shared_ptr<AudioSink> current;
  std::atomic<AudioSink*> fast{nullptr};  // current.get(), set under mu and call_mu
  bool hooked = false;

  std::timed_mutex call_mu;
  std::atomic<std::thread::id> owner{};  // the thread holding call_mu
  // Under call_mu: the open state.
  bool opened = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  // Grows with each install and each open attempt, so a caller that remembers the value can tell
  // that its stream was interrupted.
  uint64_t generation = 0;
  uint64_t accepted = 0;
  // Set once the exit path has closed the sink. It blocks reopening until another sink is
  // installed.
  bool ended = false;
};

// Never destroyed: threads that outlive static destruction may still call it.
ProcessSink& ps() {
  static ProcessSink* p = new ProcessSink;
  return *p;
}

// Samples the queue length every 10 ms or so and logs a summary per interval. mu_ guards the start
// and stop flags and is not held during sink calls.
class StatsLogger {
 public:
  // Cheap to call repeatedly: the first call decides for good, even when the setting turns the
  // statistics off. An interval of zero, below zero or not a number starts no thread.
  void start() {
    std::lock_guard g(mu_);
    if (started_) return;
    started_ = true;
    const double seconds = setting(keys::kAudioStatsInterval);
    if (!(seconds > 0)) return;
    interval_ns_ = static_cast<uint64_t>(seconds * 1e9);
    thread_ = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // There may be no thread to join, and the statistics thread must not join itself if it is the
    // one ending the process.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void run() {
    log_set_thread_name("audio-stats");
    uint64_t window_start = clock_ns();
    double sum = 0;
    uint64_t samples = 0;
    uint32_t low = UINT32_MAX, peak = 0;
    uint64_t last_written = 0, last_dropped = 0, last_underruns = 0;
    auto next = std::chrono::steady_clock::now() + kSampleEvery;
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_until(lk, next, [this] { return stop_; });
      if (stop_) break;
      next = std::chrono::steady_clock::now() + kSampleEvery;
      // Released because the sink lock may be held for long by a writer, and stop() needs mu_ to
      // set its flag.
      lk.unlock();
      SinkLock sink{SinkLock::ExistingOnly{}};
      if (sink.sink()) {
        const uint32_t q = sink->queued_frames();
        sum += q;
        low = std::min(low, q);
        peak = std::max(peak, q);
        ++samples;
        const uint64_t now = clock_ns();
        // Sampling is paced by real time, but the window's length is measured on the audio clock,
        // so a test that drives that clock decides when a summary is due.
        if (now - window_start >= interval_ns_) {
          const SinkStats s = sink->stats();
          // A newly installed sink can count from a lower total, which would make the unsigned
          // difference huge. Such a window is not logged, but its totals still become the next
          // baseline.
          if (s.frames_written >= last_written && s.rate != 0) {
            // Milliseconds per frame: at 48000 Hz a queue of 480 frames is reported as 10 ms.
            const double ms = 1000.0 / s.rate;
            const double elapsed = static_cast<double>(now - window_start) / 1e9;
            logf(LogLevel::info, kProcessSinkTag,
                 "sink %s: queue avg %.1f ms (%.1f..%.1f ms), underruns +%llu (%llu), dropped +%llu, written %.0f "
                 "frames/s (rate %u)",
                 sink->name().c_str(), samples ? sum / samples * ms : 0.0, samples ? low * ms : 0.0, peak * ms,
                 static_cast<ull>(s.underruns - last_underruns), static_cast<ull>(s.underruns),
                 static_cast<ull>(s.frames_dropped - last_dropped),
                 static_cast<double>(s.frames_written - last_written) / elapsed, s.rate);
          }
          window_start = now;
          sum = 0;
          samples = 0;
          low = UINT32_MAX;
          peak = 0;
          last_written = s.frames_written;
          last_dropped = s.frames_dropped;
          last_underruns = s.underruns;
        }
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool started_ = false;
  bool stop_ = false;
  uint64_t interval_ns_ = 0;
};

StatsLogger& stats_logger() {
  static StatsLogger* l = new StatsLogger;  // stopped by close_process_sink, never destroyed
  return *l;
}

void close_at_exit() { close_process_sink(); }

// The seven gauges: each reads the process sink without creating it.
struct Gauges {
  Gauges() {
    reg("audio.sink_frames_written", [](const SinkStats& s) { return int64_t(s.frames_written); });
    reg("audio.sink_frames_accepted", [](const SinkStats& s) { return int64_t(s.frames_accepted); });
    reg("audio.sink_frames_dropped", [](const SinkStats& s) { return int64_t(s.frames_dropped); });
    reg("audio.underruns", [](const SinkStats& s) { return int64_t(s.underruns); });
    reg("audio.queued_buffers_peak", [](const SinkStats& s) { return int64_t(s.queued_buffers_peak); });
    reg("audio.queued_frames_peak", [](const SinkStats& s) { return int64_t(s.queued_frames_peak); });
    reg("audio.queued_frames_low", [](const SinkStats& s) { return int64_t(s.queued_frames_low); });
  }
  // The field reader is a plain function pointer copied into the gauge's callback, so nothing can
  // dangle. Without a sink the gauge reads 0.
  static void reg(const char* name, int64_t (*field)(const SinkStats&)) {
    gauge_register(name, [field]() -> int64_t {
      SinkLock sink{SinkLock::ExistingOnly{}};
      return sink.sink() ? field(sink->stats()) : 0;
    });
  }
};
// Registration happens during static initialisation. The callbacks reach the state through ps(),
// which builds it on first use.
const Gauges g_gauges;

}  // namespace

// Opens the device once as a trial and closes it again; null means it could not be opened at 48000
// Hz stereo.
std::shared_ptr<AudioSink> make_xaudio2_sink() {
  auto s = std::make_shared<SdlSink>();
  if (!s->open(48000, 2)) return nullptr;
  s->close();
  return s;
}

std::shared_ptr<AudioSink> make_paced_sink(double ppm) { return std::make_shared<PacedSink>(ppm); }

// Returns a usable sink whatever the setting says: an unknown name or a device that fails ends at
// the null sink with a warning, and "null" gets there without one.
std::shared_ptr<AudioSink> detail::choose_sink() {
  const std::string name = setting(keys::kAudioSink);
  std::shared_ptr<AudioSink> chosen;
  if (name == "paced") {
    chosen = make_paced_sink(setting(keys::kAudioPacedPpm));
  } else if (name == "auto" || name == "xaudio2") {
    chosen = make_xaudio2_sink();
    if (!chosen) {
      logf(LogLevel::warning, kProcessSinkTag, "XAudio2 is not available: using the null sink (no sound)");
    } else if (chosen->open(48000, 2)) {
      chosen->close();
    } else {
      logf(LogLevel::warning, kProcessSinkTag, "XAudio2 cannot open an output device: using the null sink (no sound)");
      chosen.reset();
    }
  } else if (name != "null") {
    logf(LogLevel::warning, kProcessSinkTag, "[audio] sink = %s is not a sink name (auto, xaudio2, paced, null): using the null sink",
         name.c_str());
  }
  if (!chosen) chosen = std::make_shared<NullSink>();
  const std::string wav = setting(keys::kAudioWavDump);
  // The dump wraps whatever was chosen, so it can be combined with the null sink too.
  if (!wav.empty()) chosen = make_wav_tee(chosen, wav);
  logf(LogLevel::info, kProcessSinkTag, "host audio sink: %s", chosen->name().c_str());
  return chosen;
}

// Replaces the sink under both locks, so no SinkLock holder sees the change halfway. The format
// and the ended mark are cleared, so the new sink must be opened before it takes frames.
// Installing null makes the next sink() choose afresh.
void detail::install_sink(std::shared_ptr<AudioSink> s) {
  ProcessSink& p = ps();
  std::lock_guard g(p.mu);
  std::lock_guard c(p.call_mu);
  p.current = std::move(s);
  p.fast.store(p.current.get(), std::memory_order_release);
  p.opened = false;
  p.rate = p.channels = 0;
  p.accepted = 0;
  p.ended = false;
  ++p.generation;
}

std::shared_ptr<AudioSink> sink() {
  ProcessSink& p = ps();
  std::shared_ptr<AudioSink> s;
  {
    std::lock_guard g(p.mu);
    if (!p.current) {
      // Choosing may open a device, so it runs before call_mu is taken. Holding mu keeps a second
      // thread from choosing as well.
      std::shared_ptr<AudioSink> chosen = detail::choose_sink();
      std::lock_guard c(p.call_mu);
      p.current = std::move(chosen);
      p.fast.store(p.current.get(), std::memory_order_release);
    }
    // Registered once, on two exit paths. If both run, the second close finds the ended mark and
    // does nothing.
    if (!p.hooked) {
      p.hooked = true;
      add_end_process_hook(close_at_exit);
      std::atexit(close_at_exit);
    }
    s = p.current;
  }
  start_periodic_stats();
  return s;
}

std::string stats_report() {
  SinkLock sink{SinkLock::ExistingOnly{}};
  if (!sink.sink()) return "no audio sink";
  return format_stats(sink->name().c_str(), sink->stats());
}

void start_periodic_stats() { stats_logger().start(); }

void close_process_sink() {
  stats_logger().stop();
  ProcessSink& p = ps();
  std::unique_lock lock(p.call_mu, std::defer_lock);
  // A thread that ends the process from inside a sink call holds the lock
  // already. The wait runs on the wall clock: on glibc a steady-clock wait
  // takes the lock through a clock-taking call ThreadSanitizer cannot see.
  if (p.owner.load() != std::this_thread::get_id() && !lock.try_lock_until(std::chrono::system_clock::now() + kExitLockWait)) return;
  // From here the lock is held, by this call or by an outer SinkLock of this same thread. In the
  // second case the deferred lock stays empty and releases nothing on return.
  if (p.ended) return;
  p.ended = true;
  AudioSink* s = p.fast.load(std::memory_order_acquire);
  if (s && p.opened) s->close();
  p.opened = false;
}

// Creates the sink if there is none. That has to happen before call_mu is taken, since sink()
// takes mu and then call_mu itself. The lock is not recursive, so a thread must not build a second
// SinkLock while it holds one.
SinkLock::SinkLock() {
  ProcessSink& p = ps();
  if (!p.fast.load(std::memory_order_acquire)) {
    audio::sink();
  } else {
    start_periodic_stats();
  }
  lock_ = std::unique_lock(p.call_mu);
  p.owner.store(std::this_thread::get_id());
  // Read again under the lock, as another sink may have been installed since the first look.
  sink_ = p.fast.load(std::memory_order_acquire);
}

// Never creates a sink, so sink() may be null and callers have to check it. Statistics and gauges
// use this form to observe without opening a device.
SinkLock::SinkLock(ExistingOnly) {
  ProcessSink& p = ps();
  lock_ = std::unique_lock(p.call_mu);
  p.owner.store(std::this_thread::get_id());
  sink_ = p.fast.load(std::memory_order_acquire);
}

// The owner is cleared while lock_ is still held, as members are destroyed after this body.
// Clearing it after the unlock could wipe out the next holder's id.
SinkLock::~SinkLock() { ps().owner.store(std::thread::id{}); }

bool SinkLock::open_at(uint32_t rate, uint32_t channels) const {
  const ProcessSink& p = ps();
  return p.opened && p.rate == rate && p.channels == channels;
}

bool SinkLock::is_open() const { return ps().opened; }

// Closes an open sink first, even for the same format; open_at() lets a caller avoid that. A
// failed attempt also restarts the accepted count and advances the generation. After the exit path
// has ended the sink, it refuses.
bool SinkLock::open(uint32_t rate, uint32_t channels) {
  ProcessSink& p = ps();
  if (!sink_ || p.ended) return false;
  if (p.opened) sink_->close();
  p.opened = sink_->open(rate, channels);
  p.rate = rate;
  p.channels = channels;
  p.accepted = 0;
  ++p.generation;
  return p.opened;
}

// Counts the frames the sink took, not those offered: if 760 of 1024 are taken, the count grows by
// 760. A sink that is not open takes 0.
uint32_t SinkLock::write(const int16_t* frames, uint32_t count) {
  ProcessSink& p = ps();
  if (!sink_ || !p.opened) return 0;
  const uint32_t taken = sink_->write(frames, count);
  p.accepted += taken;
  return taken;
}

uint64_t SinkLock::generation() const { return ps().generation; }

uint64_t SinkLock::accepted_since_open() const { return ps().accepted; }

}  // namespace zolt::audio
