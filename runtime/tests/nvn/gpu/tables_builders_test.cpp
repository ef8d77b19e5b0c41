// The builders' own rules: the queue memory size, the window's four texture
// slots under an unclamped count, and the window HDR side table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nvn/front/api_builders.h"
#include "nvn/gpu/tables_game.h"

namespace zolt::nvn::gpu {
namespace {

using tables_test::Game;

// Drives the queue, window and event builder calls by name through Game on a 64-byte block, and
// checks the getters, front::decode and the raw bytes against one another. Builder supplies the
// block, and each test runs SetDefaults on it before any setter. The window tests pin down where
// getter and decoder differ: a negative texture count comes back as stored from the getter and as
// 0 from the decoder, while a negative colour space does the reverse. HDR settings stay outside
// the block, so setting them must leave its bytes alone.
struct Builder {
  alignas(8) uint8_t bytes[64] = {};
  void* p() { return bytes; }
  const NVNwindowBuilder* window() const { return reinterpret_cast<const NVNwindowBuilder*>(bytes); }
};

// The three sizes are rounded one by one and then added: 1 and 4097 give 4096 + 8192 = 12288,
// where rounding their sum would give 8192. Zero stays zero, and the defaults give 65536 + 262144
// + 16384 = 344064.
TEST(NvnQueueBuilder, QueueMemoryRoundsEachSizeUpToAPage) {
  const struct {
    uint64_t command, compute, control, want;
  } cases[] = {
      {0x10000, 0x40000, 0x4000, 344064},  // the defaults
      {1, 4097, 0, 4096 + 8192},
      {4096, 4096, 4096, 3 * 4096},
      {0, 0, 0, 0},
  };
  Game g;
  Builder b;
  g("nvnQueueBuilderSetDefaults", {b.p()});
  EXPECT_EQ(g("nvnQueueBuilderGetQueueMemorySize", {b.p()}), 344064u);
  // The rows share one builder, so each sets all three sizes; a skipped one would carry over from
  // the row before.
  for (const auto& c : cases) {
    g("nvnQueueBuilderSetCommandMemorySize", {b.p(), c.command});
    g("nvnQueueBuilderSetComputeMemorySize", {b.p(), c.compute});
    g("nvnQueueBuilderSetControlMemorySize", {b.p(), c.control});
    EXPECT_EQ(g("nvnQueueBuilderGetQueueMemorySize", {b.p()}), c.want) << c.command << " " << c.compute;
  }
}

TEST(NvnWindowBuilder, TexturesKeepTheCountButOnlyFourSlots) {
  Game g;
  Builder b;
  g("nvnWindowBuilderSetDefaults", {b.p()});
  const uint64_t tex[6] = {0x7100001000, 0x7100002000, 0x7100003000, 0x7100004000, 0x7100005000, 0x7100006000};
  g("nvnWindowBuilderSetTextures", {b.p(), 6, tex});
  EXPECT_EQ(g("nvnWindowBuilderGetNumTextures", {b.p()}), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g("nvnWindowBuilderGetTexture", {b.p(), i}), tex[i]);
  // The getter checks the index against the four slots and not against the stored count of 6.
  EXPECT_EQ(g("nvnWindowBuilderGetTexture", {b.p(), 4}), 0u);
  EXPECT_EQ(g("nvnWindowBuilderGetTexture", {b.p(), -1}), 0u);
  uint32_t at60;
  std::memcpy(&at60, b.bytes + 60, 4);
  EXPECT_EQ(at60, 0u);  // the fifth address never lands past the slots
  // The decoder clamps the count to what the slots can hold, so a loop up to texture_count stays
  // inside textures: 6 becomes 4 and, below, -3 becomes 0.
  const front::WindowBuilderInfo info = front::decode(b.window());
  EXPECT_EQ(info.texture_count, 4);
  EXPECT_EQ(std::vector<uint64_t>(info.textures, info.textures + 4), std::vector<uint64_t>(tex, tex + 4));

  // A smaller count clears the slots it does not fill; a null array all.
  g("nvnWindowBuilderSetTextures", {b.p(), 2, tex});
  EXPECT_EQ(g("nvnWindowBuilderGetTexture", {b.p(), 2}), 0u);
  EXPECT_EQ(front::decode(b.window()).textures[2], 0u);
  g("nvnWindowBuilderSetTextures", {b.p(), 2, nullptr});
  // The count is stored even when the array is null, so a count of 2 can go with two empty slots.
  EXPECT_EQ(g("nvnWindowBuilderGetNumTextures", {b.p()}), 2u);
  EXPECT_EQ(g("nvnWindowBuilderGetTexture", {b.p(), 0}), 0u);
  g("nvnWindowBuilderSetTextures", {b.p(), -3, tex});
  // The call returns 64 bits; the cast takes the low 32 to get the sign back.
  EXPECT_EQ(static_cast<int32_t>(g("nvnWindowBuilderGetNumTextures", {b.p()})), -3);
  EXPECT_EQ(g("nvnWindowBuilderGetTexture", {b.p(), 0}), 0u);
  EXPECT_EQ(front::decode(b.window()).texture_count, 0);
}

TEST(NvnWindowBuilder, HdrSettingsLiveBesideTheBuilderUntilSetDefaults) {
  Game g;
  Builder b;
  g("nvnWindowBuilderSetDefaults", {b.p()});
  const std::vector<uint8_t> plain(b.bytes, b.bytes + 64);

  // Never set: the getter reads 0, the decoder carries -1.
  EXPECT_EQ(g("nvnWindowBuilderGetColorSpace", {b.p()}), 0u);
  front::WindowBuilderInfo info = front::decode(b.window());
  EXPECT_EQ(info.hdr.color_space, -1);
  EXPECT_FALSE(info.hdr.display_metadata);

  g("nvnWindowBuilderSetColorSpace", {b.p(), 3});
  g("nvnWindowBuilderSetHdrDisplayMetadata",
    {b.p(), 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 1000.0f, 0.05f});
  g("nvnWindowBuilderSetHdrContentMetadata", {b.p(), 900.0f, 400.0f});
  EXPECT_EQ(std::vector<uint8_t>(b.bytes, b.bytes + 64), plain);  // nothing in the builder's bytes
  EXPECT_EQ(g("nvnWindowBuilderGetColorSpace", {b.p()}), 3u);
  float d[10] = {};
  // The tenth output is null and must be skipped: d[9] keeps its initial 0 here, and the stored
  // 0.05 is read through the decoder below.
  g("nvnWindowBuilderGetHdrDisplayMetadata", {b.p(), &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &d[8],
                                              nullptr});
  EXPECT_EQ(std::vector<float>(d, d + 10),
            (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 1000.0f, 0.0f}));
  info = front::decode(b.window());
  EXPECT_EQ(info.hdr.color_space, 3);
  EXPECT_TRUE(info.hdr.display_metadata);
  EXPECT_TRUE(info.hdr.content_metadata);
  EXPECT_EQ(info.hdr.display[9], 0.05f);
  EXPECT_EQ(info.hdr.content[0], 900.0f);
  EXPECT_EQ(info.hdr.content[1], 400.0f);

  // A negative colour space reads as 0 but decodes as stored.
  g("nvnWindowBuilderSetColorSpace", {b.p(), -5});
  EXPECT_EQ(g("nvnWindowBuilderGetColorSpace", {b.p()}), 0u);
  EXPECT_EQ(front::decode(b.window()).hdr.color_space, -5);

  // Another builder has its own entry.
  Builder other;
  // The settings are not in the bytes, so only the builder's address can tie them to it. A block
  // placed at an address used before needs SetDefaults to start without old settings.
  g("nvnWindowBuilderSetDefaults", {other.p()});
  EXPECT_EQ(front::decode(other.window()).hdr.color_space, -1);

  g("nvnWindowBuilderSetDefaults", {b.p()});
  info = front::decode(b.window());
  EXPECT_EQ(info.hdr.color_space, -1);
  EXPECT_FALSE(info.hdr.content_metadata);
  // Starting from 7 shows that the getter writes zeros when nothing is set; outputs left untouched
  // would fail. The display values in d serve the same purpose below.
  float c[2] = {7, 7};
  g("nvnWindowBuilderGetHdrContentMetadata", {b.p(), &c[0], &c[1]});
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(c[1], 0.0f);
  g("nvnWindowBuilderGetHdrDisplayMetadata", {b.p(), &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &d[8],
                                              &d[9]});
  EXPECT_EQ(std::vector<float>(d, d + 10), std::vector<float>(10, 0.0f));

  // A null builder makes no entry and reads nothing.
  g("nvnWindowBuilderSetColorSpace", {nullptr, 2});
  EXPECT_EQ(g("nvnWindowBuilderGetColorSpace", {nullptr}), 0u);
}

TEST(NvnEventBuilder, GetStorageWithoutAnOutputOnlyAnswersThePool) {
  Game g;
  Builder b;
  // The fill pattern shows how far SetDefaults reaches: byte 31 is cleared and byte 32 keeps 0xEE.
  std::memset(b.bytes, 0xEE, sizeof b.bytes);
  g("nvnEventBuilderSetDefaults", {b.p()});
  EXPECT_EQ(b.bytes[31], 0);
  EXPECT_EQ(b.bytes[32], 0xEE);
  g("nvnEventBuilderSetStorage", {b.p(), 0x7100AA0000ull, 0x40});
  EXPECT_EQ(g("nvnEventBuilderGetStorage", {b.p(), nullptr}), 0x7100AA0000ull);
}

TEST(NvnQueueBuilder, SetPrimaryQueueChangesNothingAndLogsOnce) {
  test::LogCapture log;
  Game g;
  Builder b;
  g("nvnQueueBuilderSetDefaults", {b.p()});
  const std::vector<uint8_t> before(b.bytes, b.bytes + 64);
  // Called twice so that a repeated message would raise the count above 1.
  g("nvnQueueBuilderSetPrimaryQueue", {b.p(), 1});
  g("nvnQueueBuilderSetPrimaryQueue", {b.p(), 1});
  EXPECT_EQ(std::vector<uint8_t>(b.bytes, b.bytes + 64), before);
  EXPECT_EQ(log.count("nvnQueueBuilderSetPrimaryQueue: recorded as a no-op, one queue replays everything in order "
                      "(first)"),
            1u);
}

}  // namespace
}  // namespace zolt::nvn::gpu
