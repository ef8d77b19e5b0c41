/*
 * Checks that room codes survive being typed, shown and read back, using the shared case table for
 * the reader and fixed bytes for the symbol mapping. It also draws real codes, so it needs a
 * working random device.
 */
#include "coopproto/room_code.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "room_code_cases.h"

namespace {

TEST(CoopRoomCode, TypedTextsNormaliseAsTheTableSays) {
  for (const auto& c : coopproto_cases::kRoomCodeCases) {
    SCOPED_TRACE(c.name);
    // The marker text shows that a refused input leaves `out` alone.
    std::string out = "untouched";
    EXPECT_EQ(coopproto::room_code_normalize(c.text, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.code : "untouched");
  }
}

TEST(CoopRoomCode, FormatGroupsByFourAndNormalisesBack) {
  EXPECT_EQ(coopproto::room_code_format("0123456789ABCDEF"), "0123-4567-89AB-CDEF");
  EXPECT_EQ(coopproto::room_code_format(""), "");
  // Codes of other lengths are grouped too: the dash comes before index 4, and none follows the
  // end.
  EXPECT_EQ(coopproto::room_code_format("ABCDE"), "ABCD-E");
  for (const auto& c : coopproto_cases::kRoomCodeCases) {
    if (!c.ok) continue;
    SCOPED_TRACE(c.name);
    const std::string shown = coopproto::room_code_format(c.code);
    // 16 symbols and 3 dashes.
    ASSERT_EQ(shown.size(), 19u);
    EXPECT_EQ(shown[4], '-');
    EXPECT_EQ(shown[9], '-');
    EXPECT_EQ(shown[14], '-');
    std::string back;
    ASSERT_TRUE(coopproto::room_code_normalize(shown, back));
    EXPECT_EQ(back, c.code);
  }
}

TEST(CoopRoomCode, BytesMapThroughTheirLowFiveBits) {
  uint8_t bytes[16];
  // The low five bits run from 31 down to 16: i = 1 gives 62, whose low bits are 30, the symbol Y.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i * 32 + 31 - i);  // high bits vary
  const std::string code = coopproto::room_code_from_bytes(bytes);
  EXPECT_EQ(code, "ZYXWVTSRQPNMKJHG");
}

TEST(CoopRoomCode, NewCodesAreValidAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string code = coopproto::room_code_new();
    ASSERT_EQ(code.size(), 16u);
    std::string back;
    EXPECT_TRUE(coopproto::room_code_normalize(code, back));
    EXPECT_EQ(back, code);
    seen.insert(code);
  }
  // Asks only that the eight codes are not all alike.
  EXPECT_GT(seen.size(), 1u);
}

TEST(CoopRoomCode, RoomKeyLabelIsPinned) {
  // Builds that must meet share these bytes; this test fails before a change
  // to them can ship.
  const std::string label(coopproto::kRelayRoomKeyLabel, coopproto::kRelayRoomKeyLabelSize);
  EXPECT_EQ(label, "zolt-ldn-room-key-v1:");
  EXPECT_EQ(coopproto::kRelayRoomKeyLabelSize, 21u);
}

}  // namespace
