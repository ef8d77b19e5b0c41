// The batching settings bring-up decides once: each raw value, its effect
// and the log line it writes.
#include <gtest/gtest.h>

#include "nvn/gpu/nvn_gpu.h"

namespace {

using zolt::nvn::gpu::detail::decide_batch;
using zolt::nvn::gpu::detail::decide_one_submit;

// Feeds raw setting strings to decide_batch and decide_one_submit and compares each field of the
// result, with no device involved. Both tests are tables, so a new rule is one more row, and
// SCOPED_TRACE names the row that fails. The two decisions are linked: poll flushing and merging
// into the present only take effect with frame batching, so the rows also cover settings that are
// valid but overruled. Log lines are compared word for word, so rewording one means changing its
// rows here.
TEST(GpuSettings, SubmitBatchAndPollFlushValues) {
  const struct {
    const char* batch;
    const char* poll;
    // Only "auto" rows set this: under Wine auto becomes frame batching, elsewhere a limit of 1.
    bool wine;
    // Numbers are clamped to 1 through 18: "-3" and the unreadable "x" give 1, "40" gives 18.
    // Frame batching also carries 18.
    uint32_t limit;
    bool frame;
    // 0 flushes at once, -1 defers to a wait, and a positive value is a delay capped at 50, so
    // "100" gives 50 and "-7" gives 0. Without frame batching it is 0 whatever was asked, as in
    // the "4" / "defer" row.
    int32_t poll_ms;
    const char* batch_line;
    const char* poll_line;
  } cases[] = {
      {"auto", "auto", false, 1, false, 0, "submit_batch 1 (auto, not Wine)", "poll_flush now (submit_batch is not frame)"},
      {"auto", "auto", true, 18, true, 0, "submit_batch frame (auto, Wine)", "poll_flush now"},
      {"0", "auto", false, 1, false, 0, "submit_batch 1 (0)", "poll_flush now (submit_batch is not frame)"},
      {"-3", "auto", false, 1, false, 0, "submit_batch 1 (-3)", "poll_flush now (submit_batch is not frame)"},
      {"x", "auto", false, 1, false, 0, "submit_batch 1 (x)", "poll_flush now (submit_batch is not frame)"},
      {"4", "auto", false, 4, false, 0, "submit_batch 4 (4)", "poll_flush now (submit_batch is not frame)"},
      {"40", "auto", false, 18, false, 0, "submit_batch 18 (40)", "poll_flush now (submit_batch is not frame)"},
      {"frame", "auto", false, 18, true, 0, "submit_batch frame (frame)", "poll_flush now"},
      {"frame", "100", false, 18, true, 50, "submit_batch frame (frame)", "poll_flush 50 ms"},
      {"frame", "5", false, 18, true, 5, "submit_batch frame (frame)", "poll_flush 5 ms"},
      {"frame", "defer", false, 18, true, -1, "submit_batch frame (frame)", "poll_flush defer"},
      {"frame", "now", false, 18, true, 0, "submit_batch frame (frame)", "poll_flush now"},
      {"frame", "-7", false, 18, true, 0, "submit_batch frame (frame)", "poll_flush now"},
      {"4", "defer", false, 4, false, 0, "submit_batch 4 (4)", "poll_flush now (submit_batch is not frame)"},
      {"1", "20", false, 1, false, 0, "submit_batch 1 (1)", "poll_flush now (submit_batch is not frame)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.batch) + " / " + c.poll + (c.wine ? " under Wine" : ""));
    const auto s = decide_batch(c.batch, c.poll, c.wine);
    EXPECT_EQ(s.batch_limit, c.limit);
    EXPECT_EQ(s.frame_batch, c.frame);
    EXPECT_EQ(s.poll_flush_ms, c.poll_ms);
    EXPECT_EQ(s.batch_line, c.batch_line);
    EXPECT_EQ(s.poll_line, c.poll_line);
  }
}

TEST(GpuSettings, OneSubmitNeedsFrameBatchAndASubmitThread) {
  const struct {
    const char* raw;
    int64_t hold_ms;
    bool frame;
    bool thread;
    bool wine;
    // 0 is off, 1 is on with the merged work in a single VkSubmitInfo2, and 2 is split, where it
    // keeps its own.
    int32_t value;
    // The hold is capped at 50 ms before conversion: 500 becomes 50000000 ns and 7 becomes
    // 7000000. It is 0 in the rows where the feature ends up off.
    int64_t hold_ns;
    // Set when an explicit request cannot take effect; "auto" in the same position turns off
    // without a warning.
    bool warn;
    const char* line;
  } cases[] = {
      {"auto", 0, false, false, false, 0, 0, false, "one_submit off (auto, no frame batch or no submit thread)"},
      {"auto", 0, true, true, false, 0, 0, false, "one_submit off (auto, not Wine)"},
      {"auto", 0, true, true, true, 1, 0, false,
       "one_submit on (auto): batch flushes still queued at the present go in its vkQueueSubmit2 (one VkSubmitInfo2), "
       "hold 0 ms"},
      {"split", 0, true, false, false, 0, 0, true,
       "one_submit split: no effect without submit_batch = frame and submit_thread on"},
      {"on", 500, true, true, false, 1, 50000000, false,
       "one_submit on (on): batch flushes still queued at the present go in its vkQueueSubmit2 (one VkSubmitInfo2), "
       "hold 50 ms"},
      {"split", 7, true, true, false, 2, 7000000, false,
       "one_submit split (split): batch flushes still queued at the present go in its vkQueueSubmit2 (own "
       "VkSubmitInfo2), hold 7 ms"},
      {"off", -4, true, true, false, 0, 0, false, "one_submit off (off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto s = decide_one_submit(c.raw, c.hold_ms, c.frame, c.thread, c.wine);
    EXPECT_EQ(s.one_submit, c.value);
    EXPECT_EQ(s.hold_ns, c.hold_ns);
    EXPECT_EQ(s.warn, c.warn);
    EXPECT_EQ(s.line, c.line);
  }
}

}  // namespace
