// Holding datagrams of unknown members, and the process's current link.
#include <gtest/gtest.h>

#include <thread>

#include "net/hold_link.h"
#include "net/link.h"
#include "test_links.h"

namespace {

using namespace zolt::vnet;
using nettest::FakeClock;
using nettest::from;
using nettest::Inbox;
using nettest::RecordLink;

// Tests the link that holds datagrams from unknown sources, then the process-wide current link and
// its receiver. Datagrams enter through a recording inner link, pass or wait in HoldLink and end
// in an Inbox. A source's datagrams are let through by admit or by its deadline, which a fake
// clock moves so that the limits are exact. The current link is shared by the whole process, so
// its fixture clears it after each test.
constexpr uint32_t kA = 0xA9FE0102u;  // 169.254.1.2
constexpr uint32_t kB = 0xA9FE0103u;
constexpr uint32_t kC = 0xA9FE0104u;

// The first payload byte serves as a datagram's tag, so a list of tags shows both what arrived and
// in which order.
std::vector<uint8_t> tags(const std::vector<Datagram>& ds) {
  std::vector<uint8_t> t;
  for (const Datagram& d : ds) t.push_back(d.payload.at(0));
  return t;
}

// Members are destroyed in reverse order, so hold goes first, before the inbox and clock it was
// given.
struct HoldFixture : ::testing::Test {
  std::shared_ptr<RecordLink> inner = std::make_shared<RecordLink>(0xA9FE0101u);
  FakeClock clock;
  Inbox inbox;
  std::unique_ptr<HoldLink> hold;
  // Called by the tests themselves since the queue size varies; the hold time is 300 ms on the
  // fake clock.
  void make(size_t max_held = 32) {
    hold = std::make_unique<HoldLink>(inner, 300, max_held, clock.source());
    hold->set_receiver(inbox.receiver());
  }
};

TEST_F(HoldFixture, FullQueueDropsTheOldestAndItsDeadlineWhenItWasTheLast) {
  make();
  inner->deliver(from(kA, 0));
  for (uint8_t i = 1; i <= 31; ++i) inner->deliver(from(kB, i));
  EXPECT_EQ(hold->held_count(), 32u);
  // Deadlines are kept per source, not per datagram: 32 datagrams from two sources make two.
  EXPECT_EQ(hold->deadline_count(), 2u);
  inner->deliver(from(kB, 32));  // the 33rd: A's only datagram goes, with its deadline
  EXPECT_EQ(hold->held_count(), 32u);
  EXPECT_EQ(hold->deadline_count(), 1u);
  hold->admit({kA, kB});
  ASSERT_TRUE(inbox.wait_for_count(32));
  const auto got = inbox.got();
  EXPECT_EQ(got.front().payload[0], 1);
  EXPECT_EQ(got.back().payload[0], 32);
  EXPECT_EQ(inbox.count(), 32u);
}

TEST_F(HoldFixture, DroppingOneOfSeveralKeepsTheSourcesDeadline) {
  make(3);
  inner->deliver(from(kA, 0));
  inner->deliver(from(kA, 1));
  inner->deliver(from(kB, 2));
  inner->deliver(from(kB, 3));
  // The fourth datagram pushes out A's first. A still has tag 1 waiting, so its deadline must
  // stay, or that one would have no release time.
  EXPECT_EQ(hold->held_count(), 3u);
  EXPECT_EQ(hold->deadline_count(), 2u);
  HoldLink zero(std::make_shared<RecordLink>(), 300, 0);  // 0 holds one
  EXPECT_EQ(zero.held_count(), 0u);
}

TEST_F(HoldFixture, UnknownSourceGoesInOrderAfterHoldMsAndStaysAdmitted) {
  make();
  for (uint8_t i = 0; i < 3; ++i) inner->deliver(from(kA, i));
  clock.advance(299);
  // Moving the fake clock wakes nobody; wake makes the link look at the time again.
  hold->wake();
  // Leaves real time for a wrong release to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(inbox.count(), 0u) << "one millisecond early";
  clock.advance(1);
  hold->wake();
  ASSERT_TRUE(inbox.wait_for_count(3));
  EXPECT_EQ(tags(inbox.got()), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_TRUE(hold->admitted(kA));
  EXPECT_EQ(hold->deadline_count(), 0u);
  inner->deliver(from(kA, 3));
  EXPECT_EQ(inbox.count(), 4u) << "passes at once now";
}

TEST_F(HoldFixture, TheRealClockReleasesOnItsOwn) {
  hold = std::make_unique<HoldLink>(inner, 20, 32);
  hold->set_receiver(inbox.receiver());
  inner->deliver(from(kA, 7));
  ASSERT_TRUE(inbox.wait_for_count(1));
}

TEST_F(HoldFixture, AdmitReleasesHeldInArrivalOrderAndSkipsZeroAndAdmitted) {
  make();
  inner->deliver(from(kA, 0));
  inner->deliver(from(kB, 1));
  inner->deliver(from(kA, 2));
  hold->admit({0, kA});
  // Checked without waiting: admit has passed the datagrams on by the time it returns.
  EXPECT_EQ(tags(inbox.got()), (std::vector<uint8_t>{0, 2}));
  EXPECT_FALSE(hold->admitted(0));
  EXPECT_EQ(hold->held_count(), 1u);
  EXPECT_EQ(hold->deadline_count(), 1u);
  hold->admit({kA});  // already admitted: nothing to release
  EXPECT_EQ(inbox.count(), 2u);
  hold->admit({kB});
  // Arrival order holds among those released together. B's tag 1 arrived before A's tag 2 but
  // comes last, because B was admitted later.
  EXPECT_EQ(tags(inbox.got()), (std::vector<uint8_t>{0, 2, 1}));
  EXPECT_EQ(hold->deadline_count(), 0u);
}

TEST_F(HoldFixture, MembersForgetsOthersAndAnEmptyListHoldsEveryoneAgain) {
  make();
  hold->admit({kA, kB, kC});
  hold->members({kB});
  EXPECT_FALSE(hold->admitted(kA));
  EXPECT_TRUE(hold->admitted(kB));
  // B had been admitted, yet its next datagram is held again.
  hold->members({});
  inner->deliver(from(kB, 0));
  EXPECT_EQ(inbox.count(), 0u);
  EXPECT_EQ(hold->held_count(), 1u);
}

TEST_F(HoldFixture, DetachDropsEverythingAndAdmitsNothingAfterwards) {
  make();
  inner->deliver(from(kA, 0));
  hold->detach();
  // A second detach must do no harm.
  hold->detach();
  EXPECT_EQ(hold->held_count(), 0u);
  EXPECT_EQ(hold->deadline_count(), 0u);
  hold->admit({kA});
  EXPECT_FALSE(hold->admitted(kA));
  inner->deliver(from(kA, 1));  // inner has no receiver any more
  EXPECT_EQ(inbox.count(), 0u);
  EXPECT_EQ(hold->local_ip(), 0xA9FE0101u);
  // Sending still goes through to the inner link; detaching ends the receiving side.
  EXPECT_TRUE(hold->send(from(kA, 2)));
  EXPECT_EQ(inner->sent().size(), 1u);
}

struct CurrentLinkTest : ::testing::Test {
  // The inbound receiver refers to an Inbox local to the test, so it must not stay installed for
  // the next one.
  void TearDown() override {
    set_current_link({});
    set_inbound({});
  }
};

TEST_F(CurrentLinkTest, InboundStoredBeforeAnyLinkIsInstalledLater) {
  Inbox inbox;
  set_inbound(inbox.receiver());
  EXPECT_EQ(current_link(), nullptr);
  auto link = std::make_shared<RecordLink>(1);
  set_current_link(link);
  EXPECT_EQ(current_link(), link);
  link->deliver(from(kA, 0));
  EXPECT_EQ(inbox.count(), 1u);
}

TEST_F(CurrentLinkTest, SameLinkTwiceKeepsItsReceiverAnotherTakesTheInbound) {
  Inbox inbox;
  auto first = std::make_shared<RecordLink>(1);
  auto second = std::make_shared<RecordLink>(2);
  set_current_link(first);
  set_inbound(inbox.receiver());
  // Setting the same link again must not take away its receiver, which a plain clear-the-old-link
  // step after installing would do.
  set_current_link(first);
  first->deliver(from(kA, 0));
  EXPECT_EQ(inbox.count(), 1u);
  set_current_link(second);
  first->deliver(from(kA, 1));
  EXPECT_EQ(inbox.count(), 1u) << "the old link lost its receiver";
  second->deliver(from(kA, 2));
  EXPECT_EQ(inbox.count(), 2u);
  set_current_link({});
  EXPECT_EQ(current_link(), nullptr);
  second->deliver(from(kA, 3));
  EXPECT_EQ(inbox.count(), 2u);
}

TEST(VirtualAddresses, DottedText) {
  // The highest byte comes first: 0xA9 is 169, 0xFE is 254.
  EXPECT_EQ(ip_str(0xA9FE0102u), "169.254.1.2");
  EXPECT_EQ(ip_str(0), "0.0.0.0");
  EXPECT_EQ(ip_str(0xFFFFFFFFu), "255.255.255.255");
}

}  // namespace
