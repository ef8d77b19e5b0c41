// What the movie-library tests share: a title without the newer-console
// flag that calls the routed movie:: imports through their thunks, a
// scripted movie player behind the player seam (tables of tracks and
// samples, injectable delays, failures, ends and clock), and a stream
// reader of the game made of lifted functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "media/movie_avf/backend.h"

namespace mtest {

namespace mv = zolt::media::movie;

// The track kinds' four-character codes.
constexpr uint32_t kVide = mv::fourcc('v', 'i', 'd', 'e'), kSoun = mv::fourcc('s', 'o', 'u', 'n');

// Rows of the routing table (1-based, as registered).
enum Row : int {
  kSetAllocator = 1, kSetCoreMask, kThreadPriority, kBufCtor, kBufCtorMem, kBufDtor, kBufBase, kBufSize,
  kBufOffset, kMdCtor, kMdCopy, kMdDtor, kMdClear, kFindI32, kFindI64, kFindStr, kExtCtor, kExtDtor,
  kSetSource, kTrackCount, kTrackConfig, kSelect, kTrackForData, kSampleTime, kRead, kAdvance, kSeek,
  kDecCtor, kDecDtor, kRegisterEvents, kConfigure, kOutputSize, kGetFormat, kStart, kStop, kAcquireInput,
  kGetInput, kSendInput, kAcquireOutput, kGetOutput, kReleaseOutput
};

// Registers a title without the flag (once) and installs with the settings
// already in the config. Answers the installed flag.
bool install();
// Calls the routed import of `row` through its thunk on a fresh context.
uint64_t call(int row, std::initializer_list<uint64_t> args);

template <typename T>
uint64_t a(T* p) {
  return reinterpret_cast<uint64_t>(p);
}

// A sample the scripted player hands out; counts the live ones.
class FakeSample : public mv::Sample {
 public:
  FakeSample() { live.fetch_add(1); }
  ~FakeSample() override;
  static std::atomic<int64_t> live;
  std::vector<uint8_t> bytes;  // PCM, or the two planes one after the other
  int release_delay_ms = 0;    // real time the last release takes
};

// One scripted sample of a track.
struct ScriptSample {
  int64_t time_us = 0;
  uint32_t pcm_bytes = 0;  // audio
  uint8_t fill = 0;        // first byte value; the bytes count up from it
  uint32_t pixel_format = mv::fourcc('4', '2', '0', 'v');
  bool fail = false;       // the reader fails here instead
  int delay_ms = 0;        // real time the reader takes before it
};

struct ScriptTrack {
  mv::TrackFacts facts;
  std::vector<ScriptSample> samples;
  int reader_failures = 0;  // the first n readers of the track are refused
  bool refuse_own_format = false;  // readers with a sample rate are refused
  int release_delay_ms = 0;  // of each sample handed out
  int reader_delay_ms = 0;   // real time making a reader takes
};

struct Script {
  std::string open_error;  // non-empty: the open fails with it
  int64_t duration_us = 0;
  bool has_duration = true;
  std::vector<ScriptTrack> tracks;
};

// A video track's facts: NV12 pictures of w x h.
mv::TrackFacts video_facts(int w, int h, uint32_t id = 1);
mv::TrackFacts audio_facts(int rate, int channels, uint32_t id = 2);

class FakePlayer : public mv::MovieBackend {
 public:
  // Installs itself as the player; removes itself when destroyed.
  explicit FakePlayer(Script script);
  ~FakePlayer() override;

  const char* name() const override { return "scripted"; }
  std::unique_ptr<mv::Asset> open(std::span<const uint8_t> bytes, int container, std::string* error) override;
  void register_vp9() override { vp9_registered = true; }
  int64_t now_us() override;

  // With a step, every clock reading advances by it: long waits end
  // without real time passing.
  std::atomic<int64_t> clock_step_us{0};
  std::atomic<bool> vp9_registered{false};
  std::atomic<int> opened{0};
  std::atomic<int> readers_made{0};
  std::vector<uint8_t> last_bytes;
  int last_container = 0;
  // Settings of every reader asked for, in order.
  std::vector<mv::ReaderSettings> asked;
  std::mutex lock;
  Script script;

 private:
  std::atomic<int64_t> clock_{0};
};

// A stream reader of the game over `bytes`: its read calls deliver at most
// `deliver` bytes in all; `size` is what it reports (-1: the byte count).
struct GameReader {
  alignas(16) uint64_t object[2] = {};
  std::vector<uint8_t> bytes;
  int64_t size = -1;
  uint64_t deliver = UINT64_MAX;
  bool opens = true;
  int opened = 0, closed = 0, reads = 0;
  uint64_t biggest_read = 0;
  std::string path;
  GameReader();
};

// Big-endian box building.
using Bytes = std::vector<uint8_t>;
void put32(Bytes& b, uint32_t v);
void put64(Bytes& b, uint64_t v);
Bytes box(const char* type, const Bytes& payload);
Bytes cat(std::initializer_list<Bytes> parts);

struct TrakSpec {
  uint32_t handler;  // 0: no 'hdlr' box
  uint32_t id;
  int64_t empty_edit = -1;  // movie timescale units; -1: none
  int64_t media_time = -2;  // the first real edit's media time; -2: no edit list
  uint32_t media_timescale = 0;  // 0: no 'mdhd' box
};
// A minimal MP4: 'ftyp' then 'moov' (movie timescale 1000) with one 'trak'
// per spec, padded with `extra` bytes of 'free'.
Bytes mp4(const std::vector<TrakSpec>& traks, size_t extra = 0);

// A movie::MediaData object of the game.
struct MediaData {
  alignas(16) uint64_t word[2] = {};
  MediaData();
  ~MediaData();
  MediaData(const MediaData&) = delete;
  MediaData& operator=(const MediaData&) = delete;
  // The host store behind it.
  void* store() const { return reinterpret_cast<void*>(word[0]); }
  int32_t i32(const char* key);  // INT32_MIN when absent
  std::string text(const char* key);  // "(absent)" when absent
};

// Waits (bounded) until no extractor record is left: the closing threads
// are done.
void wait_closed();
// Polls `ready` for up to `ms` milliseconds.
bool eventually(const std::function<bool()>& ready, int ms = 5000);
// A gauge as the diagnostics read it; INT64_MIN when it is not registered.
int64_t gauge(const char* name);

// An extractor object with a scripted player and the game's reader over a
// file; destroyed (and waited for) with the object. Every sample must be
// released by then.
struct Movie {
  FakePlayer player;
  GameReader reader;
  alignas(16) uint64_t ext[8] = {};
  Movie(Script s, Bytes file, int container = 1);
  ~Movie();
  uint64_t open();
  int32_t count();
  uint64_t o() { return reinterpret_cast<uint64_t>(ext); }
};

}  // namespace mtest
