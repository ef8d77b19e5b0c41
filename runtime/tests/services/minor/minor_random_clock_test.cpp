// Random bytes straight into the guest's buffer, in pieces the host source
// takes; and the clock request table with its two key families.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "kernel/mem.h"
#include "minor_test_util.h"
#include "services/minor/csrng.h"
#include "services/services.h"

namespace {

namespace minor = zolt::services::minor;
using minortest::GuestBuffer;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// Registers the misc services and opens a csrng session before each test. The log member captures
// what the service prints, so tests can count its lines as well as inspect the buffers.
class RandomBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::services::register_misc();
    csrng = client.service("csrng");
    ASSERT_NE(csrng, 0u);
  }
  // The random source is set through a free function and outlives the fixture, so it is reset
  // here; otherwise recording_source would still be installed for the tests that run afterwards.
  void TearDown() override { minor::detail::set_random_source(nullptr); }

  // Checks two layers separately: the send itself must succeed and the reply must carry no raw
  // data, while the service's own result goes back to the caller to judge.
  uint32_t generate(const IpcRequest& rq) {
    IpcReply r;
    EXPECT_EQ(client.send(csrng, rq, &r), 0u);
    EXPECT_TRUE(minortest::raw_reply(r).empty());
    return r.result;
  }

  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t csrng = 0;
};

TEST_F(RandomBytes, OutputBufferIsFilledAndNothingAround) {
  const struct {
    const char* name;
    bool null_b_first;
    bool as_c;
    uint64_t size;
  } cases[] = {
      {"B of 64 bytes", false, false, 64},
      {"B of 1 byte", false, false, 1},
      {"C after a null B", true, true, 48},
      {"C alone", false, true, 300},
  };
  for (const auto& c : cases) {
    GuestBuffer out(c.size);
    IpcRequest rq = IpcRequest::cmif(0);
    // A null B descriptor ahead of the real C one must not be taken for the output; the service
    // has to go on to the C buffer.
    if (c.null_b_first) rq.b(0, 0);
    if (c.as_c) {
      rq.c(out.address(), static_cast<uint32_t>(c.size));
    } else {
      rq.b(out.address(), c.size);
    }
    EXPECT_EQ(generate(rq), 0u) << c.name;
    // Eight or more random bytes all equal to the fill value: never.
    const std::vector<uint8_t> bytes = out.bytes();
    // One random byte equals the fill value about once in 256 runs, so the 1-byte case is judged
    // by its result and guards alone.
    if (c.size >= 8) {
      EXPECT_LT(std::count(bytes.begin(), bytes.end(), minortest::kFill), long(c.size)) << c.name;
    }
    EXPECT_TRUE(out.guards_intact()) << c.name;
  }
  // Exactly one line is expected, so a second 64-byte case in the table above would break this
  // count.
  EXPECT_EQ(log.count("csrng: GenerateRandomBytes: 64 bytes"), 1u);
  EXPECT_EQ(generate(IpcRequest::cmif(0)), 0u) << "no buffer";
  EXPECT_EQ(log.count("csrng: GenerateRandomBytes: 0 bytes"), 1u);
}

// A texture's pages under the write watch see what a minor port writes into
// them: random bytes, and a list answered empty.
TEST_F(RandomBytes, RepliesIntoAWatchedBufferReachTheWriteWatch) {
  zolt::test::WatchedBuffer random(0x1000);
  EXPECT_EQ(generate(IpcRequest::cmif(0).b(random.address(), 64)), 0u);
  random.expect_seen("csrng GenerateRandomBytes");

  const uint32_t caps = client.service("caps:u");
  ASSERT_NE(caps, 0u);
  zolt::test::WatchedBuffer list(0x1000, 0x400000);
  IpcReply r;
  // The album list has no entries, but its buffer is still cleared to zeros, and that write must
  // be noticed just like the random bytes.
  ASSERT_EQ(client.send(caps, IpcRequest::cmif(102).b(list.address(), 0x100), &r), 0u);
  EXPECT_EQ(r.result, 0u);
  list.expect_seen("caps:u GetAlbumFileList0AafeAruidDeprecated");
}

struct Piece {
  uint64_t address, size;
  bool operator==(const Piece&) const = default;
};
// The source callback receives just an address and a size, so what it records has to live in
// globals.
std::mutex g_pieces_lock;
std::vector<Piece> g_pieces;

// Records where it was asked to write and writes only each piece's ends.
void recording_source(void* out, size_t size) {
  // The size must be at least 1, because p[size - 1] is written. Touching both ends shows that the
  // whole range of a piece is reachable without filling it.
  std::lock_guard g(g_pieces_lock);
  g_pieces.push_back({reinterpret_cast<uint64_t>(out), size});
  auto* p = static_cast<uint8_t*>(out);
  p[0] = 0x5A;
  p[size - 1] = 0x5A;
}

TEST_F(RandomBytes, LargeRequestGoesToTheHostInPiecesOfAtMost256MiB) {
  constexpr uint64_t kMiB = 1ull << 20;
  const uint64_t size = 600 * kMiB;
  // Committed but never touched beyond the pieces' ends: the service makes
  // no copy of its own, so the host sees the guest's own addresses.
  const uint64_t buffer = zolt::mem::alloc_kernel(size, 4096);
  ASSERT_NE(buffer, 0u);
  minor::detail::set_random_source(recording_source);
  EXPECT_EQ(generate(IpcRequest::cmif(0).b(buffer, size)), 0u);
  // 600 MiB splits into 256 + 256 + 88, each piece starting where the last one ended. The
  // comparison covers order, addresses and sizes, so a gap, an overlap or a fourth piece fails.
  const std::vector<Piece> want = {
      {buffer, 256 * kMiB}, {buffer + 256 * kMiB, 256 * kMiB}, {buffer + 512 * kMiB, 88 * kMiB}};
  EXPECT_EQ(g_pieces, want);
  EXPECT_EQ(log.count("csrng: GenerateRandomBytes: 629145600 bytes"), 1u);
}

TEST(HostRandom, ShortReadsAreRepeatedToTheEnd) {
  // getrandom gives at most 32 MiB - 1 bytes per call.
  std::vector<uint8_t> bytes(40u << 20, 0);
  // 40 MiB is 41,943,040 bytes, more than the 33,554,431 of one call. A fill that stopped after a
  // single read would leave over 8 MiB of zeros at the end, and the tail count would be 4096.
  minor::host_random_fill(bytes.data(), bytes.size());
  const auto tail = bytes.end() - 4096;
  EXPECT_NE(std::count(tail, bytes.end(), 0), 4096) << "the last bytes were filled";
  const auto head = bytes.begin() + 4096;
  EXPECT_NE(std::count(bytes.begin(), head, 0), 4096);
}

class ClockRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    zolt::services::register_misc();
    mm = client.service("mm:u");
    ASSERT_NE(mm, 0u);
  }
  // The raw reply of one command with two u32 arguments.
  std::vector<uint8_t> send(uint32_t cmd, uint32_t a, uint32_t b) {
    // Result 0 is expected for every command, even an open that finds the table full or a set on a
    // lost request. Such cases show only in the reply bytes and the log.
    IpcReply r;
    EXPECT_EQ(client.send(mm, IpcRequest::cmif(cmd).u32(a).u32(b), &r), 0u);
    EXPECT_EQ(r.result, 0u);
    return minortest::raw_reply(r);
  }

  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t mm = 0;
};

// The values are the command ids sent to mm:u, 0 to 7 in this order, so reordering the names
// changes which command each step sends.
enum Cmd : uint32_t { InitOld, FinOld, SetOld, GetOld, Init, Fin, Set, Get };

TEST_F(ClockRequests, RequestTableSequence) {
  const std::vector<uint8_t> none;
  auto word = [](uint32_t v) { return minortest::words({v}); };
  struct Step {
    const char* name;
    Cmd cmd;
    uint32_t a, b;
    std::vector<uint8_t> reply;
  };
  // Each step builds on the state left by those before it. Old-style commands find a request by
  // module, new-style ones by number, yet both draw from one counter and one table. With module 3
  // open twice, old commands reach the earlier request: it takes the 11 and is freed, after which
  // the later one answers 0.
  std::vector<Step> steps = {
      {"old-style open uses number 1", InitOld, 3, 0, none},
      {"new-style open gets number 2", Init, 5, 0, word(2)},
      {"old value set", SetOld, 3, 200, none},
      {"old value read", GetOld, 3, 0, word(200)},
      {"another module has none", GetOld, 4, 0, word(0)},
      {"new value set", Set, 2, 7, none},
      {"new value read", Get, 2, 0, word(7)},
      {"old-style module 2 opens (number 3)", InitOld, 2, 0, none},
      {"old module 2 starts at 0", GetOld, 2, 0, word(0)},
      {"old module 2 set", SetOld, 2, 9, none},
      {"the new request 2 is apart", Get, 2, 0, word(7)},
      {"the old module 2 is apart", GetOld, 2, 0, word(9)},
      {"no new request 3: that number went to an old one", Get, 3, 0, word(0)},
      {"new request 2 freed", Fin, 2, 0, none},
      {"freed reads 0", Get, 2, 0, word(0)},
      {"old module 2 still there", GetOld, 2, 0, word(9)},
      {"module 3 opened twice (number 4)", InitOld, 3, 0, none},
      {"the first module 3 is set", SetOld, 3, 11, none},
      {"the first module 3 is freed", FinOld, 3, 0, none},
      {"the second module 3 answers", GetOld, 3, 0, word(0)},
  };
  // Two slots are in use (old 2 and the second old 3): fourteen more fill the table.
  for (uint32_t n = 5; n <= 18; ++n) steps.push_back({"filling", Init, 100 + n, 0, word(n)});
  // A full table still hands out a number and reports success. This open uses up 19 and the
  // old-style one below uses up 20, which is why the first open after a slot is freed gets 21.
  steps.push_back({"17th open: its number, not kept", Init, 1, 0, word(19)});
  steps.push_back({"set of the lost request", Set, 19, 5, none});
  steps.push_back({"get of the lost request", Get, 19, 0, word(0)});
  steps.push_back({"old-style open of a full table", InitOld, 8, 0, none});
  steps.push_back({"a slot freed", Fin, 5, 0, none});
  steps.push_back({"the next open is kept", Init, 1, 0, word(21)});
  steps.push_back({"and found", Set, 21, 4, none});
  steps.push_back({"with its value", Get, 21, 0, word(4)});
  for (const Step& s : steps) EXPECT_EQ(send(s.cmd, s.a, s.b), s.reply) << s.name;

  EXPECT_EQ(log.count("mm: more than 16 clock requests, request 19 is not kept"), 1u);
  EXPECT_EQ(log.count("mm: more than 16 clock requests, request 20 is not kept"), 1u);
  EXPECT_EQ(log.count("mm: InitializeOld module 3"), 2u);
  EXPECT_EQ(log.count("mm: Initialize module 5 -> request 2"), 1u);
}

TEST_F(ClockRequests, OpensFromManyThreadsGetDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 200;
  std::mutex lock;
  std::set<uint32_t> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own client and session, so the service's counter and table are what
      // the threads contend for.
      IpcClient own;
      const uint32_t session = own.service("mm:u");
      for (int i = 0; i < kEach; ++i) {
        IpcReply r;
        own.send(session, IpcRequest::cmif(Init).u32(1), &r);
        // Freeing at once keeps at most four requests open, well under the 16 slots, so the table
        // never fills.
        own.send(session, IpcRequest::cmif(Fin).u32(r.u32(0)));
        // Taken only after both sends, so the lock guards the set without putting the requests
        // themselves in sequence.
        std::lock_guard g(lock);
        ids.insert(r.u32(0));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Two opens given the same number would leave fewer than 800 entries. The highest being 800 also
  // shows that counting began afresh for this test and wasted no number.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*ids.rbegin(), uint32_t{kThreads * kEach});
}

}  // namespace
