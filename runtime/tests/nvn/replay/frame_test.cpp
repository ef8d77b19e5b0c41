// The submission frame: barrier modes by present, the one-frame trace
// switches, a submission without lists, queries left open and log_once.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/ftrace.h"
#include "nvn/pipeline/gpl.h"
#include "guest/kit.h"
#include "nvn/replay/replay.h"
#include "nvn/shader_cache/control.h"
#include "nvn/replay/replay_kit.h"

namespace pipeline = zolt::nvn::pipeline;
namespace replay = zolt::nvn::replay;

namespace replaytest {
namespace {

// Drives the begin, list and end steps of a submission by hand and checks what they leave in the
// shared render context. The present number comes from this counter through a function the fixture
// installs, so a test moves on to another present by assigning it before the begin that should see
// it. Settings are process-wide and are read by the code under test, which is why tests write them
// before submitting and the fixture clears them afterwards.
uint64_t g_presents = 0;
uint64_t presents() { return g_presents; }

class ReplayFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_replay();
    replay::detail::set_present_source(presents);
    g_presents = 0;
  }
  // Settings and the present source outlive a test object, so both are taken back here; otherwise
  // the next test would start with this one's barrier or trace mode.
  void TearDown() override {
    zolt::config_clear();
    replay::detail::set_present_source(nullptr);
    reset_replay();
  }
  // One submission with no lists at present `p`.
  void submit(uint64_t p) {
    // The counter moves before begin, because begin derives the barrier mode and the trace switch
    // from the present it sees there.
    g_presents = p;
    replay::replay_begin_submit(host.frame);
    replay::replay_lists(host.frame, {});
    replay::replay_end_submit(host.frame);
  }
  HostFrame host;
};

struct BarrierCase {
  const char* name;
  const char* gpuperf_ab;
  const char* pass_barriers;
  bool narrow[4];  // at presents 0 to 3
};

// With an A/B length of 2, presents 0 and 1 use full barriers and 2 and 3 narrow ones. An explicit
// "full" wins over the phase, so the same length then gives four full presents.
TEST_F(ReplayFrame, BarrierModeFollowsTheSettingAndTheAbPhase) {
  const BarrierCase cases[] = {
      {"default: tracked", "", "", {true, true, true, true}},
      {"ab 2: two presents full, two tracked", "2", "", {false, false, true, true}},
      {"full whatever ab says", "2", "full", {false, false, false, false}},
      {"full", "0", "full", {false, false, false, false}},
  };
  for (const BarrierCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_replay();
    // Both settings are written for each row, the empty ones too, so that no row inherits a value
    // from the one before.
    zolt::config_set("nvn", "gpuperf_ab", c.gpuperf_ab);
    zolt::config_set("nvn", "pass_barriers", c.pass_barriers);
    for (uint64_t p = 0; p < 4; ++p) {
      submit(p);
      EXPECT_EQ(replay::render_context().replay.narrow_barriers, c.narrow[p]) << "present " << p;
    }
  }
}

TEST_F(ReplayFrame, TraceFrameListsPresentsToTrace) {
  struct Case {
    const char* value;
    // Expected presents in rising order, as the loop collects them. An empty setting traces
    // nothing, yet "3,x," also traces present 0: what follows the 3 holds no number and reads as
    // zero.
    std::vector<uint64_t> traced;
  } const cases[] = {{"5,9", {5, 9}}, {"", {}}, {"3,x,", {0, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    reset_replay();
    zolt::config_set("nvn", "trace_frame", c.value);
    std::vector<uint64_t> traced;
    for (uint64_t p = 0; p < 12; ++p) {
      g_presents = p;
      replay::replay_begin_submit(host.frame);
      // The flag belongs to the open submission, so it is sampled between begin and end.
      if (replay::render_context().replay.tracing) traced.push_back(p);
      replay::replay_end_submit(host.frame);
    }
    EXPECT_EQ(traced, c.traced);
  }
}

TEST_F(ReplayFrame, ATraceRequestTracesEverySubmissionOfTheNextPresent) {
  zolt::test::LogCapture log;
  // A submission at present 7 comes before the request, so 7 is already the current present when
  // the request arrives.
  submit(7);
  replay::replay_request_trace();
  std::vector<std::pair<uint64_t, bool>> seen;
  // A second submission at 7 stays untraced, both at 8 are traced, and 9 is past the request. That
  // gives two "frame 8" headers in the log, one for each submission.
  for (const uint64_t p : {7, 8, 8, 9}) {
    g_presents = p;
    replay::replay_begin_submit(host.frame);
    seen.emplace_back(p, replay::render_context().replay.tracing);
    replay::replay_end_submit(host.frame);
  }
  const std::vector<std::pair<uint64_t, bool>> want{{7, false}, {8, true}, {8, true}, {9, false}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(log.count("---- frame 8 ----"), 2u);
}

TEST_F(ReplayFrame, ASubmissionWithoutListsWritesTheSupportBlockAndRecordsNothing) {
  replay::RenderContext& rc = replay::render_context();
  CmdShim shim(false);
  // Filling the upload memory with a pattern makes sure the defaults compared below were written
  // by this submission and were not there before.
  std::memset(host.upload(), 0xab, 4096);
  submit(0);
  ASSERT_NE(rc.replay.support_block.buffer, VK_NULL_HANDLE);
  // The block is bound as a buffer range, so its offset has to keep the 256-byte alignment.
  EXPECT_EQ(rc.replay.support_block.offset % 256, 0u);
  const auto defaults = zolt::nvn::shader_cache::support_buffer_defaults();
  EXPECT_EQ(std::memcmp(host.upload() + rc.replay.support_block.offset, defaults.data(), defaults.size()), 0);
  EXPECT_EQ(shim.names(), "");
  EXPECT_EQ(rc.replay.rp_window_start, 0u);
  EXPECT_EQ(rc.replay.cur_frame, nullptr);
}

TEST_F(ReplayFrame, QueriesAndLabelsLeftOpenAreClosedAtTheEnd) {
  replay::RenderContext& rc = replay::render_context();
  CmdShim shim(false);
  replay::replay_begin_submit(host.frame);
  // Small made-up handles are enough, since the shim notes the calls and the test looks only at
  // their names and arguments.
  rc.replay.occlusion_pool = reinterpret_cast<VkQueryPool>(uintptr_t{0x30});
  rc.replay.occlusion_active = 3;
  rc.replay.counter_queries[0].pool = reinterpret_cast<VkQueryPool>(uintptr_t{0x31});
  rc.replay.counter_queries[0].active = 4;
  rc.replay.counter_queries[1].pool = reinterpret_cast<VkQueryPool>(uintptr_t{0x32});
  rc.replay.counter_queries[1].active = 5;
  rc.replay.label_depth = 2;
  EXPECT_TRUE(replay::replay_queries_open());
  replay::replay_end_submit(host.frame);
  EXPECT_FALSE(replay::replay_queries_open());
  EXPECT_EQ(shim.names(), "EndQuery EndQuery EndQueryIndexedEXT EndDebugUtilsLabelEXT EndDebugUtilsLabelEXT");
  EXPECT_EQ(shim.calls[0].args, std::vector<double>{3});
  // Calls 0 and 1 end the occlusion query and counter 0 with plain EndQuery. Counter 1 needs the
  // indexed form, whose arguments here are query 5 and index 0; two label ends follow for a depth
  // of 2.
  EXPECT_EQ(shim.calls[2].args, (std::vector<double>{5, 0}));
  // The pools are handles of this test, not the device's.
  rc.replay.occlusion_pool = VK_NULL_HANDLE;
  rc.replay.counter_queries[0].pool = rc.replay.counter_queries[1].pool = VK_NULL_HANDLE;
}

TEST_F(ReplayFrame, PassEndsWithoutAPassKeepTheEpochOnlyInExactMode) {
  replay::RenderContext& rc = replay::render_context();
  for (const bool exact : {false, true}) {
    SCOPED_TRACE(exact ? "exact" : "every end");
    reset_replay();
    zolt::config_set("nvn", "epoch_exact", exact ? "1" : "0");
    // No begin runs here, so the current frame is set by hand. No pass is open either, which is
    // the case under test: two pass ends move the epoch by 2, or by 0 in exact mode.
    rc.replay.cur_frame = &host.frame;
    const uint64_t epoch = rc.replay.set_epoch;
    replay::end_pass(true, replay::PassEnd::Other);
    replay::end_pass(false, replay::PassEnd::Compute);
    EXPECT_EQ(rc.replay.set_epoch, exact ? epoch : epoch + 2);
  }
}
TEST_F(ReplayFrame, AbPhasesMarkEachChangeAndTheProfileShowsEverySubmission) {
  const std::string path = "/tmp/replay_trace_" + std::to_string(getpid()) + ".txt";
  // Tracing is started in a child process, so its settings and trace state cannot leak into the
  // other tests.
  const zolt::test::ChildResult r = zolt::test::run_child(
      [&] {
        zolt::config_set("prof", "trace", path.c_str());
        zolt::config_set("prof", "trace_events", "100000");
        zolt::ft::start_from_config();
        zolt::config_set("nvn", "gpuperf_ab", "2");
        // Phases of two presents over 0 to 5 are off, on, off. A mark is written only when the
        // phase changes, so off carries presents 0 and 4 and on carries 2, while each of the six
        // submissions has its own begin event.
        for (uint64_t p = 0; p < 6; ++p) submit(p);
        // The trace file is polled for up to 50 waits of 100 ms, about five seconds, well inside
        // the child's limit of 20,000 ms.
        for (int i = 0; i < 50; ++i) {
          const auto events = trace_args(path);
          const auto on = events.find("gpuperf.on"), off = events.find("gpuperf.off"), begin = events.find("rp.begin");
          if (on != events.end() && off != events.end() && begin != events.end() && off->second.size() == 2 &&
              begin->second.size() == 6) {
            const bool args = on->second == std::vector<uint32_t>{2} && off->second == std::vector<uint32_t>{0, 4} &&
                              begin->second == std::vector<uint32_t>(6, 1);
            // Exit without running destructors or exit handlers, with a code that tells the parent
            // which step failed.
            std::_Exit(args ? 0 : 2);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::_Exit(3);
      },
      20000);
  std::remove(path.c_str());
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0) << "2: wrong arguments, 3: the marks never reached the trace";
}

TEST_F(ReplayFrame, EveryBeginNotesPresentsAndPlayForThePipelineGate) {
  // The latch count runs on across tests, so only its growth by one is checked.
  const uint64_t latches = pipeline::detail::gpl_notes().latches;
  submit(41);
  const pipeline::detail::GplNotes notes = pipeline::detail::gpl_notes();
  EXPECT_EQ(notes.presents, 41u);
  EXPECT_TRUE(notes.playing) << "the loading detector answers playing";
  EXPECT_EQ(notes.latches, latches + 1);
}

TEST_F(ReplayFrame, LogOnceLogsAKeyOnce) {
  zolt::test::LogCapture log;
  replay::log_once("k", "first words");
  replay::log_once("k", "second words");
  replay::log_once("other", "third words");
  EXPECT_EQ(log.count("first words"), 1u);
  EXPECT_EQ(log.count("second words"), 0u);
  EXPECT_EQ(log.count("third words"), 1u);
}

TEST_F(ReplayFrame, EveryBeginStartsTheDrawStateAfresh) {
  replay::RenderContext& rc = replay::render_context();
  submit(0);
  const uint64_t epoch = rc.replay.set_epoch;
  // Each field gets a value that begin must replace, so a reset that is left out shows up below.
  rc.replay.draw_dirty = 0;
  rc.replay.cur_topology = 3;
  rc.replay.restart_valid = true;
  rc.replay.dyn_cache.cull_mode.valid = true;
  rc.guest.window_origin = 9;
  replay::replay_begin_submit(host.frame);
  EXPECT_EQ(rc.replay.set_epoch, epoch + 1);
  EXPECT_EQ(rc.replay.draw_dirty, replay::kDrawDirtyAll);
  // The largest 32-bit signed value equals no real topology, so the first draw after a begin sets
  // its topology anew.
  EXPECT_EQ(rc.replay.cur_topology, 2147483647);
  EXPECT_FALSE(rc.replay.restart_valid);
  EXPECT_FALSE(rc.replay.dyn_cache.cull_mode.valid);
  EXPECT_EQ(rc.guest.window_origin, 0u) << "copied from the GPU core";
  replay::replay_end_submit(host.frame);
  EXPECT_EQ(rc.replay.set_epoch, epoch + 2) << "the end's pass end bumps it too";
}

}  // namespace
}  // namespace replaytest
