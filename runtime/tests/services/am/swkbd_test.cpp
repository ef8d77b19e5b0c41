// The software keyboard as a game drives it: create applet 0x11, push the
// common header, the keyboard configuration and the work buffer, start it,
// answer its text checks and pop its output; the player answers through
// the mailbox the overlay polls. Every case runs in a process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "am_test_util.h"
#include "core/abi.h"
#include "core/config.h"
#include "kernel/result.h"
#include "services/am/am.h"

namespace {

using namespace am_test;
namespace swkbdui = zolt::services::swkbdui;

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kKeyboard = 0x11;
// Five seconds in nanoseconds. The bound turns an event that is never signalled into a failed
// check instead of a test that hangs.
constexpr uint64_t kWaitNs = 5000000000ull;

// Copies the bytes because offsets in these layouts need not suit an aligned write. The buffer is
// not grown, so the offset plus 4 must lie within it.
void put_u32(Bytes& b, size_t offset, uint32_t v) { std::memcpy(&b[offset], &v, 4); }

// Writes each unit low byte first, so 0x20AC becomes AC 20. No terminator is added: callers rely
// on the buffer being zeroed, and must leave room for the text.
void put_u16(Bytes& b, size_t offset, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    b[offset + 2 * i] = static_cast<uint8_t>(text[i]);
    b[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

// The result has two bytes per unit and no terminator, so Hi gives 48 00 69 00. Checks that expect
// a terminator have to add it themselves.
Bytes utf16le(const std::u16string& text) {
  Bytes b(text.size() * 2);
  put_u16(b, 0, text);
  return b;
}

// A keyboard configuration in the console's format.
struct Config {
  // The size also selects the layout: 1328 gives the one with moved fields, other sizes the plain
  // one. The plain layout writes up to offset 0x3D0, so it needs at least 977 bytes.
  size_t size = 980;
  // Lengths are not checked when the bytes are built. The OK text has 32 bytes before the header
  // begins at 0x024, which is 16 units, and a longer one would be overwritten by the header.
  std::u16string ok_text, header, sub, guide;
  // A maximum of 0 does not mean an empty answer: the keyboard then uses 500.
  uint32_t max_length = 0, min_length = 0, password = 0;
  uint8_t utf8 = 0, text_check = 0;
  // The offset counts bytes from the start of the work buffer, while the length counts UTF-16
  // units. Mara is offset 0x10 and length 4, not 8.
  uint32_t initial_offset = 0, initial_length = 0;

  // The texts and the three values from 0x3AC to 0x3B7 have the same place in both layouts. Only
  // the UTF-8 flag, the initial text's offset and length, and the text check flag move.
  Bytes bytes() const {
    const bool moved = size == 1328;
    Bytes b(size, 0);
    put_u16(b, 0x004, ok_text);
    put_u16(b, 0x024, header);
    put_u16(b, 0x0A6, sub);
    put_u16(b, 0x1A8, guide);
    put_u32(b, 0x3AC, max_length);
    put_u32(b, 0x3B0, min_length);
    put_u32(b, 0x3B4, password);
    // The two places must not be mixed up: byte 0x3BD, the flag in the plain layout, lies inside
    // the initial offset at 0x3BC in the moved one.
    b[moved ? 0x3AA : 0x3BD] = utf8;
    put_u32(b, moved ? 0x3BC : 0x3C0, initial_offset);
    put_u32(b, moved ? 0x3C0 : 0x3C4, initial_length);
    b[moved ? 0x48D : 0x3D0] = text_check;
    return b;
  }
};

// The work buffer holding `initial` at 0x10.
Bytes work_with(const std::u16string& initial) {
  // The buffer has 256 bytes, the size the start log is checked for. From 0x10 on there is room
  // for 120 units.
  Bytes b(0x100, 0);
  put_u16(b, 0x10, initial);
  return b;
}

// Only the version at byte 8 is filled in, and it reappears in the start log as 0x50009. The other
// bytes stay zero.
Bytes common_header(uint32_t version = 0x50009) {
  Bytes b(0x20, 0);
  put_u32(b, 8, version);
  return b;
}

// Drives one keyboard after another through a single Am. Settings and the prompt switch are global
// to the process, so whatever a test sets holds for every keyboard it starts afterwards.
class Keyboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the Am is built. The overlay's question later carries this name as its title.
    zolt::config_set("title", "name", "Brenvia Test");
    am = std::make_unique<Am>();
  }

  // A keyboard with `storages` pushed, started.
  uint32_t start(const std::vector<Bytes>& storages) {
    // The storages are pushed before command 10 because the keyboard reads them when it starts,
    // and their order matters: common header, configuration, then work buffer. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    const uint32_t applet = am->applet(kKeyboard);
    EXPECT_NE(applet, 0u);
    am->push(applet, storages);
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(10)), 0u);
    return applet;
  }
  // A null work pointer pushes no third storage at all, which is a different case from pushing an
  // empty one.
  uint32_t start(const Config& config, const Bytes* work = nullptr) {
    std::vector<Bytes> storages = {common_header(), config.bytes()};
    if (work) storages.push_back(*work);
    return start(storages);
  }

  // Asks for the state at this moment without waiting, so it can also show that a keyboard is
  // still busy.
  bool completed(uint32_t applet) { return am->send(applet, IpcRequest::cmif(1)).data.at(0) != 0; }

  // WaitSynchronization on one of the applet's events (`cmd` hands it out).
  bool wait_event(uint32_t applet, uint32_t cmd) {
    // Returns false when five seconds pass without a signal, so the caller has to check the
    // result.
    const uint32_t event = copy_handle(am->send(applet, IpcRequest::cmif(cmd)));
    return zolt::test::wait_one(am->client.ctx(), am->client.scratch() + 0x800, event, kWaitNs) == 0;
  }

  // The output storage: result, then the text bytes up to the zeros.
  Bytes pop(uint32_t applet, uint32_t cmd = 101) {
    // Command 101 takes the final output and 104 the text check request. A failed pop records a
    // failure and returns no bytes, so callers check the size before they index into the result.
    uint32_t result = 0;
    const uint32_t storage = am->object(applet, IpcRequest::cmif(cmd), &result);
    EXPECT_EQ(result, 0u);
    return storage ? am->read(storage) : Bytes();
  }
  // Output shorter than 4 bytes reads as 0, the same as success, so the size has to be checked as
  // well.
  uint32_t result_of(const Bytes& out) {
    uint32_t v = 0;
    if (out.size() >= 4) std::memcpy(&v, out.data(), 4);
    return v;
  }
  // Checks the 2008-byte output holds `result` and `text` then only zeros.
  void expect_output(uint32_t applet, uint32_t result, const Bytes& text, const std::string& what) {
    // The output is popped only after event 105, since the answer may come from another thread. A
    // failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(wait_event(applet, 105)) << what;
    const Bytes out = pop(applet);
    ASSERT_EQ(out.size(), 2008u) << what;
    EXPECT_EQ(result_of(out), result) << what;
    EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 4 + text.size()), text) << what;
    // The 2008 bytes are a 4-byte result and 2004 bytes of text. For Hello in UTF-16 the text
    // takes 10, so the remaining 1994 must be zero.
    EXPECT_EQ(Bytes(out.begin() + 4 + text.size(), out.end()), Bytes(2004 - text.size(), 0)) << what;
    EXPECT_TRUE(completed(applet)) << what;
  }

  // Pushes a text-check reply: result, then the game's message.
  void reply(uint32_t applet, uint32_t result, const Bytes& message = {}, size_t size = 2008) {
    // The size can be cut down to test damaged replies. With 8 bytes there is the result and room
    // for two UTF-16 units, and with 2 bytes not even the result is written.
    Bytes b(size, 0);
    if (size >= 4) std::memcpy(b.data(), &result, 4);
    // The test for more than 4 bytes keeps the unsigned subtraction from wrapping: 2 - 4 would be
    // a huge number and the copy would run past the buffer.
    const size_t copied = std::min(message.size(), size > 4 ? size - 4 : 0);
    if (copied != 0) std::memcpy(b.data() + 4, message.data(), copied);
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(103).move_handle(am->storage(b))), 0u);
  }

  // The question the overlay sees, once one waits (bounded).
  uint64_t wait_question(swkbdui::Request* request = nullptr, uint64_t other_than = 0) {
    // Polls for about five seconds and returns 0 if no question came. Pass the previous id as
    // other_than after a rejection, so that the old question cannot be taken for the new one.
    for (int i = 0; i < 5000; ++i) {
      const uint64_t id = swkbdui::pending(request);
      if (id != 0 && id != other_than) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }

  // Declared before the Am and so destroyed after it: the capture is still there while the Am is
  // torn down.
  zolt::test::LogCapture log;
  std::unique_ptr<Am> am;
};

// With a text in the settings and no text check there is nothing to wait for, so the keyboard is
// already complete when command 10 returns. Hello takes 5 bytes of output in UTF-8 and 10 in
// UTF-16.
TEST_F(Keyboard, SettingTextIsAnsweredAtStartInTheGamesEncoding) {
  zolt::config_set("applet", "swkbd_text", "Hello");
  for (const uint8_t utf8 : {0, 1}) {
    Config c;
    c.utf8 = utf8;
    const uint32_t applet = start(c);
    EXPECT_TRUE(completed(applet)) << "at Start";
    expect_output(applet, 0, utf8 ? Bytes{'H', 'e', 'l', 'l', 'o'} : utf16le(u"Hello"), utf8 ? "utf8" : "utf16");
  }
  EXPECT_EQ(log.count("swkbd: answering \"Hello\""), 2u);
}

// The maximum counts UTF-16 units, not bytes or characters. Zero and values above 500 both become
// 500.
TEST_F(Keyboard, AnswersAreCutToTheMaximumLength) {
  // Four units, the last two forming one character. A limit of 3 would leave half a pair, so the
  // cut goes back to ab, while a limit of 4 keeps everything.
  const std::u16string with_pair = {'a', 'b', 0xD83D, 0xDE00};
  const struct {
    const char* name;
    uint32_t max_length;
    std::string text;
    std::u16string answer;
  } cases[] = {
      {"three", 3, "Hello", u"Hel"},
      {"zero means 500", 0, std::string(600, 'a'), std::u16string(500, 'a')},
      {"1000 means 500", 1000, std::string(600, 'a'), std::u16string(500, 'a')},
      {"500 kept", 500, std::string(600, 'a'), std::u16string(500, 'a')},
      {"a pair at the cut", 3, "ab\xF0\x9F\x98\x80", u"ab"},
      {"a pair inside", 4, "ab\xF0\x9F\x98\x80", with_pair},
  };
  for (const auto& c : cases) {
    zolt::config_set("applet", "swkbd_text", c.text.c_str());
    Config config;
    config.max_length = c.max_length;
    expect_output(start(config), 0, utf16le(c.answer), c.name);
  }
  // The limits 0, 1000 and 500 are all logged as 500, which makes three lines. Two rows use a
  // limit of 3.
  EXPECT_EQ(log.count("max length 500,"), 3u);
  EXPECT_EQ(log.count("max length 3,"), 2u);
}

// With neither a text in the settings nor the prompt, the keyboard answers with the initial text
// from the work buffer. If that cannot be read or is empty, the answer is Player.
TEST_F(Keyboard, WithoutTextOrPromptTheInitialTextOrPlayerIsAnswered) {
  const Bytes mara = work_with(u"Mara");
  Config with_initial;
  with_initial.initial_offset = 0x10;
  with_initial.initial_length = 4;
  Config negative = with_initial;
  // This is -16 when read as a signed number. It has to be refused, not used to read in front of
  // the work buffer.
  negative.initial_offset = 0xFFFFFFF0;
  Config empty = with_initial;
  empty.initial_length = 0;
  const struct {
    const char* name;
    Config config;
    const Bytes* work;
    std::u16string answer;
  } cases[] = {
      {"initial text", with_initial, &mara, u"Mara"},  {"no work storage", with_initial, nullptr, u"Player"},
      {"negative offset", negative, &mara, u"Player"}, {"length 0", empty, &mara, u"Player"},
      {"no initial text", Config{}, &mara, u"Player"},
  };
  for (const auto& c : cases) expect_output(start(c.config, c.work), 0, utf16le(c.answer), c.name);

  expect_output(start({common_header()}), 0, utf16le(u"Player"), "no configuration");
  EXPECT_EQ(log.count("swkbd: no keyboard config among the 1 storages pushed: defaults used"), 1u);
  // One byte less than the 980 of a full configuration, so the storage is not accepted as one and
  // the defaults apply.
  expect_output(start({common_header(), Bytes(979, 0)}), 0, utf16le(u"Player"), "short configuration");
  EXPECT_EQ(log.count("swkbd: no keyboard config among the 2 storages pushed: defaults used"), 1u);
}

// Both passwords have seven characters, so the second keyboard logs a length of 7 for the initial
// text and for the answer. The first keyboard has no password flag, which is why oldpass appears
// in the log once.
TEST_F(Keyboard, StartLogsTheConfigurationAndAPasswordOnlyByItsLength) {
  Config c;
  c.header = u"Name";
  c.guide = u"Enter a name";
  c.initial_offset = 0x10;
  c.initial_length = 7;
  const Bytes work = work_with(u"oldpass");
  zolt::config_set("applet", "swkbd_text", "Hello");
  start(c, &work);
  EXPECT_EQ(log.count("swkbd: version 0x50009, config 980 bytes, work 256 bytes, max length 500, utf8 0, text check "
                      "0, header \"Name\", guide \"Enter a name\", initial \"oldpass\""),
            1u);

  c.password = 1;
  zolt::config_set("applet", "swkbd_text", "hunter2");
  // The flag changes the log only: the game still receives the full text.
  expect_output(start(c, &work), 0, utf16le(u"hunter2"), "password");
  EXPECT_EQ(log.count("initial (password, 7 characters)"), 1u);
  EXPECT_EQ(log.count("swkbd: answering (password, 7 characters)"), 1u);
  EXPECT_EQ(log.count("hunter2"), 0u) << "the answer is never logged";
  EXPECT_EQ(log.count("oldpass"), 1u) << "only by the keyboard without the flag";
}

// With the check flag set, the answer goes to the game first through command 104, the game replies
// through 103, and only then is there a final output. Results 0 and 2 accept the text. Result 1
// rejects it, and as no prompt can ask again, the keyboard ends with result 1 and no text.
TEST_F(Keyboard, GamesTextCheckAcceptsOrRejects) {
  zolt::config_set("applet", "swkbd_text", "Hello");
  Config c;
  c.text_check = 1;
  const struct {
    const char* name;
    uint32_t result;
    size_t size;
    uint32_t output;
  } cases[] = {
      {"accepted", 0, 2008, 0},          {"accepted as 2", 2, 2008, 0},  {"rejected, no prompt", 1, 2008, 1},
      {"short reply accepted", 0, 8, 0}, {"too short to read", 0, 2, 1},
  };
  for (const auto& k : cases) {
    const uint32_t applet = start(c);
    EXPECT_FALSE(completed(applet)) << k.name << ": waits for the game's check";
    ASSERT_TRUE(wait_event(applet, 106)) << k.name;
    const Bytes request = pop(applet, 104);
    ASSERT_EQ(request.size(), 2012u) << k.name;
    uint64_t size = 0;
    std::memcpy(&size, request.data(), 8);
    // The size counts bytes with the terminator: 5 units of 2 bytes and 2 more make 12. It fills
    // the first 8 of the 2012 bytes, so the text starts at byte 8.
    EXPECT_EQ(size, 12u) << k.name << ": five units and the terminator";
    EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 18), utf16le(u"Hello")) << k.name;
    EXPECT_EQ(Bytes(request.begin() + 18, request.end()), Bytes(2012 - 18, 0)) << k.name;
    reply(applet, k.result, utf16le(u"No"), k.size);
    expect_output(applet, k.output, k.output == 0 ? utf16le(u"Hello") : Bytes{}, k.name);
  }
  EXPECT_EQ(log.count("swkbd: answering \"Hello\" (to the game's text check first)"), 5u);
  EXPECT_EQ(log.count("swkbd: the game rejected the text (text check result 1: \"No\")"), 1u);
  // The 2-byte reply carries no readable result and is treated as 1 with an empty message,
  // although the row gives 0.
  EXPECT_EQ(log.count("swkbd: the game rejected the text (text check result 1: \"\")"), 1u) << "2 bytes: no message";
  EXPECT_EQ(log.count("swkbd: text check storage is 8 bytes, 0x7D8 expected"), 1u);
}

TEST_F(Keyboard, MovedLayoutReadsItsOwnOffsets) {
  zolt::config_set("applet", "swkbd_text", "Hi");
  Config moved;
  moved.size = 1328;
  moved.utf8 = 1;
  moved.text_check = 1;
  moved.initial_offset = 0x10;
  moved.initial_length = 4;
  const Bytes work = work_with(u"Mara");
  const uint32_t applet = start(moved, &work);
  EXPECT_FALSE(completed(applet)) << "the text check flag at 0x48D";
  // Popped without waiting for event 106: the settings supply the answer, so the request is
  // already there when command 10 returns.
  const Bytes request = pop(applet, 104);
  uint64_t size = 0;
  std::memcpy(&size, request.data(), 8);
  EXPECT_EQ(size, 3u) << "UTF-8 and its NUL";
  EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 11), (Bytes{'H', 'i', 0}));
  EXPECT_EQ(log.count("utf8 1, text check 1, header \"\", guide \"\", initial \"Mara\""), 1u);
  reply(applet, 0);
  expect_output(applet, 0, {'H', 'i'}, "moved layout");

  // The reverse case: a 980-byte configuration with byte 0x3AA set must still be answered in
  // UTF-16, because that byte is the flag only in the moved layout.
  Config plain;
  plain.size = 980;
  Bytes bytes = plain.bytes();
  bytes[0x3AA] = 1;
  const uint32_t second = start({common_header(), bytes});
  expect_output(second, 0, utf16le(u"Hi"), "0x3AA is not the UTF-8 flag of a 980-byte configuration");
}

TEST_F(Keyboard, PlayerAnswersThroughTheMailboxAndARejectionAsksAgain) {
  // Turned on before the keyboard starts, so that it posts a question instead of answering by
  // itself.
  swkbdui::enable_prompt(true);
  Config c;
  c.ok_text = u"OK";
  c.header = u"Your name";
  c.sub = u"For the records";
  c.guide = u"Enter a name";
  c.max_length = 12;
  c.min_length = 2;
  c.text_check = 1;
  const uint32_t applet = start(c);
  swkbdui::Request q;
  const uint64_t first = wait_question(&q);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(q.title, "Brenvia Test");
  EXPECT_EQ(q.header, "Your name");
  EXPECT_EQ(q.sub, "For the records");
  EXPECT_EQ(q.guide, "Enter a name");
  EXPECT_EQ(q.ok_text, "OK");
  // The question shows an empty field here. Player is the answer when nobody is asked, not a
  // suggestion to the player.
  EXPECT_EQ(q.initial, "");
  EXPECT_EQ(q.max_length, 12u);
  EXPECT_EQ(q.min_length, 2u);
  EXPECT_FALSE(q.password);
  EXPECT_FALSE(completed(applet));

  // Neither 0 nor an id that has not been given out yet may answer or remove the waiting question.
  swkbdui::answer(0, true, "zero");
  swkbdui::answer(first + 1, true, "other");
  EXPECT_EQ(swkbdui::pending(nullptr), first) << "answers to other ids change nothing";

  swkbdui::answer(first, true, "Hi");
  ASSERT_TRUE(wait_event(applet, 106));
  const Bytes request = pop(applet, 104);
  ASSERT_EQ(request.size(), 2012u);
  // The 8 bytes skipped hold the size, and the last two zeros compared are the terminator of Hi.
  EXPECT_EQ(Bytes(request.begin() + 8, request.begin() + 14), (Bytes{'H', 0, 'i', 0, 0, 0}));
  EXPECT_EQ(swkbdui::pending(nullptr), 0u) << "no question while the game checks";

  // The rejection posts a new question under a higher id. The game's message takes the place of
  // the guide text and the rejected answer becomes the initial text, so the player can correct it.
  reply(applet, 1, utf16le(u"Too short"));
  const uint64_t second = wait_question(&q);
  EXPECT_GT(second, first);
  EXPECT_EQ(q.guide, "Too short") << "the game's message";
  EXPECT_EQ(q.initial, "Hi") << "the rejected answer";
  EXPECT_EQ(log.count("swkbd: the game rejected the text (text check result 1: \"Too short\")"), 1u);

  // This has 19 units against a maximum of 12. The cut is made before the game checks the text, so
  // the game judges the same 12 units it will receive at the end.
  swkbdui::answer(second, true, "Hello there, friend");
  ASSERT_TRUE(wait_event(applet, 106));
  const Bytes again = pop(applet, 104);
  EXPECT_EQ(Bytes(again.begin() + 8, again.begin() + 8 + 24), utf16le(u"Hello there,")) << "cut to 12 units";
  reply(applet, 0);
  expect_output(applet, 0, utf16le(u"Hello there,"), "checked answer");
}

// Cancelling is a normal completion with result 1 and no text. The output still has its full 2008
// bytes.
TEST_F(Keyboard, PlayerCancelsInTheOverlay) {
  swkbdui::enable_prompt(true);
  const uint32_t applet = start(Config{});
  const uint64_t id = wait_question();
  ASSERT_NE(id, 0u);
  swkbdui::answer(id, false, "");
  expect_output(applet, 1, {}, "cancelled");
  EXPECT_EQ(log.count("swkbd: cancelled"), 1u);
}

TEST_F(Keyboard, UtfEightMessageKeepsPrintableBytesAndLineFeeds) {
  swkbdui::enable_prompt(true);
  Config c;
  c.utf8 = 1;
  c.text_check = 1;
  const uint32_t applet = start(c);
  const uint64_t first = wait_question();
  ASSERT_NE(first, 0u);
  swkbdui::answer(first, true, "Bad");
  ASSERT_TRUE(wait_event(applet, 106));
  pop(applet, 104);
  // Result 7 rejects just as 1 does. From the message, 0x01 and the tab are dropped, the line feed
  // stays, and the zero ends the text before the x.
  reply(applet, 7, {'N', 'o', 0x01, '\n', 0x09, 'w', 'a', 'y', 0, 'x'});
  swkbdui::Request q;
  ASSERT_NE(wait_question(&q, first), 0u);
  EXPECT_EQ(q.guide, "No\nway");
  EXPECT_EQ(q.initial, "Bad");
}

// Commands 25 and 20 must both free the single question slot before they return. Otherwise the
// next keyboard could not ask, or a late answer to the old question could reach it.
TEST_F(Keyboard, EndingAnAppletWithdrawsItsQuestion) {
  swkbdui::enable_prompt(true);
  for (const uint32_t end_cmd : {25u, 20u}) {
    const std::string what = end_cmd == 25 ? "Terminate" : "RequestExit";
    Config c;
    c.header = u"first";
    const uint32_t ended = start(c);
    const uint64_t asked = wait_question();
    ASSERT_NE(asked, 0u) << what;
    EXPECT_EQ(am->result(ended, IpcRequest::cmif(end_cmd)), 0u) << what;
    EXPECT_EQ(swkbdui::pending(nullptr), 0u) << what << ": the slot is free at once";
    EXPECT_TRUE(completed(ended)) << what;

    c.header = u"second";
    const uint32_t next = start(c);
    swkbdui::Request q;
    const uint64_t next_id = wait_question(&q);
    ASSERT_NE(next_id, 0u) << what;
    EXPECT_NE(next_id, asked) << what;
    EXPECT_EQ(q.header, "second") << what;
    // The old id no longer matches the waiting question, so this text must not reach the second
    // keyboard, which goes on to receive Bea.
    swkbdui::answer(asked, true, "late");
    EXPECT_EQ(swkbdui::pending(nullptr), next_id) << what << ": the late answer is ignored";
    swkbdui::answer(next_id, true, "Bea");
    expect_output(next, 0, utf16le(u"Bea"), what);
    // 0x480 is the answer when no output is waiting: an applet that was ended completes without
    // one.
    EXPECT_EQ(am->result(ended, IpcRequest::cmif(101)), 0x480u) << what << ": nothing added to the ended applet";
  }
}

TEST_F(Keyboard, AKeyboardEndedWhileWaitingForTheSlotNeverAsks) {
  swkbdui::enable_prompt(true);
  Config c;
  c.header = u"first";
  const uint32_t first = start(c);
  const uint64_t first_id = wait_question();
  ASSERT_NE(first_id, 0u);
  c.header = u"queued";
  // The first question still holds the slot, so this keyboard can only wait for its turn, and it
  // is ended while it does.
  const uint32_t queued = start(c);
  EXPECT_EQ(am->result(queued, IpcRequest::cmif(25)), 0u);
  // This frees the slot. If the ended keyboard were still in line, it would post its question now.
  swkbdui::answer(first_id, true, "One");
  expect_output(first, 0, utf16le(u"One"), "first");

  c.header = u"third";
  const uint32_t third = start(c);
  swkbdui::Request q;
  const uint64_t third_id = wait_question(&q);
  EXPECT_EQ(q.header, "third") << "the ended keyboard's question was never posted";
  // Each posted question takes the next id, so first_id + 1 proves that none was posted in
  // between.
  EXPECT_EQ(third_id, first_id + 1);
  swkbdui::answer(third_id, true, "Three");
  expect_output(third, 0, utf16le(u"Three"), "third");
  EXPECT_EQ(am->result(queued, IpcRequest::cmif(101)), 0x480u);
}

}  // namespace
