// Library applets and storages as a game drives them: create, push the
// argument storages, start, wait for the state event and pop the output;
// storages read and written in bounds, and transfer-memory storages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "am_test_util.h"
#include "core/config.h"
#include "guest/watched_buffer.h"
#include "kernel/shmem.h"

namespace {

using namespace am_test;

// Takes library applets through their life over IPC: create one, push the argument storages, start
// it, then look at its state event, output, result and log line. An applet ends inside the Start
// call, so the tests read the outcome at once and never wait. Storages are made by the same
// creator session as the applets and are read or written through accessor sessions. The remaining
// tests cover copying on push, size and offset limits, the write watch and storages filled from
// transfer memory.
constexpr uint64_t kUid0 = 0x1122334455667788ull, kUid1 = 0x99aabbccddeeff00ull;

// The value takes the first four bytes and zeros fill the rest, so `size` must be at least 4.
// u32_bytes(0, 0xA0) is 160 zero bytes.
std::vector<uint8_t> u32_bytes(uint32_t v, size_t size = 4) {
  std::vector<uint8_t> b(size, 0);
  std::memcpy(b.data(), &v, 4);
  return b;
}

class Applets : public ::testing::Test {
 protected:
  // The uid is configured before Am registers the services; the user selector test expects exactly
  // this user. The creator is Am's cached session, so direct requests to it and am->applet() go to
  // the same object.
  void SetUp() override {
    zolt::config_set("account", "uid", "1122334455667788-99aabbccddeeff00");
    am = std::make_unique<Am>();
    creator = am->applet_creator();
    ASSERT_NE(creator, 0u);
  }

  // Returns 0 when the applet is refused, with the code in `*result`.
  uint32_t create(uint32_t id, uint32_t mode = 0, uint32_t* result = nullptr) { return am->applet(id, mode, result); }
  // Pushes the common header storage, then `argument` when given.
  void push_arguments(uint32_t applet, const std::vector<std::vector<uint8_t>>& storages) {
    am->push(applet, storages);
  }
  // The flag is 0 until the applet is started or asked to exit, and 1 from then on.
  uint8_t completed(uint32_t applet) { return am->send(applet, IpcRequest::cmif(1)).data.at(0); }

  zolt::test::LogCapture log;
  std::unique_ptr<Am> am;
  uint32_t creator = 0;
};

// Every applet ends at Start without output; what differs is the result that command 30 gives
// afterwards. The kinds named in the table answer 0x2C80, an unknown one answers 0.
TEST_F(Applets, EachKindEndsAsTheGameExpects) {
  const struct {
    const char* name;
    uint32_t id;
    uint32_t get_result;
    // Part of a log line that must occur once in the whole test's log. Several kinds share the
    // ending about being cancelled, so each row includes words that belong to its kind alone.
    const char* line;
  } cases[] = {
      {"data management", 13, 0x2C80,
       "library applet 0xd started (data management (save data does not fit): nothing "
       "freed): it ends as cancelled by the player"},
      {"network connection", 15, 0x2C80, "(network connection: offline, not resolved): it ends as cancelled"},
      {"shop", 20, 0x2C80, "library applet 0x14 started (shop: no eShop here): it ends as cancelled by the player"},
      {"friend invitation", 26, 0x2C80, "(friends (friend invitation): offline, no invitation sent)"},
      {"matchmaking", 36, 0x2C80, "(GameShare matchmaking: no guests here)"},
      {"unknown kind", 0x1234, 0,
       "library applet 0x1234 started (not one Brenvia was seen to launch): it ends at "
       "once with no output"},
  };
  for (const auto& c : cases) {
    const uint32_t applet = create(c.id);
    ASSERT_NE(applet, 0u) << c.name;
    // Fetched before Start, so one handle is seen both unsignalled and signalled.
    const uint32_t event = copy_handle(am->send(applet, IpcRequest::cmif(0)));
    EXPECT_FALSE(signalled(event)) << c.name;
    EXPECT_EQ(completed(applet), 0u) << c.name;
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(10)), 0u) << c.name;
    EXPECT_TRUE(signalled(event)) << c.name;
    EXPECT_EQ(completed(applet), 1u) << c.name;
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(101)), 0x480u) << c.name << ": no output";
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(30)), c.get_result) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
    // The info repeats the creation arguments: the id at byte 0 and the mode, here the default 0,
    // at byte 4.
    const IpcReply info = am->send(applet, IpcRequest::cmif(120));
    EXPECT_EQ(info.u32(0), c.id) << c.name;
    EXPECT_EQ(info.u32(4), 0u) << c.name;
  }
}

TEST_F(Applets, InlineKeyboardIsRefusedAndMakesNoApplet) {
  uint32_t result = 0;
  EXPECT_EQ(create(0x11, 1, &result), 0u);
  EXPECT_EQ(result, 0x59080u);
  EXPECT_EQ(log.count("CreateLibraryApplet(applet 0x11, mode 1): the inline software keyboard is not supported"), 1u);
  EXPECT_EQ(am->object(creator, IpcRequest::cmif(3).u32(0x10011).u32(2), &result), 0u);
  EXPECT_EQ(result, 0x59080u);
  // The same id is accepted in mode 0, so it is the mode that is refused and not the applet.
  EXPECT_NE(create(0x11, 0), 0u) << "the full-screen keyboard";
  EXPECT_EQ(log.count("CreateLibraryApplet(applet 0x11, mode 0)"), 1u);
}

// The output is 24 bytes: a 64-bit result word, then the two uid words. The first word of the
// pushed argument selects the answer: 0 gives the configured user, 1 gives a cancelled selection.
TEST_F(Applets, UserSelectorAnswersTheOneUserOnce) {
  const uint32_t applet = create(16);
  push_arguments(applet, {std::vector<uint8_t>(32, 0), u32_bytes(0, 0xA0)});
  const uint32_t pop_event = copy_handle(am->send(applet, IpcRequest::cmif(105)));
  EXPECT_FALSE(signalled(pop_event));
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(10)), 0u);
  // A repeated Start must not queue a second answer; the second pop and the log count below would
  // both show one.
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(10)), 0u) << "a second Start does nothing";
  EXPECT_TRUE(signalled(pop_event));

  uint32_t result = 0;
  const uint32_t out = am->object(applet, IpcRequest::cmif(101), &result);
  ASSERT_EQ(result, 0u);
  const std::vector<uint8_t> bytes = am->read(out);
  ASSERT_EQ(bytes.size(), 24u);
  uint64_t words[3];
  std::memcpy(words, bytes.data(), 24);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], kUid0);
  EXPECT_EQ(words[2], kUid1);
  // The event follows the queue: Start signalled it by adding the output, and taking the only
  // storage clears it.
  EXPECT_FALSE(signalled(pop_event)) << "cleared once the queue is empty";
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(101)), 0x480u);
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(30)), 0u);
  EXPECT_EQ(log.count("player select applet 0x10 (user selector): answering the one user"), 1u);

  const uint32_t other_mode = create(16);
  push_arguments(other_mode, {std::vector<uint8_t>(32, 0), u32_bytes(1)});
  am->send(other_mode, IpcRequest::cmif(10));
  // A cancelled selection still hands out a storage; the cancellation is its first word, 0x27C,
  // with both uid words zero.
  const std::vector<uint8_t> cancelled = am->read(am->object(other_mode, IpcRequest::cmif(101)));
  ASSERT_EQ(cancelled.size(), 24u);
  std::memcpy(words, cancelled.data(), 24);
  EXPECT_EQ(words[0], 0x27Cu);
  EXPECT_EQ(words[1] | words[2], 0u);
}

// The first byte of the argument gives its type, and the type decides where the error is found: a
// 32-bit code at 16 for type 0, at 8 for type 4, and for type 2 a number at 8 with texts after it.
// Whatever the type, the applet completes and has no output.
TEST_F(Applets, ErrorDialogLogsTheErrorItIsGiven) {
  // The language is at 12, the dialog text at 20 and the full-screen text at 2068. Each text has
  // 2048 bytes, since 20 + 2048 = 2068 and 2068 + 2048 = 4116.
  std::vector<uint8_t> application(4116, 0);
  application[0] = 2;
  const uint32_t number = 1234;
  std::memcpy(&application[8], &number, 4);
  std::memcpy(&application[12], "en-US", 5);
  // These are 12 characters without a NUL; the zeroed buffer ends the string. The carriage return
  // is logged as a space.
  std::memcpy(&application[20], "Line one\rtwo", 12);
  std::memcpy(&application[2068], "Full", 4);
  std::vector<uint8_t> system(20, 0);
  // The low 9 bits are 220, printed as 2000 + 220 = 2220, and the bits above them are 339.
  const uint32_t code = 0x2A6DC;  // 2220-0339
  std::memcpy(&system[16], &code, 4);
  std::vector<uint8_t> record(12, 0);
  record[0] = 4;
  std::memcpy(&record[8], &code, 4);
  // It ends at byte 16, just where the code would begin, so the code is logged as 0, which prints
  // as 2000-0000.
  std::vector<uint8_t> short_system(16, 0);
  const std::vector<uint8_t> header(32, 0);

  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> storages;
    std::string line;
  } cases[] = {
      {"one storage", {header}, "error applet: no error argument among the 1 storages pushed"},
      {"type 0",
       {header, system},
       "error applet: the game shows error 2220-0339 (result 0x2a6dc, argument type 0, 20 bytes)"},
      {"type 0 too short",
       {header, short_system},
       "error applet: the game shows error 2000-0000 (result 0x0, argument type 0, 16 bytes)"},
      {"type 4",
       {header, record},
       "error applet: the game shows error 2220-0339 (result 0x2a6dc, argument type 4, 12 bytes)"},
      {"type 2",
       {header, application},
       "error applet: the game shows application error 1234 (language \"en-US\"): dialog \"Line one two\", full screen "
       "\"Full\""},
      {"type 7", {header, {7, 1, 2}}, "error applet: argument type 7 (3 bytes), not decoded"},
  };
  for (const auto& c : cases) {
    const uint32_t applet = create(14);
    push_arguments(applet, c.storages);
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(10)), 0u) << c.name;
    EXPECT_EQ(completed(applet), 1u) << c.name;
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(101)), 0x480u) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
  }
}

TEST_F(Applets, PushedStoragesAreCopiesAndOnlyStoragesArePushed) {
  const uint32_t applet = create(14);
  const uint32_t header = am->storage(std::vector<uint8_t>(8, 0));
  const uint32_t argument = am->storage(std::vector<uint8_t>{7, 0, 0, 0});
  // Opened before the push, because moving the storage gives its handle away; the accessor is then
  // the remaining way to change the bytes.
  const uint32_t accessor = am->object(argument, IpcRequest::cmif(0));
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(100).move_handle(header)), 0u);
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(100).move_handle(argument)), 0u);
  const uint8_t nine = 9;
  // Changes the type byte from 7 to 9 after the push. A shared storage would make the log name
  // type 9.
  EXPECT_EQ(am->result(accessor, IpcRequest::cmif(10).u64(0).a(guest_bytes(&nine, 1), 1)), 0u);
  am->send(applet, IpcRequest::cmif(10));
  EXPECT_EQ(log.count("error applet: argument type 7 (4 bytes), not decoded"), 1u) << "the applet kept its copy";

  for (const uint32_t cmd : {100u, 102u, 103u}) {
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(cmd).move_handle(am->iface(kSelfController))), 0x3FE80u) << cmd;
    // A missing object is refused here just like a wrong one, unlike command 122 of the
    // application functions, which accepts a request without an object.
    EXPECT_EQ(am->result(applet, IpcRequest::cmif(cmd)), 0x3FE80u) << cmd << " without an object";
  }
  // The push is accepted, yet it gives command 104 nothing to pop and leaves the event from
  // command 106 unsignalled.
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(102).move_handle(am->storage({1}))), 0u);
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(104)), 0x480u);
  EXPECT_FALSE(signalled(copy_handle(am->send(applet, IpcRequest::cmif(106)))));
}

// The applet is never started: command 25 alone completes it and signals its event. Command 20 on
// the ended applet succeeds and changes nothing.
TEST_F(Applets, RequestExitCompletesAnAppletOnce) {
  const uint32_t applet = create(0x1234);
  const uint32_t event = copy_handle(am->send(applet, IpcRequest::cmif(0)));
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(25)), 0u);
  EXPECT_TRUE(signalled(event));
  EXPECT_EQ(completed(applet), 1u);
  EXPECT_EQ(am->result(applet, IpcRequest::cmif(20)), 0u) << "already ended";
  EXPECT_EQ(completed(applet), 1u);
  EXPECT_EQ(am->send(applet, IpcRequest::cmif(110)).data.at(0), 0u) << "NeedsToExitProcess";
}

// A texture's pages under the write watch see a storage read into them.
TEST_F(Applets, StorageReadIntoAWatchedBufferReachesTheWriteWatch) {
  const std::vector<uint8_t> bytes(20, 0x5A);
  const uint32_t storage = am->storage(bytes);
  const uint32_t accessor = am->object(storage, IpcRequest::cmif(0));
  zolt::test::WatchedBuffer out(0x1000);
  ASSERT_EQ(am->result(accessor, IpcRequest::cmif(11).u64(0).b(out.address(), bytes.size())), 0u);
  EXPECT_EQ(std::vector<uint8_t>(out.data(), out.data() + bytes.size()), bytes);
  // Correct contents do not show that the watch noticed the write, so that is checked separately.
  out.expect_seen("IStorageAccessor Read");
}

TEST_F(Applets, StorageSizesAndAccessorBounds) {
  uint32_t result = 0;
  // The limit of 0x10000000 bytes is inclusive: one byte more is refused, the exact size is
  // accepted.
  EXPECT_EQ(am->object(creator, IpcRequest::cmif(10).u64(0x10000001), &result), 0u);
  EXPECT_EQ(result, 0x4B080u);
  const uint32_t largest = am->object(creator, IpcRequest::cmif(10).u64(0x10000000), &result);
  EXPECT_EQ(result, 0u);
  const uint32_t largest_accessor = am->object(largest, IpcRequest::cmif(0));
  EXPECT_EQ(am->send(largest_accessor, IpcRequest::cmif(0)).u64(0), 0x10000000u);
  am->client.close(largest_accessor);
  am->client.close(largest);

  std::vector<uint8_t> twenty(20);
  for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<uint8_t>(i + 1);
  const uint32_t storage = am->storage(twenty);
  const uint32_t accessor = am->object(storage, IpcRequest::cmif(0));
  const uint64_t buf = zolt::mem::alloc_kernel(0x1000, 0x1000);
  const auto* out = reinterpret_cast<const uint8_t*>(buf);
  // An access must satisfy offset + size <= 20: 4 + 16 fits, 8 + 16 = 24 does not. An offset past
  // the end is refused even for zero bytes, while offset 20 with zero bytes is allowed. For offset
  // -1 and size 1 the 64-bit sum wraps to 0, so checking the sum alone would let it through.
  const struct {
    const char* name;
    IpcRequest rq;
    uint32_t result;
  } cases[] = {
      {"read 16 at 8 of 20", IpcRequest::cmif(11).u64(8).b(buf, 16), 0x3EE80},
      {"read past the end", IpcRequest::cmif(11).u64(21).b(buf, 0), 0x3EE80},
      {"negative offset", IpcRequest::cmif(11).u64(static_cast<uint64_t>(-1)).b(buf, 1), 0x3EE80},
      {"write 16 at 8", IpcRequest::cmif(10).u64(8).a(buf, 16), 0x3EE80},
      {"write nothing at the end", IpcRequest::cmif(10).u64(20).a(buf, 0), 0},
      {"read 16 at 4", IpcRequest::cmif(11).u64(4).b(buf, 16), 0},
  };
  for (const auto& c : cases) {
    // Refilled before each case, so a refused write that went through would leave 0xEE in the
    // storage. The successful read must stay the last row, because the checks after the loop look
    // at what it left in the buffer.
    std::memset(reinterpret_cast<void*>(buf), 0xEE, 0x20);
    EXPECT_EQ(am->result(accessor, c.rq), c.result) << c.name;
  }
  // The byte at offset n holds n + 1, so a read from offset 4 gives i + 5 at index i. Index 16
  // must still hold the fill.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i + 5) << "bytes 4 to 19";
  EXPECT_EQ(out[16], 0xEE);
  EXPECT_EQ(am->read(storage), twenty) << "never grown, refused writes left no trace";
}

TEST_F(Applets, TransferMemoryStoragesCopyOnlyAMappedLentRange) {
  std::vector<uint8_t> pattern(64);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x40 + i);
  const uint64_t lent = guest_bytes(pattern.data(), pattern.size());
  Ctx& ctx = am->client.ctx();
  // Calls the kernel function directly on the client's context. It takes its arguments in x1 to x3
  // and returns the result in x0 and the handle in x1, over the address.
  auto transfer_memory = [&ctx](uint64_t address, uint64_t size) {
    ctx.x[1] = address;
    ctx.x[2] = size;
    ctx.x[3] = 0;
    zolt::svc_create_transfer_memory(&ctx);  // the memory calls are not in this test's table
    EXPECT_EQ(ctx.x[0], 0u);
    return static_cast<uint32_t>(ctx.x[1]);
  };
  const uint32_t mapped = transfer_memory(lent, 0x1000);
  const uint32_t unmapped = transfer_memory(zolt::mem::kAliasBase + 0x10000000, 0x1000);
  // Lends 16 bytes while the cases ask for 64.
  const uint32_t small = transfer_memory(lent, 16);

  const std::vector<uint8_t> zeros(64, 0);
  // A source that cannot be used is not an error to the caller: creation succeeds with a storage
  // of the full 64 bytes, all zero. Only the contents tell the cases apart.
  const struct {
    const char* name;
    IpcRequest rq;
    bool copied;
  } cases[] = {
      {"transfer memory", IpcRequest::cmif(11).u64(0).u64(64).copy_handle(mapped), true},
      {"handle storage", IpcRequest::cmif(12).u64(64).copy_handle(mapped), true},
      {"unmapped range", IpcRequest::cmif(11).u64(0).u64(64).copy_handle(unmapped), false},
      {"lent range too small", IpcRequest::cmif(11).u64(0).u64(64).copy_handle(small), false},
      {"no handle", IpcRequest::cmif(12).u64(64), false},
      {"not transfer memory", IpcRequest::cmif(12).u64(64).copy_handle(am->proxy), false},
  };
  for (const auto& c : cases) {
    uint32_t result = 0;
    const uint32_t storage = am->object(creator, c.rq, &result);
    EXPECT_EQ(result, 0u) << c.name;
    EXPECT_EQ(am->read(storage), c.copied ? pattern : zeros) << c.name;
  }
  uint32_t result = 0;
  // The size limit of plain storages holds here too, and exceeding it does give an error.
  am->object(creator, IpcRequest::cmif(11).u64(0).u64(0x10000001).copy_handle(mapped), &result);
  EXPECT_EQ(result, 0x4B080u);
}

}  // namespace
