// The time ports as the game uses them, on a clock the test moves: offsets
// from the settings, permissions, the shared memory's counters, snapshots,
// the resync watcher and the call log.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"
#include "services/services.h"
#include "services/time/clock.h"
#include "services/time/shm_blocks.h"
#include "services/time/time_state.h"

namespace {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;
namespace timesvc = zolt::services::timesvc;

constexpr int64_t kHostSeconds = 1700000000;  // 2023-11-14

// The wall clock and counter stand still until the test moves them; each
// watcher pause waits for the test to let one round run.
class TestClock final : public timesvc::TimeClock {
 public:
  int64_t wall_us() override { return wall.load(); }
  uint64_t counter_ns() override { return counter.load(); }
  // Called by the watcher between its rounds. It counts the pause, which tells run_round that the
  // previous round is over, then blocks until a round is granted and uses that grant up.
  void watcher_sleep() override {
    std::unique_lock<std::mutex> lock(mu);
    ++pauses;
    cv.notify_all();
    cv.wait(lock, [&] { return rounds > 0; });
    --rounds;
  }
  // Lets one watcher round run and waits until it has finished.
  void run_round() {
    std::unique_lock<std::mutex> lock(mu);
    // The watcher may not have reached its first pause yet. Without this wait `before` could be 0,
    // and that first pause would be mistaken for the end of the granted round.
    cv.wait(lock, [&] { return pauses > 0; });
    const int before = pauses;
    ++rounds;
    cv.notify_all();
    // The next pause begins only after the round's work is done, so the test can check results
    // without racing the watcher.
    cv.wait(lock, [&] { return pauses > before; });
  }
  std::atomic<int64_t> wall{kHostSeconds * 1000000};
  std::atomic<uint64_t> counter{5000000000};

 private:
  std::mutex mu;
  std::condition_variable cv;
  int pauses = 0;
  int rounds = 0;
};

// Puts the time services on the test clock and offers short forms for the calls the tests repeat.
// As with the settings ports, profile values are set before it is built.
struct Time {
  Time() {
    static TestClock* shared = new TestClock();  // the detached watcher keeps using it
    clock = shared;
    // The clock is installed before registration, so the services start on the test's time and not
    // on the host's.
    timesvc::set_clock(clock);
    zolt::services::register_time();
  }
  IpcReply send(uint32_t session, const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(session, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  // Runs a port command that opens a sub-object and returns the handle moved to the client, on
  // which further commands are sent.
  uint32_t object(const char* port, uint32_t cmd) {
    const IpcReply r = send(client.service(port), IpcRequest::cmif(cmd));
    EXPECT_EQ(r.result, 0u);
    return r.move_handle();
  }
  // Opens a new clock object for each reading, so an agreement between calls comes from shared
  // state and not from a kept session.
  int64_t now(const char* port, uint32_t clock_cmd) {
    return static_cast<int64_t>(send(object(port, clock_cmd), IpcRequest::cmif(0)).u64(0));
  }
  int64_t steady_seconds() { return static_cast<int64_t>(send(object("time:u", 2), IpcRequest::cmif(0)).u64(0)); }
  // Reads a block's update counter straight from the shared memory. It takes the service's mutex
  // itself, so a caller must not already hold it.
  uint32_t counter(const timesvc::ShmBlock& b) {
    std::lock_guard<std::mutex> lock(timesvc::mu());
    timesvc::State& s = timesvc::state_locked();
    uint32_t c = 0;
    s.shm->object()->read(b.counter, &c, 4);
    return c;
  }
  TestClock* clock;
  IpcClient client;
};

// Command numbers that open the four clocks on a time port.
constexpr uint32_t kUser = 0, kNetwork = 1, kLocal = 4, kEphemeral = 5;

// `offset` is in minutes, as written in the profile, while the two shifts are in seconds. A null
// `scope` leaves clock_scope unset.
struct OffsetCase {
  const char* offset;
  const char* scope;
  int64_t user_shift;
  int64_t network_shift;
};

void PrintTo(const OffsetCase& c, std::ostream* os) { *os << c.offset << " " << (c.scope ? c.scope : "default"); }

class ClockOffset : public ::testing::TestWithParam<OffsetCase> {};

// The user and local clocks must move together, and so must the network and ephemeral clocks.
TEST_P(ClockOffset, MovesTheClocksItScopes) {
  const OffsetCase& c = GetParam();
  zolt::config_set("time", "clock_offset", c.offset);
  if (c.scope) zolt::config_set("time", "clock_scope", c.scope);
  Time t;
  EXPECT_EQ(t.now("time:u", kUser), kHostSeconds + c.user_shift);
  EXPECT_EQ(t.now("time:u", kLocal), kHostSeconds + c.user_shift);
  EXPECT_EQ(t.now("time:u", kNetwork), kHostSeconds + c.network_shift);
  EXPECT_EQ(t.now("time:u", kEphemeral), kHostSeconds + c.network_shift);
}

// 60 minutes are 3600 s. An offset is limited to 5270400 minutes either way, so 10000000 gives
// 5270400 * 60 = 316224000 s. The scope ignores case, and an unknown word such as "sideways" moves
// the user clocks alone, as the default does.
INSTANTIATE_TEST_SUITE_P(Time, ClockOffset,
                         ::testing::Values(OffsetCase{"60", nullptr, 3600, 0}, OffsetCase{"60", "ALL", 3600, 3600},
                                           OffsetCase{"60", "sideways", 3600, 0},
                                           OffsetCase{"10000000", nullptr, 5270400 * 60, 0},
                                           OffsetCase{"-10000000", "all", -5270400 * 60, -5270400 * 60}));

TEST(Time, ScopeOtherThanUserOrAllIsWarned) {
  zolt::test::LogCapture log;
  zolt::config_set("time", "clock_scope", "Everything");
  Time t;
  t.now("time:u", kUser);
  // The value appears in lower case in the message although the profile has "Everything".
  EXPECT_EQ(log.count("[time] clock_scope = everything is not user or all; using user"), 1u);
}

TEST(Time, WallClockBefore2000GivesTheOneHourBase) {
  Time t;
  // 946688400 s is 2000-01-01 01:00 UTC, and 5000000 s, about 58 days, are taken from it. The wall
  // clock is therefore before 2000, and the steady clock is expected to start from one hour
  // instead of a negative time.
  t.clock->wall = 946688400ll * 1000000 - 5000000000000ll;
  EXPECT_EQ(t.steady_seconds(), 3600) << "rtc base 3.6e12 ns";
  // 2.5 s later the reading is 3602, because fractions of a second are dropped.
  t.clock->counter += 2500000000;
  EXPECT_EQ(t.steady_seconds(), 3602);
}

TEST(Time, SetCurrentTimeNeedsPermissionAndMovesTheGameBlock) {
  Time t;
  const IpcReply denied = t.send(t.object("time:u", kUser), IpcRequest::cmif(1).u64(kHostSeconds + 500));
  EXPECT_EQ(denied.result, 0x274u);
  // Both counters are taken after the refused call and before the accepted one, so a single update
  // lies between them and the checks below.
  const uint32_t game = t.counter(timesvc::kGameClockBlock);
  const uint32_t network = t.counter(timesvc::kNetworkClockBlock);
  const IpcReply ok = t.send(t.object("time:a", kUser), IpcRequest::cmif(1).u64(kHostSeconds + 500));
  EXPECT_EQ(ok.result, 0u);
  EXPECT_EQ(t.now("time:u", kLocal), kHostSeconds + 500) << "user and local share one offset";
  EXPECT_EQ(t.now("time:u", kNetwork), kHostSeconds);
  // The network clock refuses to be set even through "time:a". This comes before the counter
  // checks, so an exact step of 1 also shows that the refusal wrote no block.
  EXPECT_EQ(t.send(t.object("time:a", kNetwork), IpcRequest::cmif(1).u64(1)).result, 0x274u);
  // Every block is written once per update; only the game clock's value changed.
  EXPECT_EQ(t.counter(timesvc::kGameClockBlock), game + 1);
  EXPECT_EQ(t.counter(timesvc::kNetworkClockBlock), network + 1);
  // The lock is taken after the last helper call, because `counter` locks the same mutex. It is
  // held while the block is read in place.
  std::lock_guard<std::mutex> lock(timesvc::mu());
  timesvc::State& s = timesvc::state_locked();
  const zolt::kernel::KSharedMemory::Writer w = s.shm->object()->writer();
  timesvc::SysCtx ctx;
  timesvc::read_block(w.data(), timesvc::kGameClockBlock, &ctx);
  // A clock's time is its offset plus the steady time. The stored context must therefore add up to
  // the time that was set, 1700000500.
  EXPECT_EQ(ctx.offset + ctx.point.seconds, kHostSeconds + 500);
}

// The right to set the steady offset is separate from the right to set the user clock: "time:a"
// has the latter but is refused here, while "time:r" is accepted.
TEST(Time, SteadyOffsetsNeedTheSteadyPermission) {
  Time t;
  const int64_t before = t.steady_seconds();
  EXPECT_EQ(t.send(t.client.service("time:a"), IpcRequest::cmif(50).u64(5000000000)).result, 0x274u);
  EXPECT_EQ(t.send(t.client.service("time:r"), IpcRequest::cmif(50).u64(5000000000)).result, 0u);
  // The offset is given in nanoseconds, so 5000000000 moves the clock by 5 s.
  EXPECT_EQ(t.steady_seconds(), before + 5);
  // Reading the offset back needs no such permission and works through "time:u".
  EXPECT_EQ(t.send(t.object("time:u", 2), IpcRequest::cmif(200)).u64(0), 5000000000u);
}

TEST(Time, SnapshotsCheckTheSourceId) {
  Time t;
  const uint64_t buf = t.client.scratch();
  // The fill makes it visible if a failed call writes to the buffer.
  std::memset(reinterpret_cast<void*>(buf), 0xEE, 208);
  const IpcReply bad = t.send(t.client.service("time:u"), IpcRequest::cmif(401).u64(0).b(buf, 208));
  EXPECT_EQ(bad.result, 0xCC74u) << "8 input bytes: an all-zero user context";
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(buf), 0xEE) << "nothing copied on failure";

  const IpcReply ok = t.send(t.client.service("time:u"), IpcRequest::cmif(400).u8(1).b(buf, 208));
  ASSERT_EQ(ok.result, 0u);
  const auto* snap = reinterpret_cast<const uint8_t*>(buf);
  int64_t user_time;
  // Offsets read from the 208-byte snapshot: user time at 0x40, network time at 0x48, the year of
  // the user's calendar time at 0x50 and the zone name at 0xA8.
  std::memcpy(&user_time, snap + 0x40, 8);
  EXPECT_EQ(user_time, kHostSeconds);
  int16_t year;
  std::memcpy(&year, snap + 0x50, 2);
  EXPECT_EQ(year, 2023);
  EXPECT_STREQ(reinterpret_cast<const char*>(snap + 0xA8), "UTC");
  EXPECT_EQ(snap[0xCD], 1);

  // A valid user context and a zero network context: network time 0.
  uint8_t input[72] = {};
  // The input is 8 bytes, then a 32-byte user context, then a 32-byte network context: 72 in all.
  // The snapshot begins with the user context, so its first 32 bytes are reused. They are copied
  // before the call, which overwrites the same buffer.
  std::memcpy(input + 8, snap, 32);
  const IpcReply from = t.send(t.client.service("time:u"), IpcRequest::cmif(401).bytes(input, 72).b(buf, 208));
  ASSERT_EQ(from.result, 0u);
  int64_t network_time;
  std::memcpy(&network_time, snap + 0x48, 8);
  EXPECT_EQ(network_time, 0);
}

// A texture's pages under the write watch see the snapshot, the location
// list and the rule the time services write.
TEST(Time, RepliesIntoAWatchedBufferReachTheWriteWatch) {
  Time t;
  zolt::test::WatchedBuffer snapshot(0x1000);
  ASSERT_EQ(t.send(t.client.service("time:u"), IpcRequest::cmif(400).u8(1).b(snapshot.address(), 208)).result, 0u);
  snapshot.expect_seen("MakeClockSnapshot");
  // Command 3 opens the time zone service, used for the list and for the rule.
  const uint32_t tz = t.object("time:u", 3);
  zolt::test::WatchedBuffer list(0x1000, 0x400000);
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(3).u32(0).b(list.address(), 1024)).u32(0), 1u);
  list.expect_seen("LoadLocationNameList");
  zolt::test::WatchedBuffer rule(16384, 0x600000);
  const uint8_t name[36] = {'U', 'T', 'C'};
  ASSERT_EQ(t.send(tz, IpcRequest::cmif(4).bytes(name, 36).b(rule.address(), 16384)).result, 0u);
  // The rule fills 16384 bytes, which is four pages of 0x1000, and the watch has to see pages 0 to
  // 3.
  rule.expect_seen("LoadTimeZoneRule", {0, 1, 2, 3});
}

TEST(Time, WatcherFollowsAHostSleepButNotAClockSetBack) {
  zolt::test::LogCapture log;
  Time t;
  const int64_t start = t.steady_seconds();
  // A round in which neither clock moved must change nothing. It also makes sure the watcher is
  // running before the counter is taken.
  t.clock->run_round();
  EXPECT_EQ(t.steady_seconds(), start) << "nothing moved";
  const uint32_t steady = t.counter(timesvc::kSteadyBlock);

  t.clock->wall += 30000000;  // the host slept 30 s: the counter did not run
  // The wall clock gained 30 s on the counter, so the watcher moves the steady clock forward by
  // that much and writes its block once.
  t.clock->run_round();
  EXPECT_EQ(t.steady_seconds(), start + 30);
  EXPECT_EQ(t.counter(timesvc::kSteadyBlock), steady + 1);
  EXPECT_EQ(log.count("host clock ahead by 30 s against the steady clock"), 1u);

  t.clock->wall -= 3600000000ll;
  // The wall clock is now an hour behind. A steady clock must not run backwards, so its value
  // stays, although the block is written again.
  t.clock->run_round();
  EXPECT_EQ(t.steady_seconds(), start + 30) << "kept";
  EXPECT_EQ(t.counter(timesvc::kSteadyBlock), steady + 2) << "rewritten";
  EXPECT_EQ(log.count("host clock behind by 3600 s against the steady clock (host clock set back; steady clock kept)"), 1u);
  // With no further movement the same difference must not be reported again, so the counter stays
  // where it was.
  t.clock->run_round();
  EXPECT_EQ(t.counter(timesvc::kSteadyBlock), steady + 2) << "the new reference holds";
}

TEST(Time, OnlyTheFirstFiftyCallsAreLogged) {
  zolt::test::LogCapture log;
  Time t;
  // One object is opened and reused for the 51 calls, so that the log's call count runs on to the
  // limit: call 50 is logged and call 51 is not.
  const uint32_t user = t.object("time:u", kUser);
  for (int i = 0; i < 51; ++i) t.send(user, IpcRequest::cmif(0));
  EXPECT_EQ(log.count("ask: ISystemClock cmd 0 GetCurrentTime (call 50)"), 1u);
  EXPECT_EQ(log.count("ask: ISystemClock cmd 0 GetCurrentTime (call 51)"), 0u);
}

TEST(Time, TimeZoneServiceLocationsAndRules) {
  Time t;
  const uint32_t tz = t.object("time:u", 3);
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(2)).u32(0), 1u);
  const uint64_t buf = t.client.scratch();
  const IpcReply list = t.send(tz, IpcRequest::cmif(3).u32(0).b(buf, 1024));
  EXPECT_EQ(list.u32(0), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf), "UTC");
  // The input is the index to start from. With a single location, starting at 1 gives an empty
  // list and no error.
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(3).u32(1).b(buf, 1024)).u32(0), 0u);
  uint8_t name[36] = {'U', 'T', 'C'};
  // Setting the location is refused through "time:u" and allowed through "time:a" below.
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(1).bytes(name, 36)).result, 0x274u);
  const uint32_t tza = t.object("time:a", 3);
  // Moves the steady clock by 7 s first, so that the update time checked below has to come from
  // this call and not from start-up.
  t.clock->counter += 7000000000;
  EXPECT_EQ(t.send(tza, IpcRequest::cmif(1).bytes(name, 36)).result, 0u);
  const IpcReply updated = t.send(tza, IpcRequest::cmif(6));
  EXPECT_EQ(static_cast<int64_t>(updated.u64(40)), t.steady_seconds());
  uint8_t other[36] = {'M', 'a', 'r', 's'};
  // A permitted caller still gets an error for a location that is not in the list.
  EXPECT_EQ(t.send(tza, IpcRequest::cmif(1).bytes(other, 36)).result, 0x7BA74u);

  // The rule is too big for the scratch area.
  const uint64_t addr = zolt::mem::alloc_kernel(16384, 0x1000);
  ASSERT_NE(addr, 0u);
  // One byte less than a rule needs. The error differs from the one for an unknown location name.
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(4).bytes(name, 36).b(addr, 16383)).result, 0x70C74u);
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(4).bytes(other, 36).b(addr, 16384)).result, 0x7BA74u);
  ASSERT_EQ(t.send(tz, IpcRequest::cmif(4).bytes(name, 36).b(addr, 16384)).result, 0u);
  // Hands the loaded rule back as input to convert time 0. The year is in the low 16 bits of the
  // first word.
  const IpcReply cal = t.send(tz, IpcRequest::cmif(100).u64(0).a(addr, 16384));
  ASSERT_EQ(cal.result, 0u);
  EXPECT_EQ(static_cast<int16_t>(cal.u32(0) & 0xFFFF), 1970);
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(100).u64(0).a(addr, 100)).result, 0x70E74u);
  // The first second after the last year that a signed 16-bit field can hold. Command 101 takes no
  // rule from the caller.
  EXPECT_EQ(t.send(tz, IpcRequest::cmif(101).u64(971890963200)).result, 0x70E74u) << "year 32768";
  // The year is little-endian, 0x07D0 = 2000. February had 29 days that year, so the 30th at 12:00
  // is taken as 1 March at 12:00.
  const uint8_t feb30[8] = {0xD0, 0x07, 2, 30, 12, 0, 0, 0};
  const IpcReply posix = t.send(tz, IpcRequest::cmif(202).bytes(feb30, 8).b(buf, 16));
  EXPECT_EQ(posix.u32(0), 1u);
  EXPECT_EQ(*reinterpret_cast<int64_t*>(buf), 951912000);
}

}  // namespace
