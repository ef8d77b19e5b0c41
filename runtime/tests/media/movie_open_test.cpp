// Opening an extractor: the game's stream reader, the player's open, the
// track descriptions and their order in the file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/gauge.h"
#include "guest/kit.h"
#include "media/movie_avf/common.h"
#include "movie_kit.h"

namespace {

using namespace mtest;
using mv::fourcc;


std::vector<ScriptSample> frames_of(int n) {
  std::vector<ScriptSample> out;
  for (int i = 0; i < n; ++i) out.push_back({int64_t(i) * 33333, 0, uint8_t(i), fourcc('4', '2', '0', 'v'), false, 0});
  return out;
}

ScriptTrack other_track() {
  ScriptTrack t;
  t.facts.kind = mv::TrackFacts::other;
  t.facts.track_id = 9;
  return t;
}

TEST(Open, TracksFollowTheFilesTrackBoxes) {
  Script s;
  s.duration_us = 2500000;
  s.tracks = {{video_facts(64, 48, 1), {}}, {audio_facts(48000, 2, 2), {}}, other_track()};
  struct Case {
    const char* name;
    std::vector<TrakSpec> traks;
    std::vector<std::string> mimes;
    const char* line;  // the track list of the open line
  };
  const Case cases[] = {
      {"audio box first, with edit lists",
       {{kSoun, 2, -1, 1024, 48000}, {kVide, 1, 500, 0, 90000}},
       {"audio/mp4a-latm", "video/avc", "application/octet-stream"},
       " [0] audio/mp4a-latm 48000 Hz 2 ch (edit offset -21333 us) [1] video/avc 64x48 30.00 fps (edit offset 500000 "
       "us) [2] application/octet-stream"},
      {"ids that do not match take the first of the kind",
       {{kVide, 7, -1, 0, 90000}, {kSoun, 8, -1, 0, 48000}},
       {"video/avc", "audio/mp4a-latm", "application/octet-stream"},
       "3 tracks: [0] video/avc 64x48 30.00 fps (edit offset 0 us) [1] audio/mp4a-latm"},
      {"a video track without a handler box keeps the player's order",
       {{kSoun, 2, -1, 1024, 48000}, {0, 1, 500, 0, 90000}},
       {"video/avc", "audio/mp4a-latm", "application/octet-stream"},
       "3 tracks: [0] video/avc 64x48 30.00 fps (edit offset 0 us) [1] audio/mp4a-latm"},
  };
  for (const Case& c : cases) {
    zolt::test::LogCapture log;
    Movie m(s, mp4(c.traks));
    ASSERT_EQ(m.open(), 0u) << c.name;
    ASSERT_EQ(m.count(), 3) << c.name;
    for (size_t i = 0; i < 3; ++i) {
      MediaData d;
      ASSERT_EQ(call(kTrackConfig, {a(m.ext), i, a(d.word)}), 0u) << c.name;
      EXPECT_EQ(d.text("mime"), c.mimes[i]) << c.name << " track " << i;
      EXPECT_EQ(d.i32("nn-track"), int32_t(i));
      int64_t duration = 0;
      ASSERT_EQ(call(kFindI64, {a(d.word), a("durationUs"), a(&duration)}), 1u);
      EXPECT_EQ(duration, 2500000);
    }
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
  }
}

TEST(Open, TrackConfigurationKeys) {
  Script s;
  mv::TrackFacts silent = audio_facts(44100, 1, 2);
  silent.sample_rate = 44100.4;  // a fractional rate answers rounded
  silent.data_rate = 0;
  s.tracks = {{video_facts(1280, 720, 1), {}}, {silent, {}}};
  Movie m(s, mp4({{kVide, 1}, {kSoun, 2}}));
  ASSERT_EQ(m.open(), 0u);
  MediaData v, au;
  ASSERT_EQ(call(kTrackConfig, {a(m.ext), 0, a(v.word)}), 0u);
  ASSERT_EQ(call(kTrackConfig, {a(m.ext), 1, a(au.word)}), 0u);
  const struct {
    MediaData* d;
    const char* key;
    int32_t value;
  } keys[] = {{&v, "width", 1280},          {&v, "height", 720},         {&v, "frame-rate", 30},
              {&v, "bit-rate", 2000000},    {&v, "max-input-size", 65536}, {&v, "nn-colorspace", 2},
              {&v, "sample-rate", INT32_MIN}, {&au, "sample-rate", 44100}, {&au, "channel-count", 1},
              {&au, "bit-rate", INT32_MIN}, {&au, "width", INT32_MIN}};
  for (const auto& k : keys) EXPECT_EQ(k.d->i32(k.key), k.value) << k.key;
  const auto ext = (*mv::media_data(a(v.word))).find("nn-extractor");
  ASSERT_NE(ext, (*mv::media_data(a(v.word))).end());
  EXPECT_EQ(ext->second.type, 3);
  uint64_t out = 0;
  EXPECT_EQ(call(kFindI64, {a(v.word), a("nn-extractor"), a(&out)}), 0u) << "pointers are never answered";
  EXPECT_EQ(call(kTrackConfig, {a(m.ext), 2, a(v.word)}), 0x100Bu);
  EXPECT_EQ(call(kTrackConfig, {a(m.ext), uint64_t(-1), a(v.word)}), 0x100Bu);
  uint64_t bare[2] = {};
  EXPECT_EQ(call(kTrackConfig, {a(m.ext), 0, a(bare)}), 0x100Bu);
  EXPECT_EQ(call(kTrackCount, {a(m.ext), 0}), 0x100Bu);
}

TEST(Open, DescriptionsFromThePlayersFacts) {
  struct Case {
    mv::TrackFacts facts;
    const char* mime;
    int32_t colour;  // INT32_MIN: not video
    int32_t width;
  };
  auto video = [](uint32_t subtype, bool has_format, bool bt601, bool range_known, bool full) {
    mv::TrackFacts f = video_facts(320, 240);
    f.subtype = subtype;
    f.has_format = has_format;
    f.matrix_is_bt601 = bt601;
    f.full_range_known = range_known;
    f.full_range = full;
    return f;
  };
  auto audio = [](uint32_t subtype) {
    mv::TrackFacts f = audio_facts(48000, 2);
    f.subtype = subtype;
    return f;
  };
  mv::TrackFacts no_presentation = video(fourcc('v', 'p', '0', '9'), true, false, false, false);
  no_presentation.presentation_width = 0;
  no_presentation.natural_width = 99.6;
  mv::TrackFacts timecode;
  timecode.kind = mv::TrackFacts::timecode;
  const Case cases[] = {
      {video(fourcc('a', 'v', 'c', '1'), true, true, true, true), "video/avc", 1, 320},
      {video(fourcc('h', 'v', 'c', '1'), true, true, true, false), "video/hevc", 0, 320},
      {video(fourcc('h', 'e', 'v', '1'), true, false, true, true), "video/hevc", 3, 320},
      {video(fourcc('v', 'p', '0', '8'), true, true, false, false), "video/x-vnd.on2.vp8", 0, 320},
      {no_presentation, "video/x-vnd.on2.vp9", 2, 100},
      {video(fourcc('a', 'v', 'c', '1'), false, true, true, true), "video/unknown", 2, 320},
      {video(fourcc('m', 'p', '4', 'v'), true, false, false, false), "video/unknown", 2, 320},
      {audio(fourcc('.', 'm', 'p', '3')), "audio/mpeg", INT32_MIN, INT32_MIN},
      {audio(fourcc('a', 'a', 'c', 'h')), "audio/mp4a-latm", INT32_MIN, INT32_MIN},
      {audio(fourcc('o', 'p', 'u', 's')), "audio/opus", INT32_MIN, INT32_MIN},
      {audio(fourcc('v', 'o', 'r', 'b')), "audio/vorbis", INT32_MIN, INT32_MIN},
      {audio(fourcc('a', 'l', 'a', 'c')), "audio/unknown", INT32_MIN, INT32_MIN},
  };
  Script s;
  s.tracks.push_back({timecode, {}});
  for (const Case& c : cases) s.tracks.push_back({c.facts, {}});
  Movie m(s, mp4({}));  // no track boxes: the player's order
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(m.count(), int32_t(std::size(cases))) << "the timecode track is skipped";
  for (size_t i = 0; i < std::size(cases); ++i) {
    MediaData d;
    ASSERT_EQ(call(kTrackConfig, {a(m.ext), i, a(d.word)}), 0u);
    EXPECT_EQ(d.text("mime"), cases[i].mime) << i;
    EXPECT_EQ(d.i32("nn-colorspace"), cases[i].colour) << i;
    EXPECT_EQ(d.i32("width"), cases[i].width) << i;
  }
}

TEST(Open, TheGamesReaderDeliversTheWholeMovie) {
  const Bytes file = mp4({{kVide, 1}}, 9 << 20);
  struct Case {
    const char* name;
    int64_t size;
    uint64_t deliver;
    bool opens;
    uint64_t result;
    const char* line;
    int player_opens;
  };
  const std::string whole = std::to_string(file.size());
  const std::string early = "read 100 of " + whole + " bytes through the game's reader";
  const Case cases[] = {
      {"whole", -1, UINT64_MAX, true, 0, "SetDataSource: read", 1},
      {"reads end early", -1, 100, true, 0x1000, early.c_str(), 0},
      {"the reader cannot open", -1, UINT64_MAX, false, 0x1000, "the game's reader could not open the movie", 0},
      {"size 0", 0, UINT64_MAX, true, 0x1000, "SetDataSource: size 0", 0},
      {"size past 2 GiB", 0x80000001ll, UINT64_MAX, true, 0x1000, "SetDataSource: size 2147483649", 0},
      {"size of exactly 2 GiB is accepted", 0x80000000ll, 64, true, 0x1000, "read 64 of 2147483648 bytes", 0},
  };
  for (const Case& c : cases) {
    zolt::test::LogCapture log;
    Script s;
    s.tracks = {{video_facts(64, 48), {}}};
    Movie m(s, file);
    m.reader.size = c.size;
    m.reader.deliver = c.deliver;
    m.reader.opens = c.opens;
    EXPECT_EQ(m.open(), c.result) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
    EXPECT_EQ(m.player.opened.load(), c.player_opens) << c.name;
    EXPECT_EQ(m.reader.path, "rom:/movie/opening.mp4") << c.name;
    EXPECT_EQ(m.reader.closed, c.opens ? 1 : 0) << c.name;
    EXPECT_LE(m.reader.biggest_read, 0x800000u) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(m.player.last_bytes, file) << c.name;
      EXPECT_GT(m.reader.reads, 1) << c.name;
    } else {
      EXPECT_EQ(m.count(), 0) << c.name;
      int32_t n = 0;
      EXPECT_EQ(call(kTrackCount, {a(m.ext), a(&n)}), 0x1000u) << c.name;
    }
  }
}

TEST(Open, ContainersAndDataThePlayerRefuses) {
  struct Case {
    const char* name;
    int container;
    Bytes file;
    const char* open_error;
    uint64_t result;
    std::vector<const char*> lines;
  };
  const Bytes webm = {0x1A, 0x45, 0xDF, 0xA3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"WebM",
       3,
       webm,
       "cannot open",
       0x1000,
       {"does not start with an MP4 'ftyp' box", "could not open the movie (webm container): cannot open",
        "container type 3 is not supported"}},
      {"data without ftyp is still opened", 1, webm, "", 0, {"does not start with an MP4 'ftyp' box"}},
      {"an MP4 the player refuses", 1, mp4({{kVide, 1}}), "damaged", 0x1000, {"(mp4 container): damaged"}},
  };
  for (const Case& c : cases) {
    zolt::test::LogCapture log;
    Script s;
    s.open_error = c.open_error;
    s.tracks = {{video_facts(64, 48), {}}};
    Movie m(s, c.file, c.container);
    EXPECT_EQ(m.open(), c.result) << c.name;
    for (const char* line : c.lines) EXPECT_EQ(log.count(line), 1u) << c.name << ": " << line;
    EXPECT_EQ(log.count("not supported on macOS"), c.container != 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(m.player.last_container, c.container) << c.name;
  }
}

TEST(Open, ASecondSourceIsRefused) {
  zolt::test::LogCapture log;
  Script s;
  s.tracks = {{video_facts(64, 48), frames_of(3)}};
  Movie m(s, mp4({{kVide, 1}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);  // the worker now reads the first source
  EXPECT_EQ(m.open(), 0x1000u);
  EXPECT_EQ(log.count("a source is already open"), 1u);
  EXPECT_EQ(m.player.opened.load(), 1);
  EXPECT_EQ(m.count(), 1);
}

TEST(Open, WithoutAPlayerMoviesAreUnavailable) {
  zolt::test::LogCapture log;
  GameReader reader;
  reader.bytes = mp4({{kVide, 1}});
  alignas(16) uint64_t ext[8] = {};
  call(kExtCtor, {a(ext), 1, 0});
  EXPECT_EQ(call(kSetSource, {a(ext), a(reader.object), a("rom:/movie/a.mp4")}), 0x1000u);
  EXPECT_EQ(log.count("movie playback is unavailable on this platform"), 1u);
  EXPECT_EQ(call(kSelect, {a(ext), 0}), 0x100Bu);
  EXPECT_EQ(call(kSeek, {a(ext), 0}), 0x100Bu);
  EXPECT_EQ(call(kSetSource, {a(ext), 0, 0}), 0x100Bu) << "a null reader";
  call(kExtDtor, {a(ext)});
  wait_closed();
}

}  // namespace
