// Completion reaching the game through its own nn::os events: sync-point
// events armed with acquired buffers' handles, the submission-ready event
// and TryWaitNativeSync.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "guest/kit.h"
#include "media/video_codec/codec.h"
#include "media/video_codec/sync.h"
#include "vcodec_kit.h"

namespace {

using vtest::a;
using vtest::call;
namespace vc = zolt::media::vcodec;

// Installs the replacement and empties the fake's log before each test, so the counts in a test
// start from zero. A failed install ends the test before its body runs.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vtest::install());
    os = &vtest::FakeOs::get();
  }
  vtest::FakeOs* os = nullptr;
};

// The tag is the 8 bytes after the 96 that hold the inner event.
uint64_t tag_at(const vtest::Record& event) {
  uint64_t t;
  std::memcpy(&t, event.bytes + 96, 8);
  return t;
}

TEST_F(Sync, SyncPointEventsLiveOnTheGamesEvents) {
  vtest::Record event, holder;
  // The garbage stops short of the tag at byte 96, so byte 40 can only read 0 if the create call
  // cleared the event.
  std::memset(event.bytes, 0x5A, 96);
  call(vtest::kSpCreate, {a(event.bytes)});
  EXPECT_EQ(event.bytes[40], 0) << "zeroed before the game's InitializeEvent";
  EXPECT_EQ(os->count("Initialize", a(event.bytes)), 1u);
  EXPECT_EQ(tag_at(event), vc::kSyncPointTag);
  call(vtest::kSpHolder, {a(holder.bytes), a(event.bytes)});
  EXPECT_EQ(os->count("Holder", a(event.bytes)), 1u) << "the holder wraps the inner event";
  EXPECT_EQ(call(vtest::kSpTryWait, {a(event.bytes)}), 0u);
  uint64_t empty[2] = {0, 0};
  call(vtest::kSpRequest, {a(event.bytes), a(empty)});
  EXPECT_EQ(call(vtest::kSpTryWait, {a(event.bytes)}), 1u) << "an empty handle signals at once";
  call(vtest::kSpDestroy, {a(event.bytes)});
  // Without its tag the event is no longer taken for a sync point, so the second destroy must not
  // reach FinalizeEvent.
  call(vtest::kSpDestroy, {a(event.bytes)});
  EXPECT_EQ(os->count("Finalize", a(event.bytes)), 1u) << "the tag is gone after the first";
  EXPECT_EQ(tag_at(event), 0u);
}

TEST_F(Sync, RequestsFollowTheDecodersProgress) {
  const vtest::Clip clip = vtest::encode(9, 64, 48, 3);
  vtest::Session s(9, 0, 0, 3);
  vtest::Record e1, e2;
  call(vtest::kSpCreate, {a(e1.bytes)});
  call(vtest::kSpCreate, {a(e2.bytes)});

  // Already reached: signalled by the request itself, nothing armed.
  s.submit(&clip.packets[0], 0);
  uint64_t done[2];
  // The picture is in before the buffer is acquired, so its handle is already reached, and it
  // stays so after the release.
  s.release(s.acquire(done));
  call(vtest::kSpRequest, {a(e1.bytes), a(done)});
  EXPECT_EQ(os->count("Signal", a(e1.bytes)), 1u);
  EXPECT_EQ(vc::detail::armed_count_for_test(), 0u);

  // Cancelled before the picture: stays clear when it arrives.
  uint64_t h1[2];
  // This buffer is acquired before packet 1 is submitted, so its handle is still pending and the
  // request has to be armed.
  const uint32_t i1 = s.acquire(h1);
  call(vtest::kSpRequest, {a(e1.bytes), a(h1)});
  EXPECT_EQ(vc::detail::armed_count_for_test(), 1u);
  call(vtest::kSpCancel, {a(e1.bytes)});
  s.submit(&clip.packets[1], 1);
  // The one signal counted is from the first request. That request also left the event signalled,
  // so the next check shows that it was cleared since.
  EXPECT_EQ(os->count("Signal", a(e1.bytes)), 1u) << "no second signal";
  EXPECT_FALSE(os->signalled(a(e1.bytes)));
  s.release(i1);

  // A second request on one event keeps only the second serial.
  uint64_t h2[2], h3[2];
  // Only packet 2 is left, and it fills the buffer of h2. Nothing ever fills the buffer of h3.
  const uint32_t i2 = s.acquire(h2), i3 = s.acquire(h3);
  call(vtest::kSpRequest, {a(e2.bytes), a(h3)});
  call(vtest::kSpRequest, {a(e2.bytes), a(h2)});
  // Had both serials been kept, this would be 2, and 1 would remain after the packet.
  EXPECT_EQ(vc::detail::armed_count_for_test(), 1u);
  s.submit(&clip.packets[2], 2);
  EXPECT_EQ(os->count("Signal", a(e2.bytes)), 1u) << "the buffer of h2 is filled";
  EXPECT_EQ(vc::detail::armed_count_for_test(), 0u) << "h3's serial was replaced, not kept";
  EXPECT_EQ(call(vtest::kGsTryWait, {a(h3)}), 0u);
  s.release(i2);

  // Finalize signals whatever is still armed.
  call(vtest::kSpRequest, {a(e2.bytes), a(h3)});
  // h3 never got a picture, yet finalize must release its waiter: the event gets its second signal
  // and the handle then counts as reached.
  s.finalize();
  EXPECT_EQ(os->count("Signal", a(e2.bytes)), 2u);
  EXPECT_EQ(os->count("DestroySystem", s.event), 1u);
  EXPECT_EQ(call(vtest::kGsTryWait, {a(h3)}), 1u);
  (void)i3;
}

TEST_F(Sync, SubmissionReadyWaitsWhileThreePicturesQueue) {
  const vtest::Clip clip = vtest::encode(9, 64, 48, 4);
  vtest::Session s(9, 0, 0, 2);
  ASSERT_NE(s.event, 0u);
  EXPECT_EQ(os->count("CreateSystem", s.event), 1u);
  EXPECT_EQ(os->count("SignalSystem", s.event), 1u) << "started before the event was asked for";
  uint64_t out = 0;
  call(vtest::kSubmissionEvent9, {a(&out), a(s.decoder.bytes)});
  EXPECT_EQ(out, s.event);
  EXPECT_EQ(os->count("CreateSystem", s.event), 1u) << "made once";

  // Nothing acquires a buffer, so every picture stays queued.
  size_t signals = os->count("SignalSystem", s.event);
  // The event is signalled while fewer than three pictures are queued, so the first two
  // submissions signal and the next two do not.
  const size_t want_after_submit[4] = {1, 1, 0, 0};  // 1, 2, 3 and 4 queued
  for (int f = 0; f < 4; ++f) {
    s.submit(&clip.packets[size_t(f)], f);
    const size_t now = os->count("SignalSystem", s.event);
    EXPECT_EQ(now - signals, want_after_submit[f]) << f + 1 << " pictures queued";
    signals = now;
  }
  uint64_t h[2];
  // Each acquisition takes one picture off the queue: from 4 to 3 nothing is sent, from 3 to 2 the
  // game may submit again.
  s.acquire(h);
  EXPECT_EQ(os->count("SignalSystem", s.event), signals) << "three left after the first acquisition";
  s.acquire(h);
  EXPECT_EQ(os->count("SignalSystem", s.event), signals + 1) << "two left after the second";

  vtest::Record other;
  // Starts at 9, so reading 0 shows that the call wrote the answer.
  uint64_t none = 9;
  call(vtest::kSubmissionEvent9, {a(&none), a(other.bytes)});
  EXPECT_EQ(none, 0u) << "an unknown decoder has no event";
}

TEST_F(Sync, StartBeforeTheEventSignalsOnCreation) {
  vtest::Record decoder;
  call(vtest::kInitVp8Rm, {a(decoder.bytes), 0, 640, 480});
  call(vtest::kStart8, {a(decoder.bytes)});
  uint64_t event = 0;
  call(vtest::kSubmissionEvent8, {a(&event), a(decoder.bytes)});
  // Start had no event to signal yet, so the signal is sent when the event is made.
  EXPECT_EQ(os->count("SignalSystem", event), 1u);
  vtest::Record stopped;
  call(vtest::kInitVp8Rm2, {a(stopped.bytes), 0, 0, 640, 480});
  uint64_t quiet = 0;
  call(vtest::kSubmissionEvent8, {a(&quiet), a(stopped.bytes)});
  EXPECT_EQ(os->count("SignalSystem", quiet), 0u) << "not started: nothing owed";
  // These decoders have no Session to finalize them, and their records leave the stack with the
  // test.
  call(vtest::kFinalize8, {a(decoder.bytes)});
  call(vtest::kFinalize8, {a(stopped.bytes)});
}

// A start that lands while the game makes the event is owed a signal
// after the event exists: one sent before was lost in the making.
vtest::Record* g_starting = nullptr;
TEST_F(Sync, StartWhileTheEventIsMadeSignalsAfterCreation) {
  vtest::Record decoder;
  call(vtest::kInitVp8Rm, {a(decoder.bytes), 0, 640, 480});
  g_starting = &decoder;
  // The hook is a plain function pointer and cannot capture, which is why the decoder is passed
  // through g_starting. Taking the pointer out first makes the hook start the decoder only once.
  os->on_create_system = [](uint64_t) {
    vtest::Record* d = g_starting;
    g_starting = nullptr;
    if (d) call(vtest::kStart8, {a(d->bytes)});
  };
  uint64_t event = 0;
  call(vtest::kSubmissionEvent8, {a(&event), a(decoder.bytes)});
  ASSERT_NE(event, 0u);
  const std::vector<vtest::OsCall> calls = os->calls();
  bool created = false, signalled_after = false;
  // The fake logs "CreateSystem" after its hook returns, so a signal sent by Start itself would
  // come earlier in the log. Only one that follows the creation counts.
  for (const vtest::OsCall& c : calls) {
    if (c.object != event) continue;
    if (c.fn == "CreateSystem") created = true;
    if (c.fn == "SignalSystem" && created) signalled_after = true;
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(signalled_after) << "the running decoder's signal comes after CreateSystemEvent";
  call(vtest::kFinalize8, {a(decoder.bytes)});
}

TEST_F(Sync, EveryRequestIsSignalledOnceWhilePicturesArriveOnAnotherThread) {
  constexpr int kFrames = 24;
  const vtest::Clip clip = vtest::encode(9, 64, 48, kFrames);
  vtest::Session s(9, 0, 0, kFrames);
  uint64_t handles[kFrames][2];
  // All buffers are acquired before the first packet, so handles[i] waits for picture i.
  for (auto& h : handles) s.acquire(h);
  std::vector<vtest::Record> events(kFrames);
  for (auto& e : events) call(vtest::kSpCreate, {a(e.bytes)});
  std::atomic<int> placed{0};
  std::thread producer([&] {
    for (int f = 0; f < kFrames; ++f) {
      s.submit(&clip.packets[size_t(f)], f);
      placed.store(f + 1);
    }
  });
  // Each request aims just ahead of what the producer has placed.
  for (int i = 0; i < kFrames; ++i) {
    // Request i goes out once i - 1 pictures are in: request 5 may leave while picture 4 is being
    // submitted. It can thus find its picture pending, arriving or done, and must be signalled
    // once in each case. The spin limit keeps a stalled producer from hanging the loop.
    for (int spin = 0; placed.load() + 1 < i && spin < 1000000; ++spin) std::this_thread::yield();
    call(vtest::kSpRequest, {a(events[size_t(i)].bytes), a(handles[i])});
  }
  producer.join();
  // After the join every picture is in, so no signal can still be on its way and the count can be
  // exact.
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(os->count("Signal", a(events[size_t(i)].bytes)), 1u) << "event " << i;
  EXPECT_EQ(vc::detail::armed_count_for_test(), 0u);
}

TEST_F(Sync, HandlesFromElsewhereNeverBlock) {
  // No decoder issued these words. They count as reached, as does a null handle pointer, because a
  // game waiting on them would never be woken.
  const uint64_t foreign[2] = {0x1234, 99};
  EXPECT_EQ(call(vtest::kGsTryWait, {a(foreign)}), 1u);
  EXPECT_EQ(call(vtest::kGsTryWait, {0}), 1u);
  vtest::Record e;
  call(vtest::kSpCreate, {a(e.bytes)});
  call(vtest::kSpRequest, {a(e.bytes), a(foreign)});
  EXPECT_EQ(os->count("Signal", a(e.bytes)), 1u);
  call(vtest::kSpRequest, {a(e.bytes), 0});
  EXPECT_EQ(os->count("Signal", a(e.bytes)), 2u);
}

}  // namespace

namespace {

// A woken game thread calls straight back into the decoder: a signal sent
// while any decoder, armed-table or registry lock is held would deadlock.
vtest::Session* g_reentered = nullptr;
void call_back_in(uint64_t) {
  // The empty handle requested below signals at once, which runs this hook again on the same
  // thread. Without the flag it would recurse without end.
  static thread_local bool inside = false;  // the request below signals too
  if (inside) return;
  inside = true;
  uint64_t handle[2] = {0, 0};
  g_reentered->props(0);
  vtest::Record e;
  call(vtest::kSpRequest, {a(e.bytes), a(handle)});
  call(vtest::kGsTryWait, {a(handle)});
  inside = false;
}

TEST(SyncLocks, SignalsAreSentOutsideEveryLock) {
  // Runs in a child process with a time limit, so a deadlock is reported as a timeout instead of
  // hanging the whole test program.
  const zolt::test::ChildResult r = zolt::test::run_child(
      [] {
        ASSERT_TRUE(vtest::install());
        vtest::FakeOs& os = vtest::FakeOs::get();
        const vtest::Clip clip = vtest::encode(9, 64, 48, 2);
        vtest::Session s(9, 0, 0, 2);
        g_reentered = &s;
        // Set after the session exists and g_reentered points to it: the hook uses that pointer,
        // and the session's constructor already causes a signal.
        os.on_signal = call_back_in;
        vtest::Record e;
        call(vtest::kSpCreate, {a(e.bytes)});
        uint64_t h[2];
        s.acquire(h);
        call(vtest::kSpRequest, {a(e.bytes), a(h)});
        s.submit(&clip.packets[0], 0);  // the sync point and the submission-ready event
        s.acquire(h);
        call(vtest::kSpRequest, {a(e.bytes), a(h)});
        // Flushes with a request made on a buffer that has no picture. The request after it is
        // followed by finalize, so both ways of ending a wait run with the hook in place.
        call(vtest::kFlush9, {a(s.decoder.bytes)});
        call(vtest::kSpRequest, {a(e.bytes), a(h)});
        s.finalize();
        // Exit code 2 tells the parent that too few signals were sent, since without signals the
        // hook would have tested nothing.
        if (os.count("Signal", a(e.bytes)) < 2) _exit(2);
      },
      20000);
  EXPECT_FALSE(r.timed_out) << "a signal ran under a lock";
  EXPECT_TRUE(r.exited && r.code == 0) << r.code << " " << r.signal << " " << r.err;
}

}  // namespace
