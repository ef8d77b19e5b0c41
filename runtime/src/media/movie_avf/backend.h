// The seam between the movie-library handlers and a platform movie player:
// an opened asset describes its tracks and makes readers that hand out
// already decoded samples (16-bit PCM or NV12 planes). This platform has no
// player, so no back end is set unless a test installs one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zolt::media::movie {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}

// One decoded sample, shared by reference between the reading queues, the
// tokens in guest memory and the decoder's slots.
class Sample {
 public:
  virtual ~Sample() = default;
  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  uint32_t refs() const { return refs_.load(std::memory_order_acquire); }

  struct Plane {
    const uint8_t* data = nullptr;
    size_t bytes_per_row = 0;
    size_t height = 0;
  };

  int64_t time_us = 0;
  bool time_valid = true;
  uint32_t count = 1;         // samples held; 0 means an empty buffer
  std::span<const uint8_t> pcm;  // audio: the data block (empty when none)
  bool has_image = false;     // video: an image buffer is attached
  bool pixel_buffer = true;   // the image buffer is a pixel buffer
  uint32_t pixel_format = 0;  // four-character code
  bool planar = true;
  size_t plane_count = 0;
  Plane planes[2];
  bool lock_fails = false;

 private:
  std::atomic<uint32_t> refs_{1};
};

// The facts a player gives about one track of an opened asset.
struct TrackFacts {
  enum Kind { video, audio, timecode, metadata, other };
  Kind kind = other;
  uint32_t track_id = 0;
  bool has_format = false;
  uint32_t subtype = 0;
  bool keys_loaded = true;  // false: the track's own keys failed to load
  std::string keys_error;
  double sample_rate = 0;  // audio, from the format
  int channels = 0;
  double presentation_width = 0, presentation_height = 0;  // video, from the format
  double natural_width = 0, natural_height = 0;
  double frame_rate = 0;
  double data_rate = 0;  // bits per second
  bool matrix_is_bt601 = false;
  bool full_range_known = false;
  bool full_range = false;
};

// Output settings of one reader.
struct ReaderSettings {
  int kind = 2;  // 0 video, 1 audio, 2 other
  int sample_rate = 0;  // audio; 0 leaves the track's own
  int channels = 0;
  bool full_range = false;  // video: '420f' when true, else '420v'
};

class Reader {
 public:
  enum class Next { sample, end, failed };
  virtual ~Reader() = default;
  // Blocks until a sample, the end or a failure; a sample is handed over
  // with one reference.
  virtual Next next(Sample** out, std::string* error) = 0;
  virtual bool reading() const = 0;
  virtual void cancel() = 0;
};

// Readers are made both on the worker and on the game's thread (the test
// reader of a selection), so an asset must take calls from several threads.
class Asset {
 public:
  virtual ~Asset() = default;
  // Microseconds; false when the asset gives no finite duration.
  virtual bool duration_us(int64_t* out) const = 0;
  virtual std::vector<TrackFacts> tracks() const = 0;
  // A reader of asset track `track` from `start_us` (0: the beginning), or
  // null with the reason.
  virtual std::unique_ptr<Reader> make_reader(size_t track, const ReaderSettings& settings, int64_t start_us,
                                              std::string* error) = 0;
};

class MovieBackend {
 public:
  virtual ~MovieBackend() = default;
  virtual const char* name() const = 0;
  // `container`: 1 MP4, 2 Matroska, 3 WebM. The bytes stay unchanged and
  // alive while the asset lives. Null with the reason on failure.
  virtual std::unique_ptr<Asset> open(std::span<const uint8_t> bytes, int container, std::string* error) = 0;
  // Registers a VP9 decoder the player may lack.
  virtual void register_vp9() {}
  // Microseconds on the clock every wait is measured against.
  virtual int64_t now_us();
};

// The player in use; null on this platform, where movies of titles
// without the newer-console flag cannot be opened.
MovieBackend* backend();
// Tests only: install a scripted player (null removes it).
void set_backend(MovieBackend* b);

}  // namespace zolt::media::movie
