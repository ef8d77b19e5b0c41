// The reading worker on the scripted player: selection, the data wait,
// tokens, trimming, seeks, gapless loops, failures and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include "guest/kit.h"
#include "media/movie_avf/common.h"
#include "media/movie_avf/install.h"
#include "media/movies.h"
#include "movie_kit.h"

namespace {

using namespace mtest;
using mv::fourcc;


// Restores the switches each test may change. Installs first: the
// installation reads them from the settings.
struct Switches {
  Switches() {
    if (!mv::installed()) install();
    set(true, true, true);
  }
  ~Switches() { set(true, true, true); }
  static void set(bool lookahead, bool preroll, bool async_close) {
    mv::switches().lookahead = lookahead;
    mv::switches().preroll = preroll;
    mv::switches().async_close = async_close;
  }
};

struct Next {
  uint64_t result;
  uint64_t track;
  int64_t time;
};
// Two calls that must agree: with `pair_lock`, a thread that seeks under
// it cannot land between them.
Next next(Movie& m, std::mutex* pair_lock = nullptr) {
  std::unique_lock<std::mutex> hold;
  if (pair_lock) hold = std::unique_lock(*pair_lock);
  Next n{0, UINT64_MAX, 0};
  n.result = call(kTrackForData, {m.o(), a(&n.track)});
  const uint64_t again = call(kSampleTime, {m.o(), a(&n.time)});
  EXPECT_EQ(again, n.result);
  return n;
}

struct Token {
  uint64_t result;
  mv::Sample* sample;
  int64_t time;
  uint32_t trim;
};
Token read(Movie& m) {
  alignas(16) uint8_t memory[64] = {};
  alignas(16) uint8_t b[64] = {};
  mv::store<uint64_t>(a(b) + mv::buf::kMemory, a(memory));
  mv::store<uint64_t>(a(b) + mv::buf::kCapacity, sizeof memory);
  Token t{call(kRead, {m.o(), a(b)}), nullptr, 0, 0};
  if (t.result) return t;
  EXPECT_EQ(mv::load<uint64_t>(a(memory)), mv::kTokenTag);
  EXPECT_EQ(mv::load<uint32_t>(a(b) + mv::buf::kSize), 32u);
  t.sample = reinterpret_cast<mv::Sample*>(mv::load<uint64_t>(a(memory) + 8));
  t.time = mv::load<int64_t>(a(memory) + 16);
  t.trim = mv::load<uint32_t>(a(memory) + 24);
  EXPECT_EQ(mv::load<int64_t>(a(b) + mv::buf::kTime), t.time);
  return t;
}

// Reads every sample to the end: (track, time, trim) in the order given.
std::vector<std::tuple<uint64_t, int64_t, uint32_t>> drain(Movie& m, uint64_t* end = nullptr) {
  std::vector<std::tuple<uint64_t, int64_t, uint32_t>> got;
  for (int guard = 0; guard < 1000; ++guard) {
    const Next n = next(m);
    if (n.result) {
      if (end) *end = n.result;
      break;
    }
    const Token t = read(m);
    EXPECT_EQ(t.result, 0u);
    EXPECT_EQ(t.time, n.time);
    got.emplace_back(n.track, t.time, t.trim);
    if (t.sample) t.sample->release();  // the decoder's part
    call(kAdvance, {m.o()});
  }
  return got;
}

std::vector<ScriptSample> frames(std::initializer_list<int64_t> times) {
  std::vector<ScriptSample> out;
  for (int64_t t : times) out.push_back(ScriptSample{t, 0, uint8_t(t), fourcc('4', '2', '0', 'v'), false, 0});
  return out;
}
std::vector<ScriptSample> blocks(std::initializer_list<std::pair<int64_t, uint32_t>> rows) {
  std::vector<ScriptSample> out;
  for (auto [t, n] : rows) out.push_back(ScriptSample{t, n, uint8_t(t), 0, false, 0});
  return out;
}

Script two_tracks() {
  Script s;
  s.duration_us = 100000;
  s.tracks = {{video_facts(16, 8, 1), frames({0, 33333, 66666})},
              {audio_facts(48000, 2, 2), blocks({{0, 4096}, {21333, 4096}, {42666, 4096}, {64000, 4096}})}};
  return s;
}

TEST(Reading, SamplesComeInTimeOrderWithTheLowerIndexFirst) {
  Switches sw;
  {
    Movie m(two_tracks(), mp4({{kVide, 1}, {kSoun, 2}}));
    ASSERT_EQ(m.open(), 0u);
    const Next before = next(m);
    EXPECT_EQ(before.result, 0x2000u) << "nothing selected";
    EXPECT_EQ(before.time, -1);
  }
  zolt::test::LogCapture log;
  Movie m(two_tracks(), mp4({{kVide, 1}, {kSoun, 2}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  EXPECT_EQ(log.count("preroll"), 0u) << "not every track is selected yet";
  ASSERT_EQ(call(kSelect, {m.o(), 1}), 0u);
  EXPECT_EQ(log.count("preroll: first samples decoded in"), 1u);
  EXPECT_EQ(log.count("selected track 1 (audio/mp4a-latm)"), 1u);
  EXPECT_TRUE(eventually([] { return gauge("media.queued_video") == 3 && gauge("media.queued_audio") == 4; }))
      << "the worker read both tracks ahead";

  // Two reads without an advance: two tokens of one sample, each with its own reference.
  const Next first = next(m);
  ASSERT_EQ(first.result, 0u);
  EXPECT_EQ(first.track, 0u) << "equal times: the lower index";
  const Token t1 = read(m), t2 = read(m);
  ASSERT_EQ(t1.sample, t2.sample);
  EXPECT_EQ(t1.sample->refs(), 3u) << "the queue's and the two tokens'";
  t1.sample->release();
  t2.sample->release();
  call(kAdvance, {m.o()});
  const auto rest = drain(m);
  const std::vector<std::tuple<uint64_t, int64_t, uint32_t>> want = {
      {1, 0, 0}, {1, 21333, 0}, {0, 33333, 0}, {1, 42666, 0}, {1, 64000, 0}, {0, 66666, 0}};
  EXPECT_EQ(rest, want);
  EXPECT_EQ(zolt::media::movie_stats().samples_read >= 7, true);
  EXPECT_EQ(gauge("media.samples_read"), int64_t(zolt::media::movie_stats().samples_read));
}

TEST(Reading, SamplesBeforeTheStartTimeAreTrimmed) {
  Switches sw;
  struct Case {
    const char* name;
    int kind;
    int64_t empty_edit_ms;  // the start time in ms; -1: none
    std::vector<ScriptSample> samples;
    std::vector<std::pair<int64_t, uint32_t>> want;  // time, trim bytes
  };
  const Case cases[] = {
      {"video within 500 us is kept", 0, 1000, frames({999700, 999400, 1000000}), {{999700, 0}, {1000000, 0}}},
      {"video before a start of 0 is dropped", 0, -1, frames({-300, 0}), {{0, 0}}},
      {"stereo audio 21333 us early keeps 4096 trim bytes", 1, 1000,
       blocks({{1000000 - 21333, 8192}, {1000000 - 21333, 4096}, {1000000, 4096}}),
       {{1000000, 4096}, {1000000, 0}}},
  };
  for (const Case& c : cases) {
    Script s;
    s.tracks = {{c.kind == 0 ? video_facts(16, 8, 1) : audio_facts(48000, 2, 1), c.samples}};
    Movie m(s, mp4({{c.kind == 0 ? kVide : kSoun, 1, c.empty_edit_ms, c.empty_edit_ms >= 0 ? 0 : -2, 48000}}));
    ASSERT_EQ(m.open(), 0u) << c.name;
    ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u) << c.name;
    std::vector<std::pair<int64_t, uint32_t>> got;
    for (const auto& [track, time, trim] : drain(m)) got.emplace_back(time, trim);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Reading, LoopsAndSeeks) {
  Switches sw;
  zolt::test::LogCapture log;
  Script s;
  // More frames than the video queue holds, so the worker stops before the
  // end until the game reads on.
  s.tracks = {{video_facts(16, 8, 1), frames({0, 33333, 66666, 99999, 133332, 166665, 199998, 233331, 266664})}};
  Movie m(s, mp4({{kVide, 1}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  auto times = [&] {
    std::vector<int64_t> out;
    for (const auto& row : drain(m)) out.push_back(std::get<1>(row));
    return out;
  };
  const std::vector<int64_t> all = {0, 33333, 66666, 99999, 133332, 166665, 199998, 233331, 266664};
  auto from = [&](size_t k) { return std::vector<int64_t>(all.begin() + long(k), all.end()); };
  EXPECT_EQ(times(), all);
  ASSERT_TRUE(eventually([&] { return log.count("the start is being decoded ahead for a loop") == 1; }));
  ASSERT_EQ(call(kSeek, {m.o(), 0}), 0u);
  EXPECT_EQ(log.count("SeekTo(0): loop restart from the samples decoded ahead ("), 1u);
  EXPECT_EQ(log.count("SeekTo(0.000 s)"), 0u) << "no normal seek";
  EXPECT_EQ(times(), all) << "the loop is served from the look-ahead";

  ASSERT_TRUE(eventually([&] { return log.count("the start is being decoded ahead for a loop") == 2; }));
  ASSERT_EQ(call(kSeek, {m.o(), 1}), 0u);
  EXPECT_EQ(log.count("SeekTo(0.000 s) ok"), 1u) << "SeekTo(1) is a normal seek";
  EXPECT_EQ(times(), from(1));

  ASSERT_TRUE(eventually([&] { return log.count("the start is being decoded ahead for a loop") == 3; }));
  ASSERT_EQ(call(kSeek, {m.o(), 20000}), 0u);
  ASSERT_EQ(call(kSeek, {m.o(), uint64_t(int64_t(-5000))}), 0u);
  EXPECT_EQ(log.count("SeekTo(0.000 s) ok"), 2u) << "with no loop prepared, a negative seek goes to 0";
  EXPECT_EQ(times(), all);
  ASSERT_EQ(call(kSeek, {m.o(), 40000}), 0u);
  EXPECT_EQ(log.count("SeekTo(0.040 s) ok"), 1u);
  EXPECT_EQ(times(), from(2));
}

TEST(Reading, WithoutLookAheadALoopIsANormalSeek) {
  Switches sw;
  Switches::set(false, true, true);
  zolt::test::LogCapture log;
  Script s;
  s.tracks = {{video_facts(16, 8, 1), frames({0, 33333})}};
  Movie m(s, mp4({{kVide, 1}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  EXPECT_EQ(drain(m).size(), 2u);
  ASSERT_EQ(call(kSeek, {m.o(), 0}), 0u);
  EXPECT_EQ(log.count("SeekTo(0.000 s) ok"), 1u);
  EXPECT_EQ(log.count("decoded ahead"), 0u);
  EXPECT_EQ(drain(m).size(), 2u);
}

TEST(Reading, WaitsEndOnThePlayersClock) {
  Switches sw;
  zolt::test::LogCapture log;
  Script s;
  s.tracks = {{video_facts(16, 8, 1), frames({0, 33333, 66666})}};
  s.tracks[0].samples[0].delay_ms = 400;
  s.tracks[0].samples[2].delay_ms = 400;
  Movie m(s, mp4({{kVide, 1}}));
  ASSERT_EQ(m.open(), 0u);
  m.player.clock_step_us = 1000000;  // every reading of the clock is a second later
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  EXPECT_EQ(log.count("preroll: no decoded sample after 2 s"), 1u);
  const Next late = next(m);
  EXPECT_EQ(late.result, 0x1000u);
  EXPECT_EQ(late.time, -1);
  EXPECT_EQ(log.count("the worker did not deliver a sample in 8000 ms"), 2u) << "once per data request";
  m.player.clock_step_us = 0;
  ASSERT_TRUE(eventually([&] { return next(m).result == 0; }));
  const Token t = read(m);
  ASSERT_EQ(t.result, 0u);
  t.sample->release();
  call(kAdvance, {m.o()});
  ASSERT_EQ(next(m).result, 0u);  // 33333; the worker is now inside the slow third sample
  m.player.clock_step_us = 1000000;
  EXPECT_EQ(call(kSeek, {m.o(), 500000}), 0x1000u) << "the seek did not finish in 8 s";
  m.player.clock_step_us = 0;
  EXPECT_TRUE(eventually([&] { return log.count("SeekTo(0.500 s) ok") == 1; })) << "the worker still finishes it";
}

TEST(Reading, FailuresEndTracksOrRefuseTheSelection) {
  Switches sw;
  {
    zolt::test::LogCapture log;
    Script s = two_tracks();
    s.tracks[0].reader_failures = 1;
    Movie m(s, mp4({{kVide, 1}, {kSoun, 2}}));
    ASSERT_EQ(m.open(), 0u);
    EXPECT_EQ(call(kSelect, {m.o(), 1}), 0u);
    EXPECT_EQ(call(kSelect, {m.o(), 0}), 0x1006u);
    EXPECT_EQ(log.count("track 0 (video/avc): no AVFoundation decoder path (scripted: no reader); left unselected"), 1u);
    EXPECT_EQ(log.count("preroll"), 0u) << "the video track stayed unselected";
    const auto got = drain(m);
    EXPECT_EQ(got.size(), 4u);
    for (const auto& row : got) EXPECT_EQ(std::get<0>(row), 1u) << "only audio";
    EXPECT_EQ(call(kSelect, {m.o(), 2}), 0x100Bu);
  }
  {
    zolt::test::LogCapture log;
    const uint64_t errors = zolt::media::movie_stats().sample_reads_failed;
    const int64_t error_gauge = gauge("media.read_errors");
    Script s = two_tracks();
    s.tracks[1].samples[2].fail = true;
    Movie m(s, mp4({{kVide, 1}, {kSoun, 2}}));
    ASSERT_EQ(m.open(), 0u);
    ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
    ASSERT_EQ(call(kSelect, {m.o(), 1}), 0u);
    uint64_t end = 0;
    const auto got = drain(m, &end);
    EXPECT_EQ(end, 0x2000u);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& r) { return std::get<0>(r) == 1; }), 2)
        << "the audio track ends at its failure";
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& r) { return std::get<0>(r) == 0; }), 3);
    EXPECT_EQ(zolt::media::movie_stats().sample_reads_failed - errors, 1u);
    EXPECT_EQ(gauge("media.read_errors") - error_gauge, 1);
    EXPECT_EQ(log.count("copyNextSampleBuffer(track 1) failed (scripted failure)"), 1u);
    EXPECT_EQ(log.count("decoded ahead"), 0u) << "a failed track does not loop";
  }
  {
    Script s = two_tracks();
    s.tracks[1].refuse_own_format = true;
    Movie m(s, mp4({{kVide, 1}, {kSoun, 2}}));
    ASSERT_EQ(m.open(), 0u);
    ASSERT_EQ(call(kSelect, {m.o(), 1}), 0u) << "the retry without rate and channels";
    std::lock_guard hold(m.player.lock);
    ASSERT_GE(m.player.asked.size(), 2u);
    EXPECT_EQ(m.player.asked[0].sample_rate, 48000);
    EXPECT_EQ(m.player.asked[0].channels, 2);
    EXPECT_EQ(m.player.asked[1].sample_rate, 0);
    EXPECT_EQ(m.player.asked[1].channels, 0);
  }
}

TEST(Reading, ALateSelectionStartsWhereTheOtherTracksAre) {
  Switches sw;
  zolt::test::LogCapture log;
  Script s;
  std::vector<ScriptSample> video, audio;
  for (int i = 0; i < 12; ++i) video.push_back({int64_t(i) * 33333, 0, uint8_t(i), fourcc('4', '2', '0', 'v'), false, 0});
  for (int i = 0; i < 20; ++i) audio.push_back({int64_t(i) * 21333, 4096, uint8_t(i), 0, false, 0});
  s.tracks = {{video_facts(16, 8, 1), video}, {audio_facts(48000, 2, 2), audio}};
  Movie m(s, mp4({{kVide, 1}, {kSoun, 2}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  ASSERT_EQ(next(m).result, 0u);
  ASSERT_TRUE(eventually([] { return gauge("media.queued_video") == 6; })) << "the video queue is full";
  ASSERT_EQ(call(kSelect, {m.o(), 1}), 0u);
  EXPECT_EQ(log.count("track 1 selected after reading began: the stream may start late"), 1u);
  EXPECT_EQ(log.count("preroll"), 0u);
  int64_t first_audio = -1;
  for (const auto& [track, time, trim] : drain(m))
    if (track == 1 && first_audio < 0) first_audio = time;
  EXPECT_GE(first_audio, 5 * 33333) << "the audio reader starts at the latest time already queued";
}

// A game may seek again before the worker is done with its last seek: the
// later target is where reading goes on, and both seeks answer.
TEST(Reading, ASeekDuringAnotherGoesToTheLaterTarget) {
  Switches sw;
  Script s;
  s.tracks = {{video_facts(16, 8, 1), frames({0, 33333, 66666, 99999, 133332, 166665, 199998, 233331})}};
  Movie m(s, mp4({{kVide, 1}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  ASSERT_EQ(next(m).result, 0u);
  size_t asked = 0;
  {
    std::lock_guard hold(m.player.lock);
    m.player.script.tracks[0].reader_delay_ms = 300;
    asked = m.player.asked.size();
  }
  std::thread first([&] { EXPECT_EQ(call(kSeek, {m.o(), 99999}), 0u); });
  const bool repositioning = eventually([&] {
    std::lock_guard hold(m.player.lock);
    return m.player.asked.size() > asked;
  });
  EXPECT_TRUE(repositioning) << "the worker makes the first seek's reader";
  EXPECT_EQ(call(kSeek, {m.o(), 199998}), 0u);
  first.join();
  std::vector<int64_t> times;
  for (const auto& row : drain(m)) times.push_back(std::get<1>(row));
  const std::vector<int64_t> want = {199998, 233331};
  EXPECT_EQ(times, want);
}

TEST(Reading, ReadNeedsABufferForTheToken) {
  Switches sw;
  Movie m(two_tracks(), mp4({{kVide, 1}, {kSoun, 2}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  alignas(16) uint8_t small[16];
  alignas(16) uint8_t b[64] = {};
  mv::store<uint64_t>(a(b) + mv::buf::kMemory, a(small));
  mv::store<uint64_t>(a(b) + mv::buf::kCapacity, 31);
  EXPECT_EQ(call(kRead, {m.o(), a(b)}), 0x1000u);
  mv::store<uint64_t>(a(b) + mv::buf::kMemory, 0);
  mv::store<uint64_t>(a(b) + mv::buf::kCapacity, 64);
  EXPECT_EQ(call(kRead, {m.o(), a(b)}), 0x1000u);
  EXPECT_EQ(next(m).time, 0) << "nothing was consumed";
}

// Meant for the thread sanitizer as much as for the results: the game's
// thread reads while the worker fills, seeks and loops under it.
TEST(Reading, TheGamesThreadAndTheWorkerShareTheQueues) {
  Switches sw;
  Script s;
  std::vector<ScriptSample> many, pcm;
  for (int i = 0; i < 40; ++i) many.push_back({int64_t(i) * 33333, 0, uint8_t(i), fourcc('4', '2', '0', 'v'), false, 0});
  for (int i = 0; i < 60; ++i) pcm.push_back({int64_t(i) * 21333, 4096, uint8_t(i), 0, false, 0});
  s.tracks = {{video_facts(16, 8, 1), many}, {audio_facts(48000, 2, 2), pcm}};
  Movie m(s, mp4({{kVide, 1}, {kSoun, 2}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 1}), 0u);
  std::atomic<bool> done{false};
  // The seeker still lands between the pair and the read, and between the
  // read and the advance.
  std::mutex pair;
  std::thread seeker([&] {
    for (int i = 0; i < 30 && !done; ++i) {
      {
        std::lock_guard hold(pair);
        EXPECT_EQ(call(kSeek, {m.o(), uint64_t(int64_t(i % 3 == 0 ? 0 : i * 20000))}), 0u);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  uint64_t reads = 0;
  for (int i = 0; i < 3000; ++i) {
    const Next n = next(m, &pair);
    if (n.result == 0x2000) {
      call(kSeek, {m.o(), 0});
      continue;
    }
    ASSERT_EQ(n.result, 0u);
    const Token t = read(m);
    if (t.result == 0) {
      ++reads;
      t.sample->release();
    }
    call(kAdvance, {m.o()});
  }
  done = true;
  seeker.join();
  EXPECT_GT(reads, 0u);
}

TEST(Closing, AsynchronousCloseReturnsAtOnce) {
  Switches sw;
  for (bool async : {true, false}) {
    Switches::set(true, true, async);
    Script s;
    s.tracks = {{video_facts(16, 8, 1), frames({0, 33333})}};
    s.tracks[0].samples[1].delay_ms = async ? 1500 : 300;
    auto m = std::make_unique<Movie>(s, mp4({{kVide, 1}}));
    ASSERT_EQ(m->open(), 0u);
    ASSERT_EQ(call(kSelect, {m->o(), 0}), 0u);
    ASSERT_EQ(next(*m).result, 0u);  // the worker is now in the slow sample
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t open = gauge("media.extractors_open");
    EXPECT_EQ(gauge("media.worker_threads"), 1);
    const auto began = std::chrono::steady_clock::now();
    call(kExtDtor, {m->o()});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(gauge("media.extractors_open"), open - 1);
    EXPECT_EQ(m->ext[0], 0u);
    if (async)
      EXPECT_LT(took, std::chrono::milliseconds(1000)) << "the game's thread does not wait for the worker";
    else
      EXPECT_GE(took, std::chrono::milliseconds(100)) << "the teardown joined the worker";
    m.reset();  // waits for the closing thread; no sample is left
    EXPECT_EQ(gauge("media.worker_threads"), 0);
  }
}

// Leaving the registry is what tells the closing is done, so a queued
// sample that is slow to release must be gone by then.
TEST(Closing, NoSampleOutlivesTheClosedExtractor) {
  Switches sw;
  Script s;
  s.tracks = {{video_facts(16, 8, 1), frames({0, 33333, 66666, 99999})}};
  s.tracks[0].release_delay_ms = 20;
  Movie m(s, mp4({{kVide, 1}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(call(kSelect, {m.o(), 0}), 0u);
  ASSERT_TRUE(eventually([] { return gauge("media.queued_video") == 4; }));
  call(kExtDtor, {m.o()});
  wait_closed();
  EXPECT_EQ(FakeSample::live.load(), 0) << "the queued samples were released after the extractor left the registry";
}

}  // namespace
