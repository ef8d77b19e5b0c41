/*
 * Plays frames through one SDL stream at a time and counts what was offered, taken and dropped.
 * Opening starts the shared backend, picks the configured device and creates the stream; each
 * write then follows the volume, looks at the queue depth and tops the queue up to 250 ms at most.
 * The backend and its start result are process-wide behind one mutex, while the sink's own fields
 * have no lock and rely on callers taking turns.
 */
#include "audio/sdl_sink.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "audio/keys.h"

namespace zolt::audio {
namespace {

constexpr const char* kSdlSinkTag = "audio";

// The backend and whether its audio started; the start is tried once.
struct Backend {
  std::mutex mu;
  std::shared_ptr<SdlAudioBackend> backend;
  bool tried = false;
  bool started = false;
};

Backend& backend_state() {
  static Backend* b = new Backend;  // used by sinks that live until exit
  return *b;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The configured device: exact name, then a lower-cased part of one; else
// the default device (empty).
std::string choose_device(SdlAudioBackend& backend) {
  const std::string wanted = setting(keys::kAudioDevice);
  if (wanted.empty() || lower(wanted) == "default") return {};
  const std::vector<std::string> names = backend.playback_devices();
  // Exact names are tried over the whole list first: with devices "USB Audio 2" and "USB Audio",
  // the setting "USB Audio" picks the second, where a search for a part would stop at the first.
  for (const std::string& n : names) {
    if (n == wanted) return n;
  }
  const std::string part = lower(wanted);
  for (const std::string& n : names) {
    if (lower(n).find(part) != std::string::npos) return n;
  }
  logf(LogLevel::warning, kSdlSinkTag, "coreaudio: [audio] device = %s matches no output device; using the default device",
       wanted.c_str());
  return {};
}

}  // namespace

std::shared_ptr<SdlAudioBackend> sdl_backend() {
  Backend& b = backend_state();
  std::lock_guard g(b.mu);
  if (!b.backend) b.backend = make_sdl2_backend();
  return b.backend;
}

bool start_sdl_audio() {
  // This takes and releases b.mu itself; the mutex is not recursive, so the call has to come
  // before the guard below.
  std::shared_ptr<SdlAudioBackend> backend = sdl_backend();
  Backend& b = backend_state();
  std::lock_guard g(b.mu);
  if (b.tried) return b.started;
  b.tried = true;
  b.started = backend->init();
  if (!b.started) logf(LogLevel::warning, kSdlSinkTag, "SDL audio init failed: %s", backend->error().c_str());
  return b.started;
}

void detail::set_sdl_backend(std::shared_ptr<SdlAudioBackend> backend) {
  Backend& b = backend_state();
  std::lock_guard g(b.mu);
  b.backend = std::move(backend);
  b.tried = false;
  b.started = false;
}

SdlSink::SdlSink() : backend_(sdl_backend()) {}

SdlSink::~SdlSink() { close(); }

bool SdlSink::open(uint32_t rate, uint32_t channels) {
  close();
  if (!start_sdl_audio()) return false;
  const std::string device = choose_device(*backend_);
  stream_ = backend_->open_stream(device.empty() ? nullptr : device.c_str(), rate, channels);
  if (!stream_) {
    logf(LogLevel::warning, kSdlSinkTag, "coreaudio: no audio output device (%s)", backend_->error().c_str());
    return false;
  }
  rate_ = rate;
  channels_ = channels;
  gain_ = -1.0f;
  gain_ = effective_volume();
  stream_->set_gain(gain_);
  stream_->resume();
  // Until the first successful put, an empty queue is expected and must not count as an underrun.
  started_ = false;
  const std::string on = stream_->device_name();
  logf(LogLevel::info, kSdlSinkTag, "coreaudio: %u Hz, %u channels on %s", rate, channels,
       on.empty() ? "the default device" : on.c_str());
  return true;
}

// Audio still queued is discarded with the stream. The counters are not reset, so the logged line
// covers every open of this sink so far; closing again without an open logs nothing.
void SdlSink::close() {
  if (!stream_) return;
  stream_.reset();
  logf(LogLevel::info, kSdlSinkTag, "%s", format_stats("coreaudio", stats()).c_str());
}

uint32_t SdlSink::write(const int16_t* frames, uint32_t count) {
  // Counted before the check for a stream, so frames offered while closed show up as written but
  // not as dropped.
  written_ += count;
  if (count == 0 || !stream_) return 0;
  const float volume = effective_volume();
  if (volume != gain_) {
    stream_->set_gain(volume);
    gain_ = volume;
  }
  const uint32_t queued = queued_frames();
  if (queued > 0) {
    in_underrun_ = false;
    if (started_) low_ = std::min(low_, queued);
  } else if (started_) {
    // Successive writes that find the queue empty count as one underrun, until a write sees queued
    // audio again.
    if (!in_underrun_) {
      ++underruns_;
      in_underrun_ = true;
    }
    low_ = 0;
  } else {
    in_underrun_ = false;
  }
  // At 48000 Hz the limit is 12000 frames: with 11900 queued, a write of 480 takes 100 and drops
  // 380. The product is formed in 64 bits so that a high rate cannot wrap.
  const uint32_t limit = static_cast<uint32_t>(uint64_t{rate_} * 250 / 1000);
  uint32_t take = 0;
  if (queued < limit) {
    take = std::min(limit - queued, count);
    // A put SDL refuses loses the frames: they count as dropped.
    if (stream_->put(frames, take * channels_ * 2)) {
      accepted_ += take;
      started_ = true;
      peak_ = std::max(peak_, queued + take);
    } else {
      take = 0;
    }
  }
  dropped_ += count - take;
  return take;
}

uint32_t SdlSink::queued_frames() {
  if (!stream_ || channels_ == 0) return 0;
  const int64_t bytes = stream_->queued_bytes();
  return bytes > 0 ? static_cast<uint32_t>(static_cast<uint64_t>(bytes) / (channels_ * 2)) : 0;
}

SinkStats SdlSink::stats() {
  SinkStats s;
  s.frames_written = written_;
  s.frames_accepted = accepted_;
  s.frames_dropped = dropped_;
  s.underruns = underruns_;
  s.queued_frames_peak = peak_;
  s.queued_frames_low = low_ == UINT32_MAX ? 0 : low_;
  s.rate = rate_;
  return s;
}

}  // namespace zolt::audio
