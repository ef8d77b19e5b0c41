#include "movie_kit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "core/dispatch.h"
#include "core/gauge.h"
#include "core/game.h"
#include "core/replace.h"
#include "guest/kit.h"
#include "media/movie_avf/common.h"
#include "media/movie_avf/install.h"
#include "media/movies.h"

namespace mtest {

std::atomic<int64_t> FakeSample::live{0};

// The delay comes before the count goes down, so a sample that is slow to free still counts as
// live.
FakeSample::~FakeSample() {
  if (release_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(release_delay_ms));
  live.fetch_sub(1);
}

namespace {

const zolt::game::GameDescriptor* descriptor() {
  static zolt::game::GameDescriptor d{};
  d.short_name = "mvt";
  d.title = "movie test";
  d.guest_base = zolt::test::kMainBase;
  d.newer_console = 0;
  return &d;
}

// Plays one track's samples in order from a given index. The flags are atomic so that another
// thread can cancel or ask for the state while next() sleeps. A cancel takes effect at the
// following call, not during the delay.
class ScriptReader : public mv::Reader {
 public:
  ScriptReader(const ScriptTrack& track, int kind, int w, int h, size_t first)
      : track_(track), kind_(kind), w_(w), h_(h), next_(first) {}
  Next next(mv::Sample** out, std::string* error) override {
    *out = nullptr;
    if (cancelled_ || next_ >= track_.samples.size()) {
      reading_ = false;
      return Next::end;
    }
    const ScriptSample& s = track_.samples[next_++];
    if (s.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
    if (s.fail) {
      reading_ = false;
      *error = "scripted failure";
      return Next::failed;
    }
    auto* f = new FakeSample;
    f->time_us = s.time_us;
    f->release_delay_ms = track_.release_delay_ms;
    // Kind 1 makes PCM bytes and kind 0 a tightly packed two-plane picture, for example 3072 +
    // 1536 bytes at 64x48. Any other kind gives a sample with a time but no data.
    if (kind_ == 1) {
      f->bytes.resize(s.pcm_bytes);
      for (size_t i = 0; i < f->bytes.size(); ++i) f->bytes[i] = uint8_t(s.fill + i);
      f->pcm = f->bytes;
    } else if (kind_ == 0) {
      const size_t luma = size_t(w_) * size_t(h_), chroma = size_t(w_) * size_t((h_ + 1) / 2);
      f->bytes.resize(luma + chroma);
      for (size_t i = 0; i < f->bytes.size(); ++i) f->bytes[i] = uint8_t(s.fill + i);
      f->has_image = true;
      f->pixel_format = s.pixel_format;
      f->plane_count = 2;
      f->planes[0] = {f->bytes.data(), size_t(w_), size_t(h_)};
      f->planes[1] = {f->bytes.data() + luma, size_t(w_), size_t((h_ + 1) / 2)};
    }
    *out = f;
    return Next::sample;
  }
  bool reading() const override { return reading_; }
  void cancel() override { cancelled_ = true; }

 private:
  const ScriptTrack& track_;
  int kind_, w_, h_;
  size_t next_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> reading_{true};
};

class ScriptAsset : public mv::Asset {
 public:
  explicit ScriptAsset(FakePlayer& p) : p_(p) {}
  bool duration_us(int64_t* out) const override {
    *out = p_.script.duration_us;
    return p_.script.has_duration;
  }
  std::vector<mv::TrackFacts> tracks() const override {
    std::vector<mv::TrackFacts> out;
    for (const ScriptTrack& t : p_.script.tracks) out.push_back(t.facts);
    return out;
  }
  std::unique_ptr<mv::Reader> make_reader(size_t track, const mv::ReaderSettings& settings, int64_t start_us,
                                          std::string* error) override {
    std::unique_lock hold(p_.lock);
    // Recorded before any refusal, so tests can also see the settings of requests that failed.
    p_.asked.push_back(settings);
    ScriptTrack& t = p_.script.tracks.at(track);
    // Counts down the scripted failures: with 2, the first two requests get no reader and the
    // third goes on.
    if (t.reader_failures > 0) {
      --t.reader_failures;
      *error = "scripted: no reader";
      return nullptr;
    }
    if (t.refuse_own_format && settings.sample_rate > 0) {
      *error = "scripted: the output settings are refused";
      return nullptr;
    }
    // Finds the first sample at or after the start. With samples at 0, 33366 and 66733 and a start
    // of 40000, reading begins at index 2.
    size_t first = 0;
    // From the beginning means every sample, also those before time 0.
    while (start_us > 0 && first < t.samples.size() && t.samples[first].time_us < start_us) ++first;
    p_.readers_made.fetch_add(1);
    auto reader = std::make_unique<ScriptReader>(t, settings.kind, int(t.facts.presentation_width),
                                                 int(t.facts.presentation_height), first);
    const int delay_ms = t.reader_delay_ms;
    // The lock is dropped before the delay so that a slow reader does not hold up other threads.
    // That is why the delay was copied first.
    hold.unlock();
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return reader;
  }

 private:
  FakePlayer& p_;
};

// The game's stream reader calls: open, read at, close, size.
GameReader* g_reader = nullptr;
constexpr uint64_t kReaderFns = zolt::test::kSubsdk0Base + 0x200000;

// The handle, the value 42 in eight bytes, is written even when the script says the open fails;
// only x0 tells the two apart.
void reader_open(Ctx* ctx) {
  g_reader->opened++;
  if (ctx->x[1]) g_reader->path = reinterpret_cast<const char*>(ctx->x[1]);
  std::memcpy(reinterpret_cast<void*>(ctx->x[2]), "\x2a\0\0\0\0\0\0\0", 8);
  ctx->x[0] = g_reader->opens ? 1 : 0;
}
// The deliver limit makes a file end early whatever size it reports. With 1000 bytes and a limit
// of 600, a read of 200 at 500 gives 100 bytes and a read at 600 gives 0. The largest read is
// noted as asked for, not as delivered.
void reader_read(Ctx* ctx) {
  g_reader->reads++;
  const uint64_t offset = ctx->x[2], count = ctx->x[4];
  g_reader->biggest_read = std::max(g_reader->biggest_read, count);
  const uint64_t limit = std::min<uint64_t>(g_reader->bytes.size(), g_reader->deliver);
  const uint64_t n = offset >= limit ? 0 : std::min(count, limit - offset);
  if (n) std::memcpy(reinterpret_cast<void*>(ctx->x[3]), g_reader->bytes.data() + offset, n);
  ctx->x[0] = n;
}
void reader_close(Ctx* ctx) {
  g_reader->closed++;
  ctx->x[0] = 0;
}
// A size of zero or more replaces the real one, so a test can report a length that differs from
// the data.
void reader_size(Ctx* ctx) {
  const int64_t size = g_reader->size >= 0 ? g_reader->size : int64_t(g_reader->bytes.size());
  std::memcpy(reinterpret_cast<void*>(ctx->x[2]), &size, 8);
  ctx->x[0] = 0;
}

// The first two entries stay zero; open, read, close and size sit at indexes 2 to 5.
alignas(16) uint64_t g_vtable[6];


}  // namespace

// The title has to be set first, because the install answers false without one.
bool install() {
  zolt::game::set_current(descriptor());
  return zolt::media::install_movie_hle();
}

// Rows count from 1. Arguments fill x0 upwards, the stack pointer starts at the end of a zeroed
// local stack, and the answer is what the import leaves in x0.
uint64_t call(int row, std::initializer_list<uint64_t> args) {
  static const bool installed = mv::installed() || install();
  EXPECT_TRUE(installed);
  const char* name = mv::routing_table()[size_t(row - 1)].name;
  alignas(16) uint64_t stack[64] = {};
  Ctx c = zolt::test::make_ctx();
  int i = 0;
  for (uint64_t v : args) c.x[i++] = v;
  c.sp = reinterpret_cast<uint64_t>(stack + 64);
  c.cur_import = name;
  zolt::dispatch_call(&c, zolt::hle_address(name));
  return c.x[0];
}

mv::TrackFacts video_facts(int w, int h, uint32_t id) {
  mv::TrackFacts f;
  f.kind = mv::TrackFacts::video;
  f.track_id = id;
  f.has_format = true;
  f.subtype = mv::fourcc('a', 'v', 'c', '1');
  f.presentation_width = w;
  f.presentation_height = h;
  f.natural_width = w;
  f.natural_height = h;
  f.frame_rate = 30;
  f.data_rate = 2000000;
  return f;
}

mv::TrackFacts audio_facts(int rate, int channels, uint32_t id) {
  mv::TrackFacts f;
  f.kind = mv::TrackFacts::audio;
  f.track_id = id;
  f.has_format = true;
  f.subtype = mv::fourcc('a', 'a', 'c', ' ');
  f.sample_rate = rate;
  f.channels = channels;
  f.data_rate = 128000;
  return f;
}

FakePlayer::FakePlayer(Script s) : script(std::move(s)) { mv::set_backend(this); }
FakePlayer::~FakePlayer() { mv::set_backend(nullptr); }

// Counts the attempt and keeps a copy of the bytes before the scripted error is looked at, so
// failed opens can be inspected too.
std::unique_ptr<mv::Asset> FakePlayer::open(std::span<const uint8_t> bytes, int container, std::string* error) {
  opened.fetch_add(1);
  last_bytes.assign(bytes.begin(), bytes.end());
  last_container = container;
  if (!script.open_error.empty()) {
    *error = script.open_error;
    return nullptr;
  }
  return std::make_unique<ScriptAsset>(*this);
}

// With a step set, time moves only when it is asked for: a step of 1000 from 0 answers 1000, then
// 2000. A step of 0 uses the real clock.
int64_t FakePlayer::now_us() {
  const int64_t step = clock_step_us.load();
  if (step == 0) return MovieBackend::now_us();
  return clock_.fetch_add(step) + step;
}

// The stream calls go to the reader constructed last, while the functions are registered once per
// process and shared.
GameReader::GameReader() {
  g_reader = this;
  static const bool registered = [] {
    const LiftedFn fns[4] = {reader_open, reader_read, reader_close, reader_size};
    for (int i = 0; i < 4; ++i) {
      zolt::fn_register(kReaderFns + 0x10 * uint64_t(i), fns[i]);
      g_vtable[2 + i] = kReaderFns + 0x10 * uint64_t(i);
    }
    return true;
  }();
  (void)registered;
  object[0] = reinterpret_cast<uint64_t>(g_vtable);
}

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put64(Bytes& b, uint64_t v) {
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
}
// The size field counts its own 8 header bytes, so a 20-byte payload gives 28.
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, uint32_t(8 + payload.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The movie timescale is 1000 units a second. A media time of -2 leaves out the edit list, and a
// zero timescale or handler leaves out that box.
Bytes mp4(const std::vector<TrakSpec>& traks, size_t extra) {
  Bytes mvhd(20, 0);
  mvhd[12] = 0, mvhd[13] = 0, mvhd[14] = 0x03, mvhd[15] = 0xE8;  // 1000
  Bytes moov = box("mvhd", mvhd);
  for (const TrakSpec& t : traks) {
    Bytes tkhd(24, 0);
    tkhd[12] = uint8_t(t.id >> 24), tkhd[13] = uint8_t(t.id >> 16), tkhd[14] = uint8_t(t.id >> 8), tkhd[15] = uint8_t(t.id);
    Bytes trak = box("tkhd", tkhd);
    if (t.media_time != -2) {
      Bytes elst;
      put32(elst, 0);
      put32(elst, t.empty_edit >= 0 ? 2 : 1);
      // An empty edit of zero or more comes first and is marked by a media time of -1. A value of
      // 500 delays the track by half a second.
      if (t.empty_edit >= 0) {
        put32(elst, uint32_t(t.empty_edit));
        put32(elst, 0xFFFFFFFFu);
        put32(elst, 0x10000);
      }
      put32(elst, 1000);
      put32(elst, uint32_t(int32_t(t.media_time)));
      put32(elst, 0x10000);
      trak = cat({trak, box("edts", box("elst", elst))});
    }
    Bytes mdia;
    if (t.media_timescale) {
      Bytes mdhd(20, 0);
      for (int k = 0; k < 4; ++k) mdhd[size_t(12 + k)] = uint8_t(t.media_timescale >> (24 - 8 * k));
      mdia = box("mdhd", mdhd);
    }
    if (t.handler) {
      Bytes hdlr(12, 0);
      for (int k = 0; k < 4; ++k) hdlr[size_t(8 + k)] = uint8_t(t.handler >> (24 - 8 * k));
      mdia = cat({mdia, box("hdlr", hdlr)});
    }
    trak = cat({trak, box("mdia", mdia)});
    moov = cat({moov, box("trak", trak)});
  }
  Bytes ftyp{'i', 's', 'o', 'm', 0, 0, 0, 0};
  Bytes out = cat({box("ftyp", ftyp), box("moov", moov)});
  // The filler box takes exactly the extra bytes, header included: 100 becomes 8 + 92. Less than 8
  // cannot hold a header and adds nothing.
  if (extra >= 8) out = cat({out, box("free", Bytes(extra - 8, 0))});
  return out;
}

MediaData::MediaData() { call(kMdCtor, {a(word)}); }
MediaData::~MediaData() { call(kMdDtor, {a(word)}); }
// INT32_MIN stands for a missing key, so it is not mistaken for a stored 0 or -1.
int32_t MediaData::i32(const char* key) {
  int32_t v = INT32_MIN;
  mv::find_int(*mv::media_data(a(word)), key, &v);
  return v;
}
std::string MediaData::text(const char* key) {
  const mv::MD& md = *mv::media_data(a(word));
  const auto it = md.find(key);
  return it == md.end() ? "(absent)" : it->second.text;
}

// Tries about once a millisecond and once more after the last sleep, so even a limit of 0 checks
// once.
bool eventually(const std::function<bool()>& ready, int ms) {
  for (int i = 0; i < ms; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ready();
}

int64_t gauge(const char* name) {
  for (const auto& [n, v] : zolt::gauge_read_all())
    if (n == name) return v;
  // An unknown name gives INT64_MIN, which no expected count matches.
  return INT64_MIN;
}

void wait_closed() {
  const bool closed = eventually([] {
    std::lock_guard hold(mv::registry().lock);
    return mv::registry().extractors.empty();
  });
  EXPECT_TRUE(closed) << "an extractor was not torn down";
}

Movie::Movie(Script s, Bytes file, int container) : player(std::move(s)) {
  reader.bytes = std::move(file);
  call(kExtCtor, {a(ext), uint64_t(container), 0});
}
// The order matters: samples can be released during teardown, so the live count is read only after
// the registry of extractors is empty.
Movie::~Movie() {
  call(kExtDtor, {a(ext)});
  wait_closed();
  EXPECT_EQ(FakeSample::live.load(), 0) << "a sample reference was left behind";
}
uint64_t Movie::open() { return call(kSetSource, {a(ext), a(reader.object), a("rom:/movie/opening.mp4")}); }
int32_t Movie::count() {
  int32_t n = -1;
  call(kTrackCount, {a(ext), a(&n)});
  return n;
}

}  // namespace mtest
