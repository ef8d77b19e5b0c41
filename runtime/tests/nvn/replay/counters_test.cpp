// Counter reports, barriers, fences, events and debug labels: report
// records read back from a pool, the values the CPU remembers for them,
// occlusion results across submissions, and the order fence and event
// fields are published in.
#include <atomic>
#include <thread>

#include "nvn/gpu/device_objects.h"
#include "nvn/replay/unsupported.h"
#include "ops_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;

namespace opstest {
namespace {

using zolt::nvn::gpu::Event;
using zolt::nvn::gpu::Sync;

class ReplayCounters : public OpsTest {
 protected:
  // Records that bind the target and the plain program's clear.
  CmdListBuilder start() {
    CmdListBuilder b;
    b.render_targets(1, {TargetBytes{target}}).clear_color(0, {0, 0, 0, 0});
    return b;
  }
  // Asks on the render thread, which owns the remembered values. Returns false, with no value to
  // use, when the CPU does not know the result.
  bool report(uint64_t address, uint64_t* out) {
    bool known = false;
    gpu::run_on_render_thread([&] { known = replay::report_counter(address, out); });
    return known;
  }
};

// The window runs from the counter's reset to its report. Direct draws give 3 * 6 / 3 = 6
// triangles on the CPU; an indirect draw's count lies in GPU-read memory, so a window holding one
// must be answered by a query.
TEST_F(ReplayCounters, PrimitivesAreCountedOnTheCpuUnlessTheWindowHoldsAnIndirectDraw) {
  rect_vertices(0, 0, 0, 16, 16, Rgba{255, 0, 0, 255});
  const uint64_t args = pool->address(0x8000);
  // Vertex count, instance count, first vertex and first instance: the same two triangles as a
  // direct draw of six vertices.
  const uint32_t indirect[4] = {6, 1, 0, 0};
  std::memcpy(pool->bytes() + 0x8000, indirect, sizeof indirect);
  const bool stats = dev().pipeline_statistics;
  struct Case {
    const char* name;
    bool indirect_in_window, indirect_after;
    uint64_t want;  // two triangles per six vertices
  } cases[] = {
      {"three direct draws", false, false, 6},
      {"an indirect draw in the window", true, false, 6},
      {"an indirect draw after the report", false, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.indirect_in_window && !stats) {
      ADD_FAILURE() << "lavapipe offers pipeline statistics queries";
      continue;
    }
    const uint64_t at = 0x9000;
    // Every case reports 6 to the same address, so the old record is overwritten first and cannot
    // pass for a new one.
    std::memset(pool->bytes() + at, 0xee, 16);
    uint64_t pending = 0;
    submission([&] {
      program();
      CmdListBuilder b = start();
      reset_counter(b, 13);
      if (c.indirect_in_window) {
        draw_indirect(b, kTriangles, args);
      } else {
        draw_arrays(b, kTriangles, 0, 6);
      }
      draw_arrays(b, kTriangles, 0, 6);
      draw_arrays(b, kTriangles, 0, 6);
      report_counter(b, 13, pool->address(at));
      if (c.indirect_after) draw_indirect(b, kTriangles, args);
      run(b);
      // Read while the submission is still being recorded, before the GPU can have written its
      // value. All ones marks a result that is still pending.
      pending = replay::render_context().replay.counter_values.at(pool->address(at));
    });
    EXPECT_EQ(read_u64(at), c.want);
    EXPECT_NE(read_u64(at + 8), 0u) << "a time stamp";
    EXPECT_EQ(pending, c.indirect_in_window ? ~0ull : c.want) << "the GPU value is pending until it lands";
    uint64_t known = 0;
    EXPECT_EQ(report(pool->address(at), &known), !c.indirect_in_window);
    if (!c.indirect_in_window) {
      EXPECT_EQ(known, c.want);
    }
  }
}

// The first submission ends with the window still open, so its samples must be carried over to the
// report in the second. The rectangle covers 32 * 16 = 512 pixels.
TEST_F(ReplayCounters, ASamplesPassedWindowOpenedInOneSubmissionIsReportedInTheNext) {
  rect_vertices(0, 0, 0, 32, 16, Rgba{255, 0, 0, 255});
  const uint64_t at = 0x9000;
  std::memset(pool->bytes() + at, 0xee, 16);
  submission([&] {
    program();
    CmdListBuilder b = start();
    reset_counter(b, 1);
    draw_arrays(b, kTriangles, 0, 6);
    run(b);
  });
  submission([&] {
    CmdListBuilder b;
    report_counter(b, 1, pool->address(at));
    run(b);
  });
  EXPECT_EQ(read_u64(at), 32u * 16u) << "one sample per covered pixel";
  EXPECT_NE(read_u64(at + 8), 0u);
}

TEST_F(ReplayCounters, CountersTheCpuAnswersAreReportedAndRemembered) {
  struct Case {
    const char* name;
    uint16_t op;
    uint32_t value;
    uint64_t want;
    uint64_t notes;
  } cases[] = {
      {"ReportValue 7", kReportValue, 7, 7, 0},
      {"time stamp counter", kReportCounter, 0, 0, 0},
      {"statistics counter 5", kReportCounter, 5, 1, 1},
  };
  uint64_t at = 0x9000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the total below counts only this case's notes.
    replay::detail::unsupported_reset();
    std::memset(pool->bytes() + at, 0xee, 16);
    submission([&] {
      CmdListBuilder b;
      b.record(c.op, Payload(16).u32(0, c.value).u64(8, pool->address(at)));
      run(b);
    });
    EXPECT_EQ(read_u64(at), c.want);
    // Starts at a value no case expects, so a call that claims success without writing it would
    // show.
    uint64_t known = 99;
    EXPECT_TRUE(report(pool->address(at), &known));
    EXPECT_EQ(known, c.want);
    EXPECT_EQ(replay::detail::unsupported_total(), c.notes);
    // The next record gets its own 16 bytes, so a value remembered for an earlier address cannot
    // answer for it.
    at += 16;
  }
}

TEST_F(ReplayCounters, BarriersLabelsAndFeedbackSlotsKeepTheirBounds) {
  replay::RenderContext& rc = replay::render_context();
  CmdShim shim(true);
  submission([&] {
    CmdListBuilder b;
    b.record(kBarrier, Payload(8));
    run(b);
  });
  EXPECT_EQ(shim.names(), "MemoryBarrier") << "no pass: one barrier now";

  shim.clear();
  submission([&] {
    CmdListBuilder b = start();
    b.record(kBarrier, Payload(8));
    run(b);
    // Checked inside the submission, while the pass is still open.
    EXPECT_TRUE(rc.replay.pass.open) << "the barrier waits for the pass end";
    EXPECT_EQ(rc.replay.barriers_kept_open, 1u);
  });

  shim.clear();
  submission([&] {
    CmdListBuilder b;
    const char text[] = "shadows";
    Payload push(8 + sizeof text);
    // The length at offset 4 leaves out the nul, 7 for this text, although the nul is copied too.
    push.u32(4, sizeof text - 1).put(8, text, sizeof text);
    // Pop, push, pop, pop: the depth goes 0, 1, 0, 0. The first and last pops have nothing to
    // close, so one end label is expected.
    b.record(kPopDebugGroup, Payload(8)).record(kPushDebugGroup, push).record(kPopDebugGroup, Payload(8));
    b.record(kPopDebugGroup, Payload(8));
    run(b);
    EXPECT_EQ(rc.replay.label_depth, 0);
  });
  if (dev().debug_utils) {
    EXPECT_EQ(shim.count("EndDebugUtilsLabelEXT"), 1u) << "unbalanced pops are dropped";
  }

  if (!dev().transform_feedback) return;
  submission([&] {
    CmdListBuilder b;
    // 256 addresses fill the slots; the 257th, 0x110000, clears them and takes slot 0, leaving a
    // single entry.
    for (uint64_t i = 0; i < 257; ++i) b.record(kBeginXfb, Payload(16).u64(8, 0x100000 + 0x100 * i));
    b.record(kEndXfb, Payload(16).u64(8, 0x100000));
    run(b);
    EXPECT_EQ(rc.replay.xfb_counter_slot, 0u) << "the 257th address starts the numbering again";
    EXPECT_EQ(rc.replay.xfb_slots.size(), 1u);
    EXPECT_FALSE(rc.replay.xfb_enabled);
  });
}

// Two adds in one submission must chain, 5 + 2 = 7 and then 7 + 3 = 10, although memory still
// holds 5 when the second is recorded.
TEST_F(ReplayCounters, AnAddingEventStartsFromTheValueItsLastSignalLeftOnItsWay) {
  auto event = zolt::nvn::gpu::make_ref<Event>();
  event->pool = Ref<zolt::nvn::gpu::MemoryPool>::share(&pool->pool());
  event->offset = 0x40;
  const uint32_t five = 5;
  std::memcpy(pool->bytes() + 0x40, &five, 4);
  auto signal = [&](CmdListBuilder& b, uint32_t mode, uint32_t value) {
    b.record(kSignalEvent, Payload(32).u64(0, reinterpret_cast<uint64_t>(event.get())).u32(8, mode).u32(20, value));
  };
  submission([&] {
    CmdListBuilder b;
    signal(b, 1, 2);
    signal(b, 1, 3);
    run(b);
  });
  uint32_t word;
  std::memcpy(&word, pool->bytes() + 0x40, 4);
  EXPECT_EQ(word, 10u) << "the second add starts from 7, not from the 5 still in memory";
  // Once landed, the guest's word counts again: the CPU may have set it.
  const uint32_t forty = 40;
  // With the earlier signals landed, the next add must read this word: 40 + 1 = 41, not 11 from
  // the remembered 10.
  std::memcpy(pool->bytes() + 0x40, &forty, 4);
  submission([&] {
    CmdListBuilder b;
    signal(b, 1, 1);
    run(b);
  });
  std::memcpy(&word, pool->bytes() + 0x40, 4);
  EXPECT_EQ(word, 41u);
}

// A game thread that sees the fence's flag sees its serial too.
TEST(ReplayFence, AWaiterThatSeesTheFlagSeesTheSerial) {
  replay::RenderContext& rc = replay::render_context();
  replaytest::reset_replay();
  replaytest::HostFrame host;
  constexpr int kRounds = 100000;
  // All made before the thread starts, so the waiter never reads the vector while it changes. Each
  // round has its own object and so its own flag.
  std::vector<std::unique_ptr<Sync>> syncs(kRounds);
  for (auto& s : syncs) s = std::make_unique<Sync>();
  std::atomic<int> wrong{0}, timeouts{0};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      Sync& s = *syncs[static_cast<size_t>(i)];
      int spins = 0;
      while (!s.fenced.load(std::memory_order_acquire)) {
        // Bounds the wait, so a flag that never comes ends the thread and the join still returns.
        if (++spins > 100000000) {
          timeouts.fetch_add(1);
          return;
        }
      }
      // The flag must be published after the serial. Were it the other way round, the waiter could
      // see the flag and still read an old serial here.
      if (s.serial.load(std::memory_order_acquire) != static_cast<uint64_t>(i) + 1) wrong.fetch_add(1);
    }
  });
  rc.replay.cur_frame = &host.frame;
  for (int i = 0; i < kRounds; ++i) {
    host.frame.serial = static_cast<uint64_t>(i) + 1;
    Payload p(16);
    p.u64(0, reinterpret_cast<uint64_t>(syncs[static_cast<size_t>(i)].get()));
    replay::do_fence_sync(p.bytes().data());
  }
  waiter.join();
  // The frame lives on this test's stack, so the shared replay state must not keep pointing at it.
  rc.replay.cur_frame = nullptr;
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace opstest
