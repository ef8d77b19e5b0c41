// The game's reads of a pool: NV12 copies and the RGBA conversion never
// write past the sizes the game passes, and the colours are BT.709.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/video_codec/codec.h"
#include "vcodec_kit.h"

namespace {

using vtest::a;
using vtest::call;
namespace vc = zolt::media::vcodec;

// The 8 x 6 test picture never holds this value: its luma ends at 87 and its chroma at 151. A byte
// still at 0xEE was therefore not copied.
constexpr uint8_t kUntouched = 0xEE;
constexpr size_t kCanary = 64;

// A pool holding one W x H NV12 picture: luma (y * 16 + x), chroma
// (128 + y * 8 + x) per byte, so every byte says where it came from.
struct Pool {
  vtest::Record guest;
  vc::PoolRecord record;
  // Builds the pool without calling the init import: the guest record begins with the host
  // record's address and then the tag. That address points into this object, so a Pool must not be
  // copied or moved.
  Pool(uint16_t w, uint16_t h) {
    record.width = record.pic_width = w;
    record.height = record.pic_height = h;
    record.pixels.resize(size_t(w) * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) record.pixels[y * w + x] = uint8_t(y * 16 + x);
    // x counts bytes, not pairs: byte 3 of chroma row 1 is 128 + 8 + 3 = 139, the V of the second
    // pair.
    for (uint32_t y = 0; y < h / 2u; ++y)
      for (uint32_t x = 0; x < w; ++x) record.pixels[size_t(w) * h + y * w + x] = uint8_t(128 + y * 8 + x);
    const uint64_t words[2] = {reinterpret_cast<uint64_t>(&record), vc::kPoolTag};
    std::memcpy(guest.bytes, words, sizeof words);
  }
  uint8_t luma(uint32_t x, uint32_t y) const { return record.pixels[y * record.width + x]; }
  uint8_t chroma(uint32_t x, uint32_t y) const {
    return record.pixels[size_t(record.width) * record.height + y * record.width + x];
  }
};

// A destination of exactly `size` bytes followed by a canary.
struct Dest {
  std::vector<uint8_t> bytes;
  size_t size;
  // The vector is longer than the size told to the game's call, so an overrun of up to kCanary
  // bytes lands in memory the test owns and can check.
  explicit Dest(size_t n) : bytes(n + kCanary, kUntouched), size(n) {}
  uint8_t* data() { return bytes.data(); }
  bool canary_intact() const {
    for (size_t i = size; i < bytes.size(); ++i)
      if (bytes[i] != kUntouched) return false;
    return true;
  }
};

struct Nv12Case {
  const char* name;
  uint16_t x, y, w, h;
  uint64_t stride, size;
  uint32_t rows;  // luma rows expected to be copied
  uint32_t len;   // bytes per row
};

TEST(Nv12Read, RowsGoInOnlyWhenTheyFit) {
  Pool pool(8, 6);
  // Row r is expected when r * stride + len is within size. With stride 4 and size 26, row 4 ends
  // at 16 + 8 = 24 and goes in, while row 5 would end at 28 and does not. The window is cut to the
  // picture first: from x 5, y 4 only 3 columns and 2 rows are left.
  const Nv12Case cases[] = {
      {"whole picture", 0, 0, 8, 6, 8, 48, 6, 8},
      {"stride below the row: the last row would run past", 0, 0, 8, 6, 4, 26, 5, 8},
      {"the last row fits exactly", 0, 0, 8, 6, 10, 58, 6, 8},
      {"a part of the last row only", 0, 0, 8, 6, 10, 57, 5, 8},
      {"a window inside", 2, 1, 3, 2, 3, 6, 2, 3},
      {"a window past the right and bottom edge", 5, 4, 10, 10, 3, 30, 2, 3},
      {"x beyond the width", 9, 0, 4, 4, 4, 16, 0, 0},
      {"y beyond the height", 0, 7, 4, 4, 4, 16, 0, 4},
  };
  for (const Nv12Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dest luma(c.size);
    // The chroma destination is null with size 0, so this looks at luma alone.
    call(vtest::kReadNv12, {a(pool.guest.bytes), 0, c.x, c.y, c.w, c.h, a(luma.data()), c.stride}, {c.size, 0, 0, 0});
    EXPECT_TRUE(luma.canary_intact());
    std::vector<uint8_t> want(c.size, kUntouched);
    // Rows are laid down from the top because they overlap when the stride is below the row
    // length: each row then replaces the tail of the one before.
    for (uint32_t r = 0; r < c.rows; ++r)
      for (uint32_t i = 0; i < c.len; ++i) want[r * c.stride + i] = pool.luma(c.x + i, c.y + r);
    EXPECT_EQ(std::vector<uint8_t>(luma.bytes.begin(), luma.bytes.begin() + long(c.size)), want);
  }
}

TEST(Nv12Read, ChromaRowsFollowTheHalfSizeWindow) {
  Pool pool(8, 6);
  struct Case {
    const char* name;
    uint16_t x, y, w, h;
    uint64_t stride, size;
    uint32_t rows, len;
  };
  // The height is halved rounding down, so one luma row gives no chroma row. With size 23 the
  // third row would end at 24 and is left out.
  const Case cases[] = {
      {"whole", 0, 0, 8, 6, 8, 24, 3, 8},
      {"odd x starts at the pair", 3, 2, 4, 4, 4, 8, 2, 4},
      {"the last row does not fit", 0, 0, 8, 6, 8, 23, 2, 8},
      {"one luma row has no chroma row", 0, 0, 8, 1, 8, 24, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight rows of 64 bytes are more than any of these windows needs, so only the chroma limits
    // decide the result.
    std::vector<uint8_t> luma(64 * 8, 0);
    Dest chroma(c.size);
    call(vtest::kReadNv12, {a(pool.guest.bytes), 0, c.x, c.y, c.w, c.h, a(luma.data()), 64},
         {luma.size(), a(chroma.data()), c.stride, c.size});
    EXPECT_TRUE(chroma.canary_intact());
    std::vector<uint8_t> want(c.size, kUntouched);
    for (uint32_t r = 0; r < c.rows; ++r)
      for (uint32_t i = 0; i < c.len; ++i) want[r * c.stride + i] = pool.chroma((c.x & ~1u) + i, c.y / 2 + r);
    EXPECT_EQ(std::vector<uint8_t>(chroma.bytes.begin(), chroma.bytes.begin() + long(c.size)), want);
  }
}

TEST(Nv12Read, AbsentPoolsCopyNothingButCount) {
  Pool pool(8, 6);
  // Zeroed and never given a tag, unlike no_pixels, which has the tag but points to a record
  // without pixels.
  vtest::Record untagged;
  vc::PoolRecord empty;
  vtest::Record no_pixels;
  const uint64_t words[2] = {reinterpret_cast<uint64_t>(&empty), vc::kPoolTag};
  std::memcpy(no_pixels.bytes, words, sizeof words);
  // The counter belongs to the process and other tests add to it, so only the difference is
  // checked.
  const uint64_t before = vc::counters().reads.load();
  for (uint64_t p : {uint64_t(0), a(untagged.bytes), a(no_pixels.bytes)}) {
    Dest luma(48);
    EXPECT_EQ(call(vtest::kReadNv12, {p, 0, 0, 0, 8, 6, a(luma.data()), 8}, {48, 0, 0, 0}), 0u);
    EXPECT_EQ(luma.bytes, std::vector<uint8_t>(48 + kCanary, kUntouched));
  }
  Dest luma(48);
  // A valid pool read from x 9 of a picture 8 wide: nothing is copied.
  call(vtest::kReadNv12, {a(pool.guest.bytes), 0, 9, 0, 8, 6, a(luma.data()), 8}, {48, 0, 0, 0});
  EXPECT_EQ(luma.bytes, std::vector<uint8_t>(48 + kCanary, kUntouched));
  // Three absent pools and the read beyond the width: each counts although it copied nothing.
  EXPECT_EQ(vc::counters().reads.load() - before, 4u);
}

TEST(RgbaRead, RowsGoInOnlyWhenTheirPixelsFit) {
  Pool pool(8, 6);
  struct Case {
    const char* name;
    uint16_t x, y, w, h;
    uint64_t stride, size;
    uint32_t rows, columns;
  };
  // A row needs 4 bytes for each column. With stride 16, row 5 ends at 80 + 32 = 112, so size 112
  // takes all six rows and size 100 only five.
  const Case cases[] = {
      {"whole", 0, 0, 8, 6, 32, 192, 6, 8},
      {"stride below 4 x columns: the last row would run past", 0, 0, 8, 6, 16, 100, 5, 8},
      {"the last row's pixels fit exactly", 0, 0, 8, 6, 16, 112, 6, 8},
      {"a window", 3, 1, 2, 3, 8, 24, 3, 2},
      {"x at the width", 8, 0, 4, 2, 16, 32, 2, 0},
      {"x beyond the width", 9, 0, 4, 2, 16, 32, 2, 0},
      {"zero width", 0, 0, 0, 2, 16, 32, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dest out(c.size);
    call(vtest::kReadRgba, {a(pool.guest.bytes), 0, c.x, c.y, c.w, c.h, a(out.data()), c.stride}, {c.size});
    EXPECT_TRUE(out.canary_intact());
    for (uint32_t r = 0; r < c.rows; ++r)
      for (uint32_t j = 0; j < c.columns; ++j) {
        // With stride 16, pixel 4 of a row lies where pixel 0 of the next one starts, so only
        // pixels 0 to 3 can be checked. The last row has no successor and is checked whole.
        if (r + 1 < c.rows && 4ull * j + 4 > c.stride) break;  // the next row wrote over it
        uint8_t rgb[3];
        const uint32_t px = c.x + j, py = c.y + r;
        // Both pixels of a pair share one U and V: pixels 2 and 3 use chroma bytes 2 and 3.
        vtest::bt709(pool.luma(px, py), pool.chroma(px & ~1u, py / 2), pool.chroma(px | 1u, py / 2), rgb);
        const uint8_t* got = out.data() + r * c.stride + 4 * j;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], rgb[k], 1) << r << "," << j;
        EXPECT_EQ(got[3], 255);
      }
    // The end of the last row written: five rows at stride 16 end at 4 * 16 + 32 = 96, so bytes 96
    // to 99 must be untouched. Zero rows are handled apart because rows - 1 would wrap.
    const uint64_t end = c.rows == 0 ? 0 : (c.rows - 1) * c.stride + 4ull * c.columns;
    for (uint64_t i = end; i < c.size; ++i) EXPECT_EQ(out.bytes[i], kUntouched) << "byte " << i;
  }
}

TEST(RgbaRead, ConversionMatchesBt709LimitedRange) {
  struct Grey {
    uint8_t y;
    uint8_t rgb;
  };
  for (const Grey g : {Grey{16, 0}, Grey{235, 255}}) {
    Pool pool(2, 2);
    // A 2 x 2 picture is four luma bytes and one U, V pair. Chroma of 128 is neutral, so R, G and
    // B come out equal.
    std::memset(pool.record.pixels.data(), g.y, 4);
    std::memset(pool.record.pixels.data() + 4, 128, 2);
    uint8_t out[16];
    call(vtest::kReadRgba, {a(pool.guest.bytes), 0, 0, 0, 2, 2, a(out), 8}, {sizeof out});
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i % 4 == 3 ? 255 : g.rgb) << "Y " << int(g.y) << " byte " << i;
  }
  // Every Y over the legal range against every U and V step of 8.
  Pool pool(220, 226);
  // 220 columns give Y 16 to 235, one step per column.
  for (uint32_t y = 0; y < 226; ++y)
    for (uint32_t x = 0; x < 220; ++x) pool.record.pixels[y * 220 + x] = uint8_t(16 + x);
  for (uint32_t y = 0; y < 113; ++y)
    for (uint32_t x = 0; x < 110; ++x) {
      // U follows the column and V the row, both kept within 16 to 240 by the remainder: at x 29,
      // 232 wraps to 7 and gives 23.
      pool.record.pixels[220 * 226 + y * 220 + 2 * x] = uint8_t(16 + (x * 8) % 225);
      pool.record.pixels[220 * 226 + y * 220 + 2 * x + 1] = uint8_t(16 + (y * 2) % 225);
    }
  std::vector<uint8_t> out(220 * 226 * 4);
  call(vtest::kReadRgba, {a(pool.guest.bytes), 0, 0, 0, 220, 226, a(out.data()), 880}, {out.size()});
  // Keeps the largest error for one check at the end instead of 149160 separate ones.
  int worst = 0;
  for (uint32_t y = 0; y < 226; ++y)
    for (uint32_t x = 0; x < 220; ++x) {
      uint8_t rgb[3];
      vtest::bt709(pool.luma(x, y), pool.chroma(x & ~1u, y / 2), pool.chroma(x | 1u, y / 2), rgb);
      for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(out[(y * 220 + x) * 4 + k]) - int(rgb[k])));
    }
  EXPECT_LE(worst, 1);
}

}  // namespace
