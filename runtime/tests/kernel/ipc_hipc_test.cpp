// The console's IPC message layout: parse and build, their error texts,
// alignment padding and descriptor bit packing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/hipc.h"

namespace {

namespace hipc = zolt::hipc;

struct ParseErrorCase {
  const char* name;
  std::vector<uint32_t> words;
  const char* error;
};

// Each message announces more than it contains. Two copy handles and one move handle need three
// words but get two; two X descriptors need four words but get three; one A and one B need six but
// get five. In the last case flags 3 call for one two-word entry and a single word follows.
TEST(Hipc, ParseRejectsTruncatedMessagesWithTheirReason) {
  const ParseErrorCase cases[] = {
      {"one word", {4}, "message shorter than its 2-word header"},
      {"special header missing", {4, 0x80000000u}, "special header announced but missing"},
      {"pid cut after one word", {4, 0x80000000u, 1, 7}, "pid announced but truncated"},
      {"pid missing", {4, 0x80000000u, 1}, "pid announced but truncated"},
      {"handles cut", {4, 0x80000000u, 2u << 1 | 1u << 5, 0x10000, 0x10001}, "copy/move handle list truncated"},
      {"X cut", {4 | 2u << 16, 0, 1, 2, 3}, "X descriptor list truncated"},
      {"A/B/W cut", {4 | 1u << 20 | 1u << 24, 0, 1, 2, 3, 4, 5}, "A/B/W descriptor list truncated"},
      {"raw cut", {4, 8, 0, 0, 0}, "raw data truncated: header size exceeds the words given"},
      // Raw starts at word 2: 8 bytes of padding do not fit a 1-word section.
      {"padding above raw", {4, 1, 0}, "raw section shorter than its leading alignment padding"},
      {"receive list cut", {2, 3u << 10, 0}, "receive list truncated"},
  };
  for (const ParseErrorCase& c : cases) {
    hipc::Message m;
    // The preset text exposes a parse that fails without setting its reason.
    std::string error = "stale";
    EXPECT_FALSE(hipc::parse(c.words.data(), c.words.size(), m, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

struct PaddingCase {
  uint16_t type;
  uint32_t padding;
};

TEST(Hipc, RawDataOfCommandTypesIsAlignedTo16Bytes) {
  // The raw section starts at word 3 (after one special-header word).
  const PaddingCase cases[] = {{4, 4}, {5, 4}, {0, 4}, {2, 0}, {17, 0}};
  for (const PaddingCase& c : cases) {
    // Two header words and one special-header word put the raw section at byte 12. Four bytes of
    // padding reach the 16-byte boundary, so an aligned type starts at 0xB and keeps 16 of the 20
    // bytes, while other types start at 0xA and keep all 20.
    const uint32_t words[] = {c.type, 5u | 0x80000000u, 0, 0xA, 0xB, 0xC, 0xD, 0xE};
    hipc::Message m;
    // The error pointer is optional, and null is passed here.
    ASSERT_TRUE(hipc::parse(words, 8, m, nullptr)) << c.type;
    EXPECT_EQ(m.leading_padding, c.padding) << c.type;
    EXPECT_EQ(m.raw.size(), 20u - c.padding) << c.type;
    EXPECT_EQ(m.raw[0], c.padding ? 0xB : 0xA) << c.type;
  }
}

TEST(Hipc, ReceiveListFlagsDecodeToDescriptorCounts) {
  // Flags 0 and 1 give no entries and 2 gives one. From 3 upwards the count is the flags less two,
  // so 3 gives one and 15 gives thirteen.
  const std::pair<uint32_t, size_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {5, 3}, {15, 13}};
  for (const auto& [flags, count] : cases) {
    std::vector<uint32_t> words = {2, flags << 10};
    for (size_t i = 0; i < count; ++i) {
      words.push_back(0x1000u * static_cast<uint32_t>(i + 1));
      words.push_back(0x00400071u);  // size 0x40, address bits 32-47 = 0x71
    }
    hipc::Message m;
    ASSERT_TRUE(hipc::parse(words.data(), words.size(), m, nullptr)) << flags;
    ASSERT_EQ(m.c.size(), count) << flags;
    if (count) {
      // The first word holds the low 32 bits and the second adds 0x71 above them, which makes
      // 0x7100001000.
      EXPECT_EQ(m.c[0].address, 0x7100001000u);
      EXPECT_EQ(m.c[0].size, 0x40u);
    }
  }
}

TEST(Hipc, PointerDescriptorIgnoresUnusedBits) {
  // Index 5, junk in bits 4-5 and 9-11, address bits 36-38 = 7 and 32-35 = 0xA.
  const uint32_t d0 = 5 | 3u << 4 | 7u << 6 | 7u << 9 | 0xAu << 12 | 0x123u << 16;
  // The header announces one X descriptor and four raw words. The address is put together from 7
  // at bit 36, 0xA at bit 32 and the second descriptor word, giving 0x7ADEADBEE0. The raw section
  // starts at byte 16 and needs no padding.
  const uint32_t words[] = {4 | 1u << 16, 4, d0, 0xDEADBEE0, 0, 0, 0, 0};
  hipc::Message m;
  ASSERT_TRUE(hipc::parse(words, 8, m, nullptr));
  ASSERT_EQ(m.x.size(), 1u);
  EXPECT_EQ(m.x[0].index, 5u);
  EXPECT_EQ(m.x[0].size, 0x123u);
  EXPECT_EQ(m.x[0].address, 0x7ADEADBEE0u);

  hipc::Message out;
  // Index 16 is the first that needs a fifth bit. The parser can only ever yield 0 to 15, so build
  // has to refuse it.
  out.x.push_back({0x1000, 4, 16});
  uint32_t buf[16];
  std::string error;
  EXPECT_EQ(hipc::build(out, buf, 16, &error), 0u);
  EXPECT_EQ(error, "X index above 4 bits");
}

// Many values sit at the limit of their field, such as 39 address bits and index 15 for X, 36 size
// bits and attribute 3 for A, and 48 address bits in the receive list. A field that is cut or
// shifted wrongly therefore changes the result.
TEST(Hipc, EveryFieldSurvivesBuildThenParse) {
  hipc::Message in;
  in.type = 4;
  in.send_pid = true;
  in.pid = 0x123456789ABCull;
  in.copy_handles = {0x10001, 0x10002};
  in.move_handles = {0x10003};
  in.x = {{0x7FFFFFFFFFull, 0xFFFF, 15}, {0x7100000000ull, 0, 0}};
  in.a = {{0x7ABCDEF012ull, 0xFFFFFFFFFull, 3}};
  in.b = {{0x4000000000ull, 0x100000000ull, 1}};
  in.w = {{0x10, 0x20, 0}};
  // Flags 4 call for exactly two receive list entries; any other number in `c` would make build
  // refuse the message.
  in.recv_flags = 4;
  in.c = {{0xFFFFFFFFFFFFull, 0xFFFF}, {0x1000, 0x10}};
  in.raw = {1, 2, 3, 4, 5, 6, 7};

  uint32_t buf[64];
  std::string error;
  const size_t n = hipc::build(in, buf, 64, &error);
  ASSERT_NE(n, 0u) << error;
  hipc::Message out;
  ASSERT_TRUE(hipc::parse(buf, n, out, &error)) << error;
  EXPECT_EQ(out.type, in.type);
  EXPECT_TRUE(out.send_pid);
  EXPECT_EQ(out.pid, in.pid);
  EXPECT_EQ(out.copy_handles, in.copy_handles);
  EXPECT_EQ(out.move_handles, in.move_handles);
  ASSERT_EQ(out.x.size(), 2u);
  EXPECT_EQ(out.x[0].address, in.x[0].address);
  EXPECT_EQ(out.x[0].size, in.x[0].size);
  EXPECT_EQ(out.x[0].index, in.x[0].index);
  // Pairs of pointers let one loop check the three lists, which share a descriptor layout, without
  // copying them.
  for (auto [got, want] : {std::pair{&out.a, &in.a}, std::pair{&out.b, &in.b}, std::pair{&out.w, &in.w}}) {
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].address, (*want)[0].address);
    EXPECT_EQ((*got)[0].size, (*want)[0].size);
    EXPECT_EQ((*got)[0].attribute, (*want)[0].attribute);
  }
  ASSERT_EQ(out.c.size(), 2u);
  EXPECT_EQ(out.c[0].address, in.c[0].address);
  EXPECT_EQ(out.c[0].size, in.c[0].size);
  // The raw data comes back with its trailing padding.
  ASSERT_GE(out.raw.size(), in.raw.size());
  // Only the first seven bytes are compared, because the section size is kept in whole words and
  // includes the alignment reserve.
  EXPECT_EQ(std::vector<uint8_t>(out.raw.begin(), out.raw.begin() + 7), in.raw);
}

TEST(Hipc, ReplyWithFiveBytesHasEightBytesOfLeadingPadding) {
  hipc::Message in;
  in.type = 0;
  in.raw = {1, 2, 3, 4, 5};
  uint32_t buf[16] = {};
  // Five bytes plus the 16 reserved for alignment make 21, rounded up to 24 bytes or six words,
  // and two header words bring the total to eight. The data starts at word 4, which is byte 16.
  ASSERT_EQ(hipc::build(in, buf, 16, nullptr), 8u);
  EXPECT_EQ(buf[0], 0u);
  EXPECT_EQ(buf[1], 6u);
  EXPECT_EQ(buf[2], 0u);
  EXPECT_EQ(buf[3], 0u);
  EXPECT_EQ(buf[4], 0x04030201u);
  EXPECT_EQ(buf[5], 5u);
  EXPECT_EQ(buf[6], 0u);
  EXPECT_EQ(buf[7], 0u);

  // Without the reserve, five bytes round up to two words that directly follow the two header
  // words.
  in.type = 16;  // no padding
  EXPECT_EQ(hipc::build(in, buf, 16, nullptr), 4u);
  EXPECT_EQ(buf[1], 2u);
  EXPECT_EQ(buf[2], 0x04030201u);
}

TEST(Hipc, SixteenBitListFollowsTheReservedPadding) {
  hipc::Message in;
  in.type = 4;
  in.raw = {0xAA, 0xBB, 0xCC, 0xDD};
  in.u16_list = {0x1234, 0x5678};
  uint32_t buf[16] = {};
  const size_t n = hipc::build(in, buf, 16, nullptr);
  ASSERT_EQ(n, 2u + 6u);
  // The low 10 bits hold the raw size in words: 4 bytes of data, 16 reserved and 4 for the list
  // make 24 bytes, or six words.
  EXPECT_EQ(buf[1] & 0x3FF, 6u);
  EXPECT_EQ(buf[4], 0xDDCCBBAAu);  // after 8 bytes of leading padding
  EXPECT_EQ(buf[7], 0x56781234u);  // data (4) + 16 bytes reserved = 20 bytes in
}

struct BuildErrorCase {
  const char* error;
  void (*make)(hipc::Message&);
};

TEST(Hipc, BuildRefusesWhatTheFieldsCannotHold) {
  // Each entry breaks a single rule in an otherwise empty message, so the expected text can come
  // only from that rule. The lambdas capture nothing, which lets them convert to the plain
  // function pointer in `make`.
  const BuildErrorCase cases[] = {
      {"more than 15 X (pointer) descriptors", [](hipc::Message& m) { m.x.resize(16); }},
      {"more than 15 A (send) descriptors", [](hipc::Message& m) { m.a.resize(16); }},
      {"more than 15 B (receive) descriptors", [](hipc::Message& m) { m.b.resize(16); }},
      {"more than 15 W (exchange) descriptors", [](hipc::Message& m) { m.w.resize(16); }},
      {"more than 15 copy handles", [](hipc::Message& m) { m.copy_handles.resize(16); }},
      {"more than 15 move handles", [](hipc::Message& m) { m.move_handles.resize(16); }},
      {"receive list flags above 4 bits", [](hipc::Message& m) { m.recv_flags = 16; }},
      {"receive list entry count does not match its flags", [](hipc::Message& m) { m.recv_flags = 3; }},
      {"X address above 39 bits", [](hipc::Message& m) { m.x.push_back({1ull << 39, 0, 0}); }},
      {"X size above 16 bits", [](hipc::Message& m) { m.x.push_back({0, 0x10000, 0}); }},
      {"A/B/W address above 39 bits", [](hipc::Message& m) { m.w.push_back({1ull << 39, 0, 0}); }},
      {"A/B/W size above 36 bits", [](hipc::Message& m) { m.b.push_back({0, 1ull << 36, 0}); }},
      {"A/B/W attribute above 2 bits", [](hipc::Message& m) { m.a.push_back({0, 0, 4}); }},
      {"receive list address above 48 bits",
       [](hipc::Message& m) {
         // Flags 2 call for exactly one entry, so the count check passes and the address check is
         // reached.
         m.recv_flags = 2;
         m.c.push_back({1ull << 48, 0});
       }},
      {"receive list size above 16 bits",
       [](hipc::Message& m) {
         m.recv_flags = 2;
         m.c.push_back({0, 0x10000});
       }},
      {"raw data above 1023 words (10-bit size field)", [](hipc::Message& m) { m.raw.resize(4077); }},
  };
  for (const BuildErrorCase& c : cases) {
    hipc::Message m;
    m.type = 4;
    c.make(m);
    // Larger than the 1025 words the biggest accepted message here needs, so no case is refused
    // for lack of room.
    uint32_t buf[1100];
    std::string error;
    EXPECT_EQ(hipc::build(m, buf, 1100, &error), 0u) << c.error;
    EXPECT_EQ(error, c.error);
  }
  // 4076 bytes of data plus the 16-byte reservation is the largest that fits.
  hipc::Message m;
  m.type = 4;
  m.raw.resize(4076);
  uint32_t buf[1100];
  // 4076 + 16 is 4092 bytes, exactly 1023 words, plus two header words. One byte more would need
  // 1024 words, which is why the table's 4077 is refused.
  EXPECT_EQ(hipc::build(m, buf, 1100, nullptr), 2u + 1023u);
}

TEST(Hipc, BuildThatDoesNotFitWritesNothing) {
  hipc::Message m;
  m.type = 0;
  // Needs 22 words: 64 + 16 bytes make 20, plus two for the header, against the eight available.
  m.raw.resize(64, 0x11);
  uint32_t buf[8];
  // A known pattern in every word shows whether a refused build had already begun writing.
  std::fill(std::begin(buf), std::end(buf), 0xCCCCCCCCu);
  std::string error;
  EXPECT_EQ(hipc::build(m, buf, 8, &error), 0u);
  EXPECT_EQ(error, "output buffer too small");
  for (uint32_t w : buf) EXPECT_EQ(w, 0xCCCCCCCCu);
  // The stated capacity of 100 words would be enough, so only the null pointer can be the reason.
  EXPECT_EQ(hipc::build(m, nullptr, 100, &error), 0u);
  EXPECT_EQ(error, "null output buffer");
}

}  // namespace
