// The host decoders end to end through the routed imports: clips made by
// libvpx's encoder go in as the game's demuxer would submit them, and the
// pictures the game reads back must equal libvpx's own decode.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "core/config.h"
#include "guest/kit.h"
#include "vcodec_kit.h"

namespace {

using vtest::a;
using vtest::call;

// Fixture for the tests below. The thread count is set before install so that the installation
// sees it; installation runs once per process, so later tests keep what the first one set up.
class Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::config_set("media", "video_decoder_threads", "3");
    ASSERT_TRUE(vtest::install());
    vtest::FakeOs::get();
  }
};

struct ClipCase {
  const char* name;
  int codec;
  uint32_t width, height;
  // When true, the clip is 15 frames at the given size followed by 15 at 32x24; otherwise it is 30
  // frames at one size.
  bool size_change;
};

TEST_F(Decode, EveryPictureEqualsLibvpxsOwnDecode) {
  const ClipCase cases[] = {
      {"VP9 64x48", 9, 64, 48, false},
      {"VP9 65x49: the extra column and row stay zero", 9, 65, 49, false},
      {"VP8 64x48", 8, 64, 48, false},
      {"VP8 65x49", 8, 65, 49, false},
      {"VP9 64x48 then a key frame at 32x24", 9, 64, 48, true},
  };
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::Clip clip = vtest::encode(c.codec, c.width, c.height, c.size_change ? 15 : 30);
    if (c.size_change) {
      const vtest::Clip small = vtest::encode(c.codec, 32, 24, 15, 15);
      // The second clip was encoded on its own, so its first packet needs no reference to the
      // pictures before it and the decoder can change size in mid-stream.
      clip.packets.insert(clip.packets.end(), small.packets.begin(), small.packets.end());
    }
    const std::vector<vtest::Nv12> want = vtest::reference_decode(c.codec, clip.packets);
    // The loop compares packet f with picture f, which holds only if each packet yields exactly
    // one picture.
    ASSERT_EQ(want.size(), clip.packets.size());
    vtest::Session s(c.codec, 0, 0, 3);
    for (size_t f = 0; f < clip.packets.size(); ++f) {
      // Each frame gets its own timestamp (frame 3 has 99999), so a picture handed out with
      // another frame's properties fails the pts check.
      s.submit(&clip.packets[f], int64_t(f) * 33333);
      uint64_t handle[2] = {};
      const uint32_t index = s.acquire(handle);
      ASSERT_NE(handle[1], 0u);
      EXPECT_EQ(call(vtest::kGsTryWait, {a(handle)}), 1u) << "placed at acquisition";
      // Odd frames pass true, so one clip covers both forms of the properties call.
      const vtest::Session::Props p = s.props(index, f % 2 == 1);
      // These two stop the test on a mismatch because the read below takes them as its size.
      ASSERT_EQ(p.w[0], want[f].width) << "frame " << f;
      ASSERT_EQ(p.w[1], want[f].height);
      EXPECT_EQ(p.w[2], want[f].width);
      EXPECT_EQ(p.pts, int64_t(f) * 33333);
      EXPECT_EQ(p.eos, 0);
      ASSERT_EQ(s.read(index, p.w[0], p.w[1]), want[f].bytes) << "frame " << f;
      // The session has three buffers for 30 pictures; without this release the fourth acquisition
      // would find nothing free.
      s.release(index);
    }
  }
  // The loop above only shows that both decoders agree. This part pins the padding itself: 65x49
  // is rounded up to 66x50, and the added luma bytes are zero.
  if (const vtest::Clip odd = vtest::encode(9, 65, 49, 1); !odd.packets.empty()) {
    const vtest::Nv12 pic = vtest::reference_decode(9, odd.packets).at(0);
    ASSERT_EQ(pic.width, 66u);
    ASSERT_EQ(pic.height, 50u);
    for (uint32_t y = 0; y < 50; ++y) EXPECT_EQ(pic.bytes[y * 66 + 65], 0) << "the column past 65";
    // The added row is luma bytes 3234 to 3299, the last 66 of 66 x 50 = 3300.
    for (uint32_t x = 0; x < 66; ++x) EXPECT_EQ(pic.bytes[49 * 66 + x], 0) << "the row past 49";
  }
}

TEST_F(Decode, EndOfStreamRepeatsTheLastPictureWithTheMark) {
  zolt::test::LogCapture log;
  const vtest::Clip clip = vtest::encode(9, 64, 48, 10);
  const std::vector<vtest::Nv12> want = vtest::reference_decode(9, clip.packets);
  vtest::Session s(9, 0, 0, 2);
  for (size_t f = 0; f < 10; ++f) {
    s.submit(&clip.packets[f], int64_t(f));
    uint64_t handle[2];
    const uint32_t index = s.acquire(handle);
    s.release(index);
  }
  // There is no packet here, only a timestamp and the end mark, so the picture acquired next can't
  // come from new data.
  s.submit(nullptr, 99, true);
  uint64_t handle[2];
  const uint32_t index = s.acquire(handle);
  const vtest::Session::Props p = s.props(index);
  EXPECT_EQ(p.eos, 1);
  // The pts belongs to the end submission, 99, although the pixels are those of the tenth picture,
  // submitted with pts 9.
  EXPECT_EQ(p.pts, 99);
  EXPECT_EQ(s.read(index, 64, 48), want[9].bytes);
  EXPECT_EQ(log.count("end of stream after 10 pictures"), 1u);
}

TEST_F(Decode, FlushCompletesThePendingBuffersAndTheNextSubmitReopensLibvpx) {
  const vtest::Clip clip = vtest::encode(9, 64, 48, 3);
  vtest::Session s(9, 0, 0, 4);
  s.submit(&clip.packets[0], 5);
  uint64_t first[2];
  // One picture goes all the way through first, so the decoder knows a size, 64x48, before buffers
  // are left waiting.
  s.release(s.acquire(first));
  uint64_t handles[3][2];
  uint32_t indexes[3];
  // No packet is submitted for these three, so their handles stay pending until the flush.
  for (int i = 0; i < 3; ++i) indexes[i] = s.acquire(handles[i]);
  EXPECT_EQ(call(vtest::kGsTryWait, {a(handles[2])}), 0u) << "nothing decoded for it yet";
  call(vtest::kFlush9, {a(s.decoder.bytes)});
  for (int i = 0; i < 3; ++i) {
    const vtest::Session::Props p = s.props(indexes[i]);
    // The flushed buffers report the size of the picture decoded before, but pts 0 instead of that
    // picture's 5.
    EXPECT_EQ(p.w[0], 64);
    EXPECT_EQ(p.w[1], 48);
    EXPECT_EQ(p.pts, 0);
    EXPECT_EQ(call(vtest::kGsTryWait, {a(handles[i])}), 1u);
  }
  for (uint32_t i : indexes) s.release(i);
  // The library was closed; a key frame after the flush decodes again.
  s.submit(&clip.packets[0], 7);
  uint64_t h[2];
  const uint32_t index = s.acquire(h);
  EXPECT_EQ(s.props(index).pts, 7);
  EXPECT_EQ(s.read(index, 64, 48), vtest::reference_decode(9, {clip.packets[0]}).at(0).bytes);
}

TEST_F(Decode, BufferBookkeepingFaults) {
  zolt::test::LogCapture log;
  const vtest::Clip clip = vtest::encode(9, 64, 48, 3);
  vtest::Session s(9, 0, 0, 2);
  uint64_t h[2];
  // Both acquisitions succeed without a submitted packet, because taking a buffer doesn't wait for
  // a picture. They share h since only the indexes matter here.
  const uint32_t i0 = s.acquire(h), i1 = s.acquire(h);
  EXPECT_NE(i0, i1);
  // The fives show that a failed acquisition writes the handle: the zeros expected below can't be
  // left over from initialization.
  uint64_t none[2] = {5, 5};
  EXPECT_EQ(s.acquire(none), 0u) << "nothing free";
  EXPECT_EQ(none[0], 0u);
  EXPECT_EQ(none[1], 0u);
  EXPECT_EQ(call(vtest::kGsTryWait, {a(none)}), 1u) << "an empty handle never blocks";

  // A release twice must not hand one buffer to two acquisitions.
  s.release(i0);
  s.release(i0);
  uint64_t ha[2], hb[2];
  const uint32_t again = s.acquire(ha);
  // i1 is still held, so i0 is the only buffer that can come back.
  EXPECT_EQ(again, i0);
  EXPECT_EQ(s.acquire(hb), 0u);
  EXPECT_EQ(hb[1], 0u) << "the second release was ignored";
  EXPECT_EQ(log.count("released while free"), 1u);

  s.finalize();
  EXPECT_EQ(s.decoder.bytes[8], 0) << "the record is cleared";
  s.finalize();
  EXPECT_EQ(log.count("finalized after"), 1u) << "the second finalize finds nothing";
  // ha was still waiting for a picture, as nothing was ever submitted; finalizing completes it so
  // that a waiter isn't left blocked.
  EXPECT_EQ(call(vtest::kGsTryWait, {a(ha)}), 1u) << "a finalized decoder's handles are done";
}

// An index registered twice stands twice among the free buffers, through
// any number of acquisitions and releases; only a release beyond both is
// a double release.
TEST_F(Decode, AnIndexRegisteredTwiceStandsTwiceAmongTheFreeBuffers) {
  zolt::test::LogCapture log;
  vtest::Session s(9, 0, 0, 1);
  // Registers pool 0 at index 0 once more, on top of the session's own registration.
  call(s.row(vtest::kRegister9), {a(s.decoder.bytes), 0, a(s.pools[0].bytes), 0});
  // Index 0 is the answer both for the only buffer and for "nothing free", so success is read from
  // the handle's second word, which is zero on failure.
  const auto acquired = [&](const char* what) {
    uint64_t h[2] = {0, 0};
    EXPECT_EQ(s.acquire(h), 0u) << what;
    return h[1] != 0;
  };
  // Each round must end with both places free again, or the next one fails: the free count goes 2,
  // 1, 2, 1, 0, a refused third, then 1, 2.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(acquired("one"));
    s.release(0);
    EXPECT_TRUE(acquired("one, again"));
    EXPECT_TRUE(acquired("the other")) << "both places stay after a release";
    EXPECT_FALSE(acquired("a third")) << "and there is no third";
    s.release(0);
    s.release(0);
  }
  EXPECT_EQ(log.count("released while free"), 0u);
  // Both places are already free after the last round, so this is one release too many.
  s.release(0);
  EXPECT_EQ(log.count("released while free"), 1u) << "a release beyond both places is ignored";
  EXPECT_TRUE(acquired("one"));
  EXPECT_TRUE(acquired("the other"));
  EXPECT_FALSE(acquired("a third")) << "the ignored release added none";
}

TEST_F(Decode, PoolsTakeThePictureAtTheirOwnSize) {
  const vtest::Clip clip = vtest::encode(9, 64, 48, 1);
  const vtest::Nv12 pic = vtest::reference_decode(9, clip.packets).at(0);
  struct PoolCase {
    const char* name;
    // An odd preference is rounded up to even: 31x20 makes a pool of 32x20.
    uint16_t pw, ph;   // preference
    uint32_t w, h;     // the pool's pixels
  };
  const PoolCase cases[] = {
      {"0x0 takes the picture's size", 0, 0, 64, 48},
      {"smaller: the top-left part", 31, 20, 32, 20},
      {"larger: black borders", 80, 60, 80, 60},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    vtest::Session s(9, c.pw, c.ph, 1);
    s.submit(&clip.packets[0], 0);
    uint64_t h[2];
    const uint32_t index = s.acquire(h);
    const std::vector<uint8_t> got = s.read(index, c.w, c.h);
    for (uint32_t y = 0; y < c.h; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        // The picture's rows are 64 bytes apart and the pool's c.w apart. In the 80x60 pool, pixel
        // 70,10 is got[870] and lies outside the picture, so it must be 16, black luma.
        const uint8_t want = x < 64 && y < 48 ? pic.bytes[y * 64 + x] : 16;
        ASSERT_EQ(got[y * c.w + x], want) << "luma " << x << "," << y;
      }
    // NV12 chroma follows the luma as interleaved pairs at half height, so a row still has c.w
    // bytes. For 80x60 it starts at byte 4800 and has 30 rows; 128 is neutral, which makes the
    // border black and not tinted.
    for (uint32_t y = 0; y < c.h / 2; ++y)
      for (uint32_t x = 0; x < c.w; ++x) {
        const uint8_t want = x < 64 && y < 24 ? pic.bytes[64 * 48 + y * 64 + x] : 128;
        ASSERT_EQ(got[c.w * c.h + y * c.w + x], want) << "chroma " << x << "," << y;
      }
  }
}

TEST_F(Decode, PoolSizesAndPreferences) {
  uint64_t size = 0, align = 0;
  call(vtest::kCalcPool, {a(&size), a(&align), 0, 0});
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(align, 4096u);
  // The size grows by 4096 for each unit, 3 giving 12288, yet the 0 above still gives one full
  // 4096.
  call(vtest::kCalcPool, {a(&size), a(&align), 0, 3});
  EXPECT_EQ(size, 12288u);
  call(vtest::kCalcWork8, {a(&size), a(&align), 0, 0, 0});
  EXPECT_EQ(size, 4096u);

  vtest::Record pref;
  // The record's address is passed apart from the ordinary arguments, and the call must answer
  // that same address.
  EXPECT_EQ(call(vtest::kMakePrefCompat, {1279, 719, 5, 2}, {}, a(pref.bytes)), a(pref.bytes));
  uint16_t w, h;
  uint32_t format, mode;
  std::memcpy(&w, pref.bytes, 2);
  std::memcpy(&h, pref.bytes + 2, 2);
  std::memcpy(&format, pref.bytes + 4, 4);
  std::memcpy(&mode, pref.bytes + 8, 4);
  // The record keeps the odd numbers as given; rounding to even happens only when the pool is
  // made.
  EXPECT_EQ(w, 1279);
  EXPECT_EQ(h, 719);
  EXPECT_EQ(format, 5u);
  EXPECT_EQ(mode, 2u);

  // A 1279 x 719 preference makes a 1280 x 720 pool: a picture placed into
  // it reads back at that size.
  const vtest::Clip clip = vtest::encode(9, 64, 48, 1);
  vtest::Session s(9, 1279, 719, 1);
  s.submit(&clip.packets[0], 0);
  uint64_t handle[2];
  const uint32_t index = s.acquire(handle);
  const std::vector<uint8_t> got = s.read(index, 1280, 720);
  // This is the last luma byte, 921599, and the next check reads the last chroma byte, 1382399 of
  // 1382400, so the border must reach the very end of both planes.
  EXPECT_EQ(got[719 * 1280 + 1279], 16) << "black, not left unwritten";
  EXPECT_EQ(got[1280 * 720 + 359 * 1280 + 1279], 128);

  EXPECT_EQ(call(vtest::kNativeHandle, {a(s.pools[0].bytes), 0}), 0u);
}

}  // namespace

namespace {

// One index registered twice is acquired twice: the game may read one
// acquisition's pixels while the next placement resizes them. Every read
// must see one whole picture.
TEST_F(Decode, AReadNeverSeesAPlacementHalfDone) {
  vtest::Clip big = vtest::encode(9, 64, 48, 1);
  const vtest::Clip small = vtest::encode(9, 32, 24, 1, 7);
  vtest::Session s(9, 0, 0, 1);
  call(vtest::kRegister9, {a(s.decoder.bytes), 0, a(s.pools[0].bytes), 0});
  // Puts one packet's picture into the only pool and gives the buffer back at once, so the next
  // call can acquire it again.
  auto place = [&](const std::vector<uint8_t>& packet) {
    s.submit(&packet, 0);
    uint64_t h[2];
    const uint32_t index = s.acquire(h);
    s.release(index);
  };
  place(big.packets[0]);
  // Both snapshots are read as 64x48, the size the reader thread uses, so a whole picture compares
  // equal byte for byte whichever packet was placed last.
  const std::vector<uint8_t> seen_big = s.read(0, 64, 48);
  place(small.packets[0]);
  const std::vector<uint8_t> seen_small = s.read(0, 64, 48);
  // If the two snapshots were equal, a mixture of them could go unnoticed.
  ASSERT_NE(seen_big, seen_small);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::vector<uint8_t> got = s.read(0, 64, 48);
      // A read that mixes the two pictures, or catches the pixels in mid-resize, equals neither
      // snapshot.
      if (got != seen_big && got != seen_small) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // The small picture was placed last, so starting with the big one makes each of the 200
  // placements change the size.
  for (int i = 0; i < 200; ++i) {
    // Key frames only: each packet decodes on its own after the other size.
    place(i % 2 ? small.packets[0] : big.packets[0]);
  }
  // The placements may end before the reader has run much, so this yields until ten reads are
  // done, with a bound on the wait.
  for (int spin = 0; reads.load() < 10 && spin < 100000; ++spin) std::this_thread::yield();
  // The reader loops until it sees this flag, so the flag must be set before the join.
  stop.store(true);
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
