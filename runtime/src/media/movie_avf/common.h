// What the movie-library handlers share: result codes, the handle objects,
// movie::Buffer and movie::MediaData records, the switches, counters and the
// two registries.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/ctx.h"

namespace zolt::media::movie {

inline constexpr const char* kMovieAvfTag = "movie";

enum Result : uint32_t {
  kOk = 0,
  kFailed = 0x1000,
  kNoDecoderPath = 0x1006,
  kBadArgument = 0x100B,
  kNoOutput = 0x100E,
  kNoInput = 0x1011,
  kEndOfStream = 0x2000,
};

// Word 0 of every extractor and decoder object we own ("ZMOVHNDL").
inline constexpr uint64_t kHandleTag = 0x4C444E48564F4D5Aull;
// Word 0 of a sample token ("KOTEIVOM" read little-endian).
inline constexpr uint64_t kTokenTag = 0x4D4F564945544F4Bull;

template <typename T>
T load(uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}
template <typename T>
void store(uint64_t address, T v) {
  std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// The host record behind a handle object, or null when the object is not one.
template <typename R>
R* handle(uint64_t object) {
  if (!object || load<uint64_t>(object) != kHandleTag) return nullptr;
  return reinterpret_cast<R*>(load<uint64_t>(object + 8));
}
inline void set_handle(uint64_t object, void* record) {
  store<uint64_t>(object, kHandleTag);
  store<uint64_t>(object + 8, reinterpret_cast<uint64_t>(record));
}
inline void clear_handle(uint64_t object) {
  store<uint64_t>(object, 0);
  store<uint64_t>(object + 8, 0);
}

// movie::Buffer, 64 bytes.
namespace buf {
inline constexpr uint64_t kOffset = 0x00, kSize = 0x04, kFlags = 0x0C, kCapacity = 0x18, kTime = 0x20, kMemory = 0x28;
}

struct MDEntry {
  int32_t type = 0;  // 0 i32, 1 i64, 2 text, 3 pointer
  int64_t value = 0;
  std::string text;
  void* pointer = nullptr;
};
using MD = std::map<std::string, MDEntry>;

// The MD of a movie::MediaData object, or null.
inline MD* media_data(uint64_t object) {
  return object ? reinterpret_cast<MD*>(load<uint64_t>(object)) : nullptr;
}
inline void set_i32(MD& md, const char* key, int64_t v) { md[key] = MDEntry{0, int64_t(int32_t(v)), {}, nullptr}; }
inline void set_i64(MD& md, const char* key, int64_t v) { md[key] = MDEntry{1, v, {}, nullptr}; }
inline void set_text(MD& md, const char* key, std::string v) { md[key] = MDEntry{2, 0, std::move(v), nullptr}; }
inline void set_pointer(MD& md, const char* key, void* p) { md[key] = MDEntry{3, 0, {}, p}; }
// An integer entry's low 32 bits; false when absent or not an integer.
inline bool find_int(const MD& md, const char* key, int32_t* out) {
  const auto it = md.find(key);
  if (it == md.end() || (it->second.type != 0 && it->second.type != 1)) return false;
  *out = int32_t(uint32_t(uint64_t(it->second.value)));
  return true;
}

struct Switches {
  std::atomic<bool> log{false};
  std::atomic<bool> lookahead{true};
  std::atomic<bool> preroll{true};
  std::atomic<bool> async_close{true};
};
Switches& switches();

struct Counters {
  std::atomic<uint64_t> extractors_created{0}, extractors_destroyed{0}, decoders_created{0}, decoders_destroyed{0},
      video_frames{0}, audio_blocks{0}, audio_bytes{0}, samples_read{0}, read_errors{0};
};
Counters& counters();
void worker_started();
void worker_ended();

struct Ext;
struct Dec;
struct Registry {
  std::mutex lock;
  std::set<Ext*> extractors;
  std::mutex dec_lock;
  std::set<Dec*> decoders;
};
Registry& registry();

// Samples queued in every live extractor's tracks of `kind` (0 video, 1 audio).
int64_t queued_samples(int kind);
int64_t decoder_queue();

// Guest handlers.
void ext_ctor(Ctx*);
void ext_dtor(Ctx*);
void ext_set_source(Ctx*);
void ext_track_count(Ctx*);
void ext_track_config(Ctx*);
void ext_select(Ctx*);
void ext_track_for_data(Ctx*);
void ext_sample_time(Ctx*);
void ext_read(Ctx*);
void ext_advance(Ctx*);
void ext_seek(Ctx*);
void dec_ctor(Ctx*);
void dec_dtor(Ctx*);
void dec_register_events(Ctx*);
void dec_configure(Ctx*);
void dec_output_size(Ctx*);
void dec_get_format(Ctx*);
void dec_start(Ctx*);
void dec_stop(Ctx*);
void dec_acquire_input(Ctx*);
void dec_get_input(Ctx*);
void dec_send_input(Ctx*);
void dec_acquire_output(Ctx*);
void dec_get_output(Ctx*);
void dec_release_output(Ctx*);

// Waits on `cv` until `ready` or the back end's clock passes `deadline_us`;
// answers `ready()`.
// Microseconds on the player's clock (steady clock without a player).
int64_t clock_us();

// Waits on `cv` until `ready` or the clock passes `deadline_us`; answers
// `ready()`. Real waits are sliced so a player's own clock is followed.
template <typename Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& hold, int64_t deadline_us, Pred ready) {
  while (!ready()) {
    const int64_t left = deadline_us - clock_us();
    if (left <= 0) return ready();
    cv.wait_for(hold, std::chrono::microseconds(left < 20000 ? left : 20000));
  }
  return true;
}

}  // namespace zolt::media::movie
