// A player of the game's kind drives the routed imports end to end:
// extractor, tokens, decoders and the copies into its own buffers, across a
// gapless loop.
#include <gtest/gtest.h>

#include <vector>

#include "guest/kit.h"
#include "media/movie_avf/common.h"
#include "media/movies.h"
#include "movie_kit.h"

namespace {

using namespace mtest;
using mv::fourcc;

// What the scripted player's reader makes of a sample: bytes counting up
// from the low byte of its time.
Bytes sample_bytes(int64_t time, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(uint8_t(time) + i);
  return b;
}

TEST(Play, EveryPictureAndPcmByteArrivesInOrderAcrossALoop) {
  mv::switches().lookahead = true;
  zolt::test::LogCapture log;
  constexpr int kW = 18, kH = 9;
  const std::vector<int64_t> video_times = {0, 33333, 66666, 99999};
  const std::vector<int64_t> audio_times = {0, 21333, 42666, 64000, 85333};
  Script s;
  s.duration_us = 120000;
  s.tracks.resize(2);
  s.tracks[0].facts = video_facts(kW, kH, 1);
  s.tracks[1].facts = audio_facts(48000, 2, 2);
  for (int64_t t : video_times) s.tracks[0].samples.push_back({t, 0, uint8_t(t), fourcc('4', '2', '0', 'v'), false, 0});
  for (int64_t t : audio_times) s.tracks[1].samples.push_back({t, 4096, uint8_t(t), 0, false, 0});
  Movie m(s, mp4({{fourcc('v', 'i', 'd', 'e'), 1}, {fourcc('s', 'o', 'u', 'n'), 2}}));
  ASSERT_EQ(m.open(), 0u);
  ASSERT_EQ(m.count(), 2);

  struct Dec {
    alignas(16) uint64_t object[8] = {};
    Bytes received;
    std::vector<int64_t> times;
  } decs[2];
  for (int i = 0; i < 2; ++i) {
    MediaData config;
    ASSERT_EQ(call(kTrackConfig, {m.o(), uint64_t(i), a(config.word)}), 0u);
    call(kDecCtor, {a(decs[i].object), i == 0 ? 1u : 4u, 4, 0, 0});
    ASSERT_EQ(call(kConfigure, {a(decs[i].object), a(config.word)}), 0u);
    ASSERT_EQ(call(kStart, {a(decs[i].object)}), 0u);
    ASSERT_EQ(call(kSelect, {m.o(), uint64_t(i)}), 0u);
  }
  int32_t out_size = 0;
  call(kOutputSize, {a(decs[0].object), a(&out_size), 0});
  Bytes memory(size_t(out_size) > 32768 ? size_t(out_size) : 32768);

  auto drain_outputs = [&] {
    for (Dec& d : decs) {
      for (;;) {
        int32_t index = -1, ready = 0;
        int64_t time = 0;
        uint32_t flags = 0;
        if (call(kAcquireOutput, {a(d.object), a(&index), a(&time), a(&flags), a(&ready)}) != 0) break;
        alignas(16) uint8_t b[64] = {};
        mv::store<uint64_t>(a(b) + mv::buf::kMemory, a(memory.data()));
        mv::store<uint64_t>(a(b) + mv::buf::kCapacity, memory.size());
        ASSERT_EQ(call(kGetOutput, {a(d.object), uint64_t(index), a(b), 0}), 0u);
        const uint32_t n = mv::load<uint32_t>(a(b) + mv::buf::kSize);
        d.received.insert(d.received.end(), memory.begin(), memory.begin() + n);
        d.times.push_back(time);
        ASSERT_EQ(call(kReleaseOutput, {a(d.object), uint64_t(index)}), 0u);
      }
    }
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (int guard = 0; guard < 100; ++guard) {
      uint64_t track = 0;
      const uint64_t r = call(kTrackForData, {m.o(), a(&track)});
      if (r == 0x2000) break;
      ASSERT_EQ(r, 0u);
      Dec& d = decs[track];
      int32_t index = -1, free_count = 0;
      ASSERT_EQ(call(kAcquireInput, {a(d.object), a(&index), a(&free_count)}), 0u);
      alignas(16) uint8_t input[64] = {};
      ASSERT_EQ(call(kGetInput, {a(d.object), uint64_t(index), a(input)}), 0u);
      ASSERT_EQ(call(kRead, {m.o(), a(input)}), 0u);
      const int64_t time = mv::load<int64_t>(a(input) + mv::buf::kTime);
      ASSERT_EQ(call(kSendInput, {a(d.object), uint64_t(index), 0, mv::load<uint32_t>(a(input) + mv::buf::kSize),
                                  uint64_t(time), 0}),
                0u);
      ASSERT_EQ(call(kAdvance, {m.o()}), 0u);
      drain_outputs();
    }
    if (pass == 0) {
      ASSERT_TRUE(eventually([&] { return log.count("the start is being decoded ahead for a loop") == 1; }));
      ASSERT_EQ(call(kSeek, {m.o(), 0}), 0u);
    }
  }
  EXPECT_EQ(log.count("SeekTo(0): loop restart from the samples decoded ahead"), 1u);

  Bytes want_video, want_audio;
  std::vector<int64_t> want_video_times, want_audio_times;
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t t : video_times) {
      const Bytes f = sample_bytes(t, size_t(kW) * (kH + (kH + 1) / 2));
      want_video.insert(want_video.end(), f.begin(), f.end());
      want_video_times.push_back(t);
    }
    for (int64_t t : audio_times) {
      const Bytes f = sample_bytes(t, 4096);
      want_audio.insert(want_audio.end(), f.begin(), f.end());
      want_audio_times.push_back(t);
    }
  }
  EXPECT_EQ(decs[0].times, want_video_times);
  EXPECT_EQ(decs[1].times, want_audio_times);
  EXPECT_TRUE(decs[0].received == want_video) << "pictures";
  EXPECT_TRUE(decs[1].received == want_audio) << "PCM";
  for (Dec& d : decs) call(kDecDtor, {a(d.object)});
}

}  // namespace
