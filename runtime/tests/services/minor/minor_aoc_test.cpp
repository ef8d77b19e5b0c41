// Add-on content from an add-on folder holding indices 1, 2 and 5: counts
// and pages by title, the base ids, events that never fire, and purchases
// and content tokens refused.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/result.h"
#include "kernel/sync.h"
#include "minor_test_util.h"
#include "services/profile.h"
#include "services/services.h"

namespace {

namespace fs = std::filesystem;
namespace kernel = zolt::kernel;
using minortest::GuestBuffer;
using minortest::raw_reply;
using minortest::u64s;
using minortest::session_interface;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;


// Builds a folder of add-ons on disk, points the settings at it and questions the service as a
// guest would. The fixture's SetUp fixes the title id first, since the folder names are derived
// from it, and then registers the services and opens the session. Its send() is the path for
// commands on that session: it returns the result and raw data, and leaves the whole reply in last
// for tests that need its handles. Sub-sessions taken from those handles are addressed through the
// client directly.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AddOnContent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before profile() is read, because program is the base of the folder names and of
    // the expected ids.
    zolt::config_set("title", "program_id", "0x0100ABCD00000000");
    program = zolt::services::profile().program_id;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("minor-aoc-" + std::to_string(getpid()));
    // Both tests of this fixture use the same path when they run in one process, so what an
    // earlier one left is cleared.
    fs::remove_all(dir);
    // Created out of order on purpose for the checks: the expected lists are ascending, so the
    // order must come from the service and not from creation.
    for (const uint64_t index : {5u, 1u, 2u}) {
      char name[17];
      // Sixteen hex digits and the terminator fill the 17 bytes. With program 0x0100ABCD00000000,
      // index 5 gives 0100ABCD00001005.
      std::snprintf(name, sizeof name, "%016" PRIx64, program + 0x1000 + index);
      fs::create_directories(dir / name / "romfs");
    }
    zolt::config_set("fs", "aoc_dir", dir.c_str());
    // Checks the folder scan by itself first, so a wrong path or name fails here and not as an odd
    // count later.
    ASSERT_EQ(zolt::services::add_on_contents().size(), 3u);
    zolt::services::register_misc();
    aoc = client.service("aoc:u");
    ASSERT_EQ(session_interface(aoc), "IAddOnContentManager");
  }

  struct Answer {
    uint32_t result;
    std::vector<uint8_t> reply;
  };
  Answer send(uint32_t cmd, const std::vector<uint8_t>& raw, const GuestBuffer* out = nullptr) {
    IpcRequest rq = IpcRequest::cmif(cmd);
    if (!raw.empty()) rq.bytes(raw.data(), raw.size());
    if (out) rq.b(out->address(), out->size());
    IpcReply r;
    // Checks that the message was delivered; the command's own result is returned in Answer for
    // the caller to judge, since some results here are meant to be errors.
    EXPECT_EQ(client.send(aoc, rq, &r), 0u);
    last = r;
    return {r.result, raw_reply(r)};
  }

  zolt::test::LogCapture log;
  IpcClient client;
  IpcReply last;
  uint64_t program = 0;
  uint32_t aoc = 0;
};

TEST_F(AddOnContent, CountsAndPagesByTitle) {
  // No folder was made for this title, so its counts and lists must be empty while the results
  // stay successful.
  const uint64_t other = program + 0x20000;
  EXPECT_EQ(send(2, {}).reply, minortest::words({3}));
  EXPECT_EQ(send(0, u64s({program})).reply, minortest::words({3}));
  EXPECT_EQ(send(0, u64s({other})).reply, minortest::words({0}));
  EXPECT_EQ(log.count("aoc: CountAddOnContent: 3"), 1u);

  // Command 3 takes offset and count; command 1 takes the same pair after an 8-byte title id. The
  // offset is a position in the sorted list and not an add-on index: offset 1 skips the add-on 1
  // and yields 2 and 5.
  const struct {
    const char* name;
    uint32_t cmd;
    std::vector<uint8_t> raw;
    uint64_t out_bytes;
    std::vector<uint32_t> written;
  } cases[] = {
      {"from 1 into 40 bytes", 3, minortest::words({1, 10}), 40, {2, 5}},
      {"from 0 into 8 bytes", 3, minortest::words({0, 10}), 8, {1, 2}},
      {"from 0, count 1", 3, minortest::words({0, 1}), 40, {1}},
      {"from 3: past the end", 3, minortest::words({3, 10}), 40, {}},
      {"an offset without a count", 3, minortest::words({0}), 40, {}},
      {"into 6 bytes: one slot", 3, minortest::words({0, 10}), 6, {1}},
      {"by this title's id", 1, cat(u64s({program}), minortest::words({0, 10})), 40, {1, 2, 5}},
      {"by another title's id", 1, cat(u64s({other}), minortest::words({0, 10})), 40, {}},
  };
  for (const auto& c : cases) {
    GuestBuffer out(c.out_bytes);
    const Answer a = send(c.cmd, c.raw, &out);
    EXPECT_EQ(a.result, 0u) << c.name;
    EXPECT_EQ(a.reply, minortest::words({static_cast<uint32_t>(c.written.size())})) << c.name;
    // Each index takes 4 bytes, so 8 bytes hold two and 6 bytes hold one with two zero bytes left
    // over. Comparing the whole buffer also catches stray writes behind the list.
    std::vector<uint8_t> want(c.out_bytes, 0);
    for (size_t i = 0; i < c.written.size(); ++i) std::memcpy(&want[i * 4], &c.written[i], 4);
    EXPECT_EQ(out.bytes(), want) << c.name << ": the indices, the rest zeroed";
    EXPECT_TRUE(out.guards_intact()) << c.name;
  }
  EXPECT_EQ(log.count("aoc: ListAddOnContent(offset 1, count 10): 2 of 3 add-ons"), 1u);
  EXPECT_EQ(log.count("aoc: ListAddOnContentByApplicationId(offset 0, count 10): 0 of 0 add-ons"), 1u);

  // A game paging with growing offsets sees every add-on once.
  std::vector<uint32_t> seen;
  // Offsets 0, 1 and 2 give the add-ons 1, 2 and 5; offsets 3 and 4 lie past the end, answer a
  // count of 0 and add nothing.
  for (uint32_t offset = 0; offset < 5; ++offset) {
    GuestBuffer out(4);
    if (send(3, minortest::words({offset, 1}), &out).reply == minortest::words({1}))
      seen.push_back(*reinterpret_cast<const uint32_t*>(out.data()));
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 5}));
}

TEST_F(AddOnContent, BaseIdsEventsAndRefusals) {
  // An add-on's id is this base plus its index, the same sum that SetUp used for the folder names.
  EXPECT_EQ(send(5, {}).reply, u64s({program + 0x1000}));
  EXPECT_EQ(send(5, u64s({0x1234, 0x5678})).reply, u64s({program + 0x1000})) << "whatever the input";
  char line[64];
  std::snprintf(line, sizeof line, "aoc: GetAddOnContentBaseId: 0x%016" PRIX64, program + 0x1000);
  EXPECT_EQ(log.count(line), 2u);
  EXPECT_EQ(send(4, u64s({program})).reply, u64s({program + 0x1000}));
  // The base is computed from the id that was sent, with no need for that title to have add-ons:
  // 0x0100000000770000 plus 0x1000.
  EXPECT_EQ(send(4, u64s({0x0100000000770000})).reply, u64s({0x0100000000771000})) << "another title's";
  EXPECT_EQ(send(9, {}).reply, u64s({0}));
  EXPECT_EQ(send(13, {}).reply, minortest::words({0}));
  for (const uint32_t accepted : {6u, 7u, 11u, 12u, 50u, 200u}) {
    const Answer a = send(accepted, {});
    EXPECT_EQ(a.result, 0u) << accepted;
    EXPECT_TRUE(a.reply.empty()) << accepted;
  }

  // The list-changed event, by either command, never fires.
  std::vector<uint32_t> events;
  // Command 8 is sent twice so that the first and third handles come from the same command and can
  // be compared.
  for (const uint32_t cmd : {8u, 10u, 8u}) {
    send(cmd, {});
    ASSERT_EQ(last.message.copy_handles.size(), 1u) << cmd;
    events.push_back(last.message.copy_handles[0]);
  }
  EXPECT_NE(events[0], events[2]) << "a new handle each time";
  for (uint32_t h : events) EXPECT_EQ(kernel::wait_synchronization(&h, 1, 20000000, nullptr), kernel::kResultTimedOut);

  for (const uint32_t cmd : {100u, 101u}) {
    send(cmd, {});
    // Taken from last at once, because the next send() replaces that reply.
    const uint32_t purchases = last.move_handle();
    ASSERT_EQ(session_interface(purchases), "IPurchaseEventManager") << cmd;
    IpcReply r;
    ASSERT_EQ(client.send(purchases, IpcRequest::cmif(2), &r), 0u);
    ASSERT_EQ(r.message.copy_handles.size(), 1u);
    uint32_t purchased = r.message.copy_handles[0];
    // A timeout of 0 asks whether the event is signalled now, without waiting.
    EXPECT_EQ(kernel::wait_synchronization(&purchased, 1, 0, nullptr), kernel::kResultTimedOut);
    for (const uint32_t pop : {3u, 4u}) {
      ASSERT_EQ(client.send(purchases, IpcRequest::cmif(pop), &r), 0u);
      // 0x320A4 is module 164, description 400 (400 * 512 + 164).
      EXPECT_EQ(r.result, 0x320A4u);
      EXPECT_TRUE(raw_reply(r).empty());
    }
  }
  // Two lines, because command 3 was sent once to each of the sessions from commands 100 and 101.
  EXPECT_EQ(log.count("aoc: PopPurchasedProductInfo (cmd 3) answered with 0x320A4"), 2u);

  send(110, {});
  const uint32_t contents = last.move_handle();
  ASSERT_EQ(session_interface(contents), "IContentsServiceManager");
  IpcReply r;
  ASSERT_EQ(client.send(contents, IpcRequest::cmif(0), &r), 0u);
  // 0x2586E is module 110, description 300 (300 * 512 + 110). The refusal comes from the
  // sub-session; command 110 itself still hands one out.
  EXPECT_EQ(r.result, 0x2586Eu);
  EXPECT_TRUE(raw_reply(r).empty());
}

}  // namespace
