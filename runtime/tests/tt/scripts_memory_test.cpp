// Peek and poke files on a guest world: pointer chains, the answer per
// request line, the lenient byte scanner, and memory outside the guest
// window (the runtime's own heap, addresses below it) left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/world.h"
#include "tt/memory.h"
#include "tt_child.h"

namespace {

using zolt::test::GuestWorld;
namespace tt = zolt::tt;

// Protections are whole host pages: the committed, no-access and read-only
// pages each take their own.
const uint64_t kPage = zolt::test::host_page();

// The layout from here: five read-write pages, then the no-access page, then the read-only one.
// With 4 KiB pages these last two start at +0x5000 and +0x6000.
constexpr uint64_t kBase = 0x7100000000ull;
constexpr uint64_t kTarget = kBase + 0x2000;  // what the pointer at +0x30 points to
const uint64_t kNoAccess = kBase + 5 * kPage;  // a committed page nobody may touch
const uint64_t kReadOnly = kBase + 6 * kPage;
constexpr uint64_t kUnmapped = kBase + 0x100000;
// Really mapped by the fixture, so a refusal here comes from the window check and not from a
// missing page.
constexpr uint64_t kBelow = 0x7000000000ull;  // mapped, below the window

std::string hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// Reads the memory directly, with no guard: the whole range must be readable, or the test itself
// faults.
std::string bytes_hex(uint64_t address, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", reinterpret_cast<const uint8_t*>(address)[i]);
    out += two;
  }
  return out;
}

class PeekPoke : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.ok());
    ASSERT_TRUE(below_.ok());
    ASSERT_TRUE(world_.commit(kBase, 5 * kPage));
    // The bytes run from a0 to df. The pointer at +0x30 overwrites part of them, so it has to be
    // put after this loop.
    for (int i = 0; i < 64; ++i) world_.put<uint8_t>(kBase + i, static_cast<uint8_t>(0xA0 + i));
    world_.put<uint64_t>(kBase + 0x30, kTarget);
    world_.put<uint64_t>(kBase + 0x40, 0);
    // A pointer inside the window that leads out of it, to show that the end of a chain is checked
    // and not just its start.
    world_.put<uint64_t>(kBase + 0x50, reinterpret_cast<uint64_t>(heap_.data()));
    for (int i = 0; i < 32; ++i) world_.put<uint8_t>(kTarget + i, static_cast<uint8_t>(i));
    world_.put<uint32_t>(kBelow, 0x11223344);
    // Written before the page is made read-only. In memory order the bytes are 88 77 66 55, as the
    // tests expect them.
    world_.put<uint32_t>(kReadOnly, 0x55667788);
    ASSERT_TRUE(world_.read_only(kReadOnly, kPage));
    ASSERT_TRUE(world_.no_access(kNoAccess, kPage));
    dir_ = tttest::temp_dir("peek");
  }

  // The answer lines of one request text.
  std::vector<std::string> peek(const std::string& request) {
    tttest::write_text(dir_ + "/in.txt", request);
    std::string error;
    EXPECT_TRUE(tt::detail::peek_memory(dir_ + "/in.txt", dir_ + "/out.txt", &error)) << error;
    std::vector<std::string> lines;
    std::istringstream in(tttest::read_text(dir_ + "/out.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  void poke(const std::string& text) {
    tttest::write_text(dir_ + "/poke.txt", text);
    std::string error;
    EXPECT_TRUE(tt::detail::poke_memory(dir_ + "/poke.txt", &error)) << error;
  }

  GuestWorld world_;
  GuestWorld below_{kBelow, 0x10000};
  // Filled with one known byte, so that any stray write shows.
  std::vector<uint8_t> heap_ = std::vector<uint8_t>(64, 0x5A);
  std::string dir_;
};

TEST_F(PeekPoke, PeekAnswersEveryRequestLineInOrder) {
  const std::string heap = hex(reinterpret_cast<uint64_t>(heap_.data()));
  // A request is a hex address, a decimal size and a chain. "+N" adds N; a bare N adds N and loads
  // the pointer there. So 7100000010 with "+010" (octal, 8) is 7100000018, and "0x18" loads the
  // pointer at 7100000030, which gives kTarget. The largest size is 4096; whatever cannot be
  // answered gets "-", so answers stay paired with requests.
  const struct {
    const char* name;
    std::string request;
    std::string answer;
  } rows[] = {
      {"16 bytes at the base", "7100000000 16", bytes_hex(kBase, 16)},
      {"with 0x", "0x7100000000 4", "a0a1a2a3"},
      {"through a pointer, 8 past it", "7100000000 16 0x30 +8", bytes_hex(kTarget + 8, 16)},
      {"offsets in every base", "7100000010 2 +010 0x18", bytes_hex(kTarget, 2)},
      {"size 0", "7100000000 0", "-"},
      {"size 4097", "7100000000 4097", "-"},
      {"size 4096", "7100000000 4096", bytes_hex(kBase, 4096)},
      {"a null pointer in the chain", "7100000000 8 0x40", "-"},
      {"an empty line", "", "-"},
      {"not a number", "71000000zz 4", "-"},
      {"a bad chain token", "7100000000 4 x1", "-"},
      {"an unmapped page", hex(kUnmapped) + " 4", "-"},
      {"reaching into an unmapped page", hex(kUnmapped - 2) + " 4", "-"},
      {"a no-access page", hex(kNoAccess) + " 4", "-"},
      {"a read-only page", hex(kReadOnly) + " 4", "88776655"},
      {"below the window", hex(kBelow) + " 4", "-"},
      {"the runtime's heap", heap + " 4", "-"},
      {"a chain out to the runtime's heap", "7100000000 4 0x50", "-"},
      {"below 0x10000", "8000 4", "-"},
  };
  std::string request;
  // The carriage returns must not spoil the last field, nor make the empty request anything but a
  // "-".
  for (const auto& row : rows) request += row.request + "\r\n";
  const std::vector<std::string> answers = peek(request);
  // Stops the test on a wrong count, since the loop below indexes rows by answer.
  ASSERT_EQ(answers.size(), std::size(rows));
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], rows[i].answer) << rows[i].name;
  // Plain line feeds work too, and a last line without one is still answered.
  EXPECT_EQ(peek("7100000000 1\n\n7100000001 1"), (std::vector<std::string>{"a0", "-", "a1"}));
}

TEST_F(PeekPoke, PokeWritesScannedBytesInsideTheWindowOnly) {
  const uint64_t heap = reinterpret_cast<uint64_t>(heap_.data());
  // Digits pair up with or without blanks between bytes. A lone digit at the end of a line is
  // dropped: "abc" writes only ab, and "1 2" writes 01 and leaves the next byte 00.
  poke("7100001000: 01 02 ff\n"
       "7100001010:0102ff\n"
       "7100001020: abc\n"
       "7100001030 7 8\n"
       "7100000000 0x30 +4: 77\n"
       "7100001040: 1 2\n" +
       hex(kReadOnly) + ": 00\n" + hex(kUnmapped) + ": 00\n" + hex(kNoAccess) + ": 00\n" + hex(kBelow) + ": 00 00\n" +
       hex(heap) + ": 00 00\n" + "7100000000 0x50: 00\n" + "7100000000 0x40: 00\n" + "8000: 00\n");
  EXPECT_EQ(bytes_hex(kBase + 0x1000, 4), "0102ff00");
  EXPECT_EQ(bytes_hex(kBase + 0x1010, 4), "0102ff00");
  EXPECT_EQ(bytes_hex(kBase + 0x1020, 2), "ab00");
  EXPECT_EQ(bytes_hex(kBase + 0x1030, 2), "0000") << "a line without ':'";
  // The pointer at +0x30 leads to kTarget, and 4 past it the 04 becomes 77; the 05 after it stays.
  EXPECT_EQ(bytes_hex(kTarget + 4, 2), "7705");
  EXPECT_EQ(bytes_hex(kBase + 0x1040, 2), "0100") << "a digit then a blank is that digit alone";
  // The unmapped and no-access targets cannot be read back; for those, the check is that poke
  // returns at all.
  EXPECT_EQ(bytes_hex(kReadOnly, 4), "88776655") << "a read-only page is not written";
  EXPECT_EQ(bytes_hex(kBelow, 4), "44332211");
  EXPECT_EQ(heap_, std::vector<uint8_t>(64, 0x5A)) << "the runtime's heap is not rewritten";
}

TEST_F(PeekPoke, FilesThatCannotBeOpened) {
  std::string error;
  EXPECT_FALSE(tt::detail::peek_memory(dir_ + "/none.txt", dir_ + "/out.txt", &error));
  EXPECT_EQ(error, "cannot read " + dir_ + "/none.txt");
  // The input must exist now, so that the failure comes from the output's missing folder.
  tttest::write_text(dir_ + "/in.txt", "7100000000 1\n");
  EXPECT_FALSE(tt::detail::peek_memory(dir_ + "/in.txt", dir_ + "/no/such/out.txt", &error));
  EXPECT_EQ(error, "cannot write " + dir_ + "/no/such/out.txt");
  EXPECT_FALSE(tt::detail::poke_memory(dir_ + "/none.txt", &error));
  EXPECT_EQ(error, "cannot read " + dir_ + "/none.txt");
}

// Calls the copy directly, without poke's parsing in front. Of the four bytes, two fit before the
// no-access page and the third faults; the copy must return instead of ending the process.
TEST_F(PeekPoke, AGuardedCopyStopsAtTheFault) {
  const uint64_t edge = kNoAccess - 2;
  const uint8_t bytes[4] = {1, 2, 3, 4};
  tt::detail::guarded_copy(edge, bytes, sizeof bytes);
  // Compares two bytes only, as reading a third would fault here.
  EXPECT_EQ(bytes_hex(edge, 2), "0102") << "the bytes before the fault stay written";
}

}  // namespace
