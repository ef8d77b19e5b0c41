/*
 * Holds what the sinks share: a replaceable nanosecond clock, the process-wide volume, the null
 * sink, the statistics text and the device list. The volume is read from the configuration once,
 * on the first call that needs it, and lives in atomics, so readers take no lock. Mute is kept
 * apart from the master value, so unmuting brings back the level set before or meanwhile.
 */
#include "audio/sink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/clock.h"
#include "audio/sdl_sink.h"
#include "core/config.h"
#include "core/log.h"
#include "win/error.h"
#include "audio/keys.h"

namespace zolt::audio {
namespace {

using ull = unsigned long long;

constexpr const char* kSinkTag = "audio";

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::atomic<uint64_t (*)()> g_clock{nullptr};

struct Volume {
  std::once_flag loaded;
  std::atomic<float> master{1.0f};
  std::atomic<bool> muted{false};
};

Volume& volume_state() {
  static Volume v;
  std::call_once(v.loaded, [] {
    double configured = setting(keys::kAudioVolume);
    // A NaN would pass through clamp, because every comparison with it is false, so it becomes
    // full volume first.
    if (std::isnan(configured)) configured = 1.0;
    v.master.store(static_cast<float>(std::clamp(configured, 0.0, 1.0)), std::memory_order_relaxed);
  });
  return v;
}

}  // namespace

uint64_t clock_ns() {
  uint64_t (*fn)() = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : steady_ns();
}

// Passing null brings the steady clock back, since clock_ns falls through to it.
void detail::set_clock(uint64_t (*now_ns)()) { g_clock.store(now_ns, std::memory_order_release); }

bool NullSink::open(uint32_t rate, uint32_t channels) {
  rate_ = rate;
  channels_ = channels;
  return true;
}

void NullSink::close() { logf(LogLevel::info, kSinkTag, "%s", format_stats(name().c_str(), stats()).c_str()); }

uint32_t NullSink::write(const int16_t*, uint32_t count) {
  // Each frame counts as both written and accepted, so the dropped count stays 0.
  frames_ += count;
  return count;
}

SinkStats NullSink::stats() {
  SinkStats s;
  s.frames_written = frames_;
  s.frames_accepted = frames_;
  s.rate = rate_;
  return s;
}

std::string format_stats(const char* name, const SinkStats& s) {
  char line[256];
  std::snprintf(line, sizeof line,
                "sink %s: written %llu, accepted %llu, dropped %llu, underruns %llu, queued peak %u buffers, queue "
                "%u..%u frames",
                name ? name : "?", static_cast<ull>(s.frames_written), static_cast<ull>(s.frames_accepted),
                static_cast<ull>(s.frames_dropped), static_cast<ull>(s.underruns), s.queued_buffers_peak,
                s.queued_frames_low, s.queued_frames_peak);
  return line;
}

float set_master_volume(float v) {
  // Fetched before the store, so the configured value is loaded by then and cannot overwrite v
  // later.
  Volume& s = volume_state();
  if (std::isnan(v)) return v;
  const float clamped = std::clamp(v, 0.0f, 1.0f);
  s.master.store(clamped, std::memory_order_relaxed);
  return clamped;
}

float master_volume() { return volume_state().master.load(std::memory_order_relaxed); }

void set_muted(bool muted) { volume_state().muted.store(muted, std::memory_order_relaxed); }

float effective_volume() {
  const Volume& s = volume_state();
  return s.muted.load(std::memory_order_relaxed) ? 0.0f : s.master.load(std::memory_order_relaxed);
}

void scale_samples(const int16_t* in, int16_t* out, size_t count, float volume) {
  if (volume == 1.0f) {
    // Scaling in place at full volume needs no work; memmove also copes with buffers that partly
    // overlap.
    if (in != out) std::memmove(out, in, count * sizeof(int16_t));
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = scale_sample(in[i], volume);
}

std::vector<OutputDevice> list_output_devices() {
  std::vector<OutputDevice> out;
  if (!start_sdl_audio()) return out;
  for (std::string& name : sdl_backend()->playback_devices()) {
    OutputDevice d;
    // Widened before the move on the next line, which may leave name empty.
    d.display_name = zwin::widen(name.c_str());
    d.name = std::move(name);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zolt::audio
