// movie::Decoder through the routed imports, fed tokens of scripted samples.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/kit.h"
#include "media/movie_avf/common.h"
#include "media/movies.h"
#include "movie_kit.h"

namespace {

using namespace mtest;
using mv::fourcc;

// The byte pattern i * 7 + 3 runs through all 256 values before it repeats, so a copy that starts
// at a wrong offset shows up unless it is off by a multiple of 256.
FakeSample* pcm_sample(uint32_t bytes, int64_t time) {
  auto* s = new FakeSample;
  s->time_us = time;
  s->bytes.resize(bytes);
  for (uint32_t i = 0; i < bytes; ++i) s->bytes[i] = uint8_t(i * 7 + 3);
  s->pcm = s->bytes;
  return s;
}

// Builds a two-plane picture whose rows are stride_pad bytes wider than the image and whose chroma
// height is rounded up. With 641x361 and a pad of 3 the stride is 644 and the chroma plane has 181
// rows. The planes point into the sample's own bytes, so those must not be resized afterwards.
FakeSample* picture(int w, int h, uint32_t format = fourcc('4', '2', '0', 'f'), size_t stride_pad = 3) {
  auto* s = new FakeSample;
  const size_t stride = size_t(w) + stride_pad, ch = size_t((h + 1) / 2);
  s->bytes.resize(stride * (size_t(h) + ch));
  for (size_t i = 0; i < s->bytes.size(); ++i) s->bytes[i] = uint8_t(i * 13 + 1);
  s->has_image = true;
  s->pixel_format = format;
  s->plane_count = 2;
  s->planes[0] = {s->bytes.data(), stride, size_t(h)};
  s->planes[1] = {s->bytes.data() + stride * size_t(h), stride, ch};
  return s;
}

// One decoder object, configured and started.
struct Decoder {
  alignas(16) uint64_t object[8] = {};
  Decoder(int type, int w, int h, int rate, int channels, bool start = true) {
    call(kDecCtor, {a(object), uint64_t(type), 4, 0, 0});
    MediaData cfg;
    mv::set_i32((*mv::media_data(a(cfg.word))), "width", w);
    mv::set_i32((*mv::media_data(a(cfg.word))), "height", h);
    mv::set_i32((*mv::media_data(a(cfg.word))), "sample-rate", rate);
    // The channel count is stored as a 64-bit integer while the other keys are 32-bit. The block
    // times in the PCM test depend on it being read.
    mv::set_i64((*mv::media_data(a(cfg.word))), "channel-count", channels);
    // A constructor cannot use ASSERT, so a failed configure is recorded and construction goes on.
    EXPECT_EQ(call(kConfigure, {a(object), a(cfg.word)}), 0u);
    if (start) {
      EXPECT_EQ(call(kStart, {a(object)}), 0u);
    }
  }
  ~Decoder() { call(kDecDtor, {a(object)}); }
  uint64_t o() { return a(object); }

  // Acquires an input, writes a token of `s` (its own reference) and sends it.
  uint64_t send(mv::Sample* s, int64_t game_time, uint32_t trim = 0, uint32_t flags = 0, int64_t token_time = 0) {
    // The order is fixed: acquire an input index, ask for that input's memory, fill the memory,
    // then send the same index back.
    int32_t index = -1, count = -1;
    EXPECT_EQ(call(kAcquireInput, {o(), a(&index), a(&count)}), 0u);
    alignas(16) uint8_t b[64] = {};
    EXPECT_EQ(call(kGetInput, {o(), uint64_t(index), a(b)}), 0u);
    const uint64_t mem = mv::load<uint64_t>(a(b) + mv::buf::kMemory);
    // A token is 32 bytes: the tag at 0, the sample pointer at 8, its time at 16 and the bytes to
    // trim at 24. Without a sample nothing is written and the size sent is 0.
    if (s) {
      mv::store<uint64_t>(mem, mv::kTokenTag);
      mv::store<uint64_t>(mem + 8, a(s));
      mv::store<int64_t>(mem + 16, token_time);
      mv::store<uint32_t>(mem + 24, trim);
    }
    return call(kSendInput, {o(), uint64_t(index), 0, s ? 32u : 0u, uint64_t(game_time), flags});
  }
  struct Out {
    uint64_t r;
    int32_t index;
    int64_t time;
    uint32_t flags;
    int32_t count;
  };
  Out acquire() {
    Out out{};
    out.r = call(kAcquireOutput, {o(), a(&out.index), a(&out.time), a(&out.flags), a(&out.count)});
    return out;
  }
  // Copies slot `index` into `memory`; answers the written size.
  uint32_t get(int32_t index, std::vector<uint8_t>& memory, uint64_t* result = nullptr) {
    // The descriptor starts zeroed, so a call that writes no size reads back as 0.
    alignas(16) uint8_t b[64] = {};
    mv::store<uint64_t>(a(b) + mv::buf::kMemory, a(memory.data()));
    mv::store<uint64_t>(a(b) + mv::buf::kCapacity, memory.size());
    const uint64_t r = call(kGetOutput, {o(), uint64_t(index), a(b), 0});
    if (result) *result = r;
    return mv::load<uint32_t>(a(b) + mv::buf::kSize);
  }
};

// A block holds at most 32768 bytes. In the first case 100000 - 4000 = 96000 bytes split into
// 32768 + 32768 + 30464. At 4 bytes a stereo frame a full block is 8192 frames, or 170666
// microseconds at 48000 Hz once the fraction is cut. The cut value is added for each block, so the
// third time is 1341332 and not 1341333. The trim moves the data but not the first time.
TEST(Decoder, PcmIsSpreadOverBlocksWithAdvancingTimes) {
  struct Case {
    const char* name;
    int channels;
    uint32_t bytes, trim;
    std::vector<uint32_t> blocks;
    std::vector<int64_t> times;
  };
  const Case cases[] = {
      {"stereo with trim", 2, 100000, 4000, {32768, 32768, 30464}, {1000000, 1170666, 1341332}},
      {"mono", 1, 70000, 0, {32768, 32768, 4464}, {1000000, 1341333, 1682666}},
      {"odd trim past a frame boundary", 2, 40000, 6, {32768, 7226}, {1000000, 1170666}},
  };
  for (const Case& c : cases) {
    // The counters and gauges are shared by the whole process, so the test compares differences
    // and not totals.
    const zolt::media::MovieStats before = zolt::media::movie_stats();
    const int64_t blocks_gauge = gauge("media.audio_blocks");
    Decoder d(4, 0, 0, 48000, c.channels);
    FakeSample* s = pcm_sample(c.bytes, 5);
    ASSERT_EQ(d.send(s, 1000000, c.trim), 0u) << c.name;
    uint32_t offset = c.trim, copied = 0;
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      const Decoder::Out out = d.acquire();
      ASSERT_EQ(out.r, 0u) << c.name << " block " << k;
      EXPECT_EQ(out.time, c.times[k]) << c.name << " block " << k;
      std::vector<uint8_t> memory(40000, 0xCC);
      EXPECT_EQ(d.get(out.index, memory), c.blocks[k]) << c.name << " block " << k;
      // The sample's reference already belongs to the decoder, so this comparison has to come
      // before the slot is released: that release may drop the last reference and free the bytes.
      EXPECT_EQ(std::memcmp(memory.data(), s->bytes.data() + offset, c.blocks[k]), 0) << c.name << " block " << k;
      offset += c.blocks[k];
      copied += c.blocks[k];
      EXPECT_EQ(call(kReleaseOutput, {d.o(), uint64_t(out.index)}), 0u);
    }
    // 0x100E is the answer when no output is ready, which shows that no extra block was made.
    EXPECT_EQ(d.acquire().r, 0x100Eu) << c.name;
    const zolt::media::MovieStats after = zolt::media::movie_stats();
    EXPECT_EQ(after.audio_blocks_copied - before.audio_blocks_copied, c.blocks.size()) << c.name;
    EXPECT_EQ(gauge("media.audio_blocks") - blocks_gauge, int64_t(c.blocks.size())) << c.name;
    EXPECT_EQ(after.audio_bytes_copied - before.audio_bytes_copied, copied) << c.name;
  }
  // Checked after the loop because each case's decoder is destroyed at the end of its pass.
  EXPECT_EQ(FakeSample::live.load(), 0) << "every slot and item released its sample";
}

TEST(Decoder, PicturesAreCopiedAsNv12) {
  const zolt::media::MovieStats before = zolt::media::movie_stats();
  const int64_t frames_gauge = gauge("media.video_frames");
  Decoder d(3, 641, 361, 0, 0);
  int32_t size = 0, count = 0;
  ASSERT_EQ(call(kOutputSize, {d.o(), a(&size), a(&count)}), 0u);
  // The announced size rounds the chroma width up: 231401 + 116202 = 347603 bytes. The copy below
  // packs chroma rows at 641 bytes and writes 641 * 542 = 347422, which is 181 fewer.
  EXPECT_EQ(size, 641 * 361 + 321 * 181 * 2);
  EXPECT_EQ(count, 16);
  FakeSample* s = picture(641, 361);
  s->retain();  // the test's own; the token's goes to the decoder
  ASSERT_EQ(d.send(s, 0, 0, 0, 33366), 0u);
  const Decoder::Out out = d.acquire();
  ASSERT_EQ(out.r, 0u);
  EXPECT_EQ(out.time, 33366) << "a game time of 0 takes the token's";
  std::vector<uint8_t> memory(size_t(size) + 64, 0xCC);
  const size_t nv12 = 641 * (361 + 181);
  ASSERT_EQ(d.get(out.index, memory), nv12);
  // The test's own view of the planes: rows of 641 bytes out of rows of 644.
  for (size_t r = 0; r < 361 + 181; ++r)
    ASSERT_EQ(std::memcmp(memory.data() + r * 641, s->bytes.data() + r * 644, 641), 0) << "row " << r;
  EXPECT_EQ(memory[nv12], 0xCC) << "nothing past the picture";
  EXPECT_EQ(zolt::media::movie_stats().video_frames_copied - before.video_frames_copied, 1u);
  EXPECT_EQ(gauge("media.video_frames") - frames_gauge, 1);

  MediaData fmt;
  ASSERT_EQ(call(kGetFormat, {d.o(), a(fmt.word)}), 0u);
  int32_t v = 0;
  // The format describes the packed copy and not the source, so the stride is 641 although the
  // sample's rows are 644 bytes apart.
  const struct {
    const char* key;
    int32_t value;
  } keys[] = {{"width", 641},        {"stride", 641},       {"slice-height", 361}, {"color-format", 21},
              {"nv12-uv-offset", 641 * 361}, {"nv12-uv-stride", 641}, {"nv12-colorspace", 2}};
  for (const auto& k : keys) {
    ASSERT_TRUE(mv::find_int((*mv::media_data(a(fmt.word))), k.key, &v)) << k.key;
    EXPECT_EQ(v, k.value) << k.key;
  }
  call(kReleaseOutput, {d.o(), uint64_t(out.index)});
  // One reference left means the decoder gave up its own when the slot was released. The next line
  // drops the test's, which frees the sample.
  EXPECT_EQ(s->refs(), 1u);
  s->release();
}

// One decoder gets all four pictures, and each cause occurs twice but is logged once. A 64x48 NV12
// frame needs 64 * 72 = 4608 bytes. The BGRA cases offer 8192, so only the format can be the
// reason there, and the other cases are one byte short. The slot is still acquired normally; the
// loss appears at the copy, as size 0 and untouched memory.
TEST(Decoder, LostPicturesAreWarnedOncePerDecoder) {
  zolt::test::LogCapture log;
  Decoder d(2, 64, 48, 0, 0);
  struct Case {
    const char* name;
    uint32_t format;
    size_t capacity;
  };
  const Case cases[] = {
      {"BGRA twice", fourcc('B', 'G', 'R', 'A'), 8192},
      {"BGRA twice", fourcc('B', 'G', 'R', 'A'), 8192},
      {"small buffer twice", fourcc('4', '2', '0', 'v'), 64 * 72 - 1},
      {"small buffer twice", fourcc('4', '2', '0', 'v'), 64 * 72 - 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(d.send(picture(64, 48, c.format, 0), 10), 0u);
    const Decoder::Out out = d.acquire();
    ASSERT_EQ(out.r, 0u);
    std::vector<uint8_t> memory(c.capacity, 0xCC);
    EXPECT_EQ(d.get(out.index, memory), 0u) << c.name;
    EXPECT_EQ(memory[0], 0xCC) << c.name;
    call(kReleaseOutput, {d.o(), uint64_t(out.index)});
  }
  EXPECT_EQ(log.count("the decoder made pixel format BGRA, not NV12: frame dropped"), 1u);
  EXPECT_EQ(log.count("is smaller than a 64x48 NV12 frame"), 1u);
}

TEST(Decoder, InputAndOutputBookkeeping) {
  const int64_t open = gauge("media.decoders_open");
  {
    Decoder d(4, 0, 0, 48000, 2, false);
    const Decoder::Out out = d.acquire();
    EXPECT_EQ(out.r, 0x100Eu) << "never started";
    EXPECT_EQ(out.index, -1);
    // Preset to 5 so that the -1 below can only have been written by the call.
    int32_t index = 5, count = 5;
    EXPECT_EQ(call(kAcquireInput, {d.o(), a(&index), a(&count)}), 0x1011u) << "never started";
    EXPECT_EQ(index, -1);
  }
  {
    Decoder d(4, 0, 0, 48000, 2);
    EXPECT_EQ(gauge("media.decoders_open"), open + 1);
    int32_t index = -1, count = -1;
    // There are eight inputs, handed out from index 0, and the count tells how many are left after
    // each one.
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(call(kAcquireInput, {d.o(), a(&index), a(&count)}), 0u);
      EXPECT_EQ(index, i);
      EXPECT_EQ(count, 7 - i);
    }
    EXPECT_EQ(call(kAcquireInput, {d.o(), a(&index), a(&count)}), 0x1011u);
    ASSERT_EQ(call(kStop, {d.o()}), 0u);
    FakeSample* held = pcm_sample(100, 0);
    // Index 3 was acquired before the stop. Stopping takes the inputs back, so an index from
    // before it is no longer accepted.
    EXPECT_EQ(call(kSendInput, {d.o(), 3, 0, 32, 0, 0}), 0x100Bu) << "sent after a stop";
    EXPECT_EQ(call(kAcquireInput, {d.o(), a(&index), a(&count)}), 0x1011u) << "no inputs until the next start";
    // All eight inputs were acquired and none was sent successfully, so the sends below work only
    // because the stop and start make them available again.
    ASSERT_EQ(call(kStart, {d.o()}), 0u);
    // An end-of-stream input without a token.
    ASSERT_EQ(d.send(nullptr, 7, 0, 4), 0u);
    Decoder::Out out = d.acquire();
    ASSERT_EQ(out.r, 0u);
    EXPECT_EQ(out.flags, 4u);
    std::vector<uint8_t> memory(64);
    EXPECT_EQ(d.get(out.index, memory), 0u);
    call(kReleaseOutput, {d.o(), uint64_t(out.index)});
    // An input without a token and without the flag is refused, freed, and answers 0.
    ASSERT_EQ(d.send(nullptr, 7), 0u);
    EXPECT_EQ(d.acquire().r, 0x100Eu);
    // A trim that covers the whole sample is refused.
    ASSERT_EQ(d.send(held, 7, 100), 0u);
    EXPECT_EQ(d.acquire().r, 0x100Eu);
    // Slots fill to 64 and the rest waits for a release.
    FakeSample* big = pcm_sample(32768 * 70, 0);
    // The sample is worth 70 blocks: 64 fill the slots and 6 stay behind. The queue gauge counts
    // the waiting item, not its blocks, so it reads 1.
    ASSERT_EQ(d.send(big, 1), 0u);
    int ready = 0;
    while (d.acquire().r == 0) ++ready;
    EXPECT_EQ(ready, 64);
    EXPECT_EQ(gauge("media.decoder_queue"), 1) << "the rest of the sample waits for a slot";
    uint64_t r = 0;
    std::vector<uint8_t> block(32768);
    d.get(63, block, &r);
    EXPECT_EQ(r, 0u);
    d.get(64, block, &r);
    EXPECT_EQ(r, 0x100Bu) << "outside the slots";
    ASSERT_EQ(call(kReleaseOutput, {d.o(), 0}), 0u);
    out = d.acquire();
    ASSERT_EQ(out.r, 0u) << "a release lets the waiting item into the free slot";
    EXPECT_EQ(out.index, 0);
    EXPECT_EQ(call(kReleaseOutput, {d.o(), 64}), 0x100Bu);
  }
  // Checked outside the scope because the decoder is destroyed there with blocks still held in
  // slots and the rest of the sample still queued.
  EXPECT_EQ(FakeSample::live.load(), 0) << "destruction released the queued samples";
  EXPECT_EQ(gauge("media.decoders_open"), open);
  EXPECT_EQ(gauge("media.decoder_queue"), 0);
}

}  // namespace
