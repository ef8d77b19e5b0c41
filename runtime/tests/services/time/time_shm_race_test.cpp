// A reader following the counter protocol never sees a half-written block
// while a writer rewrites it in a loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "services/time/shm_blocks.h"

namespace {

using namespace zolt::services::timesvc;

TEST(TimeShm, ReaderNeverSeesATornBlock) {
  alignas(8) static uint8_t shm[4096] = {};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // A block gets the same number in all its words, so two different words in one read mean that
    // it mixed two updates.
    for (uint64_t i = 1; i <= 200000; ++i) {
      uint64_t game[4] = {i, i, i, i};
      write_block(shm, kGameClockBlock, game);
      uint64_t adjustment[7] = {i, i, i, i, i, i, i};
      write_block(shm, kAdjustmentBlock, adjustment);
    }
    done = true;
  });
  uint64_t reads = 0, last = 0;
  // The second condition forces at least one read even if the writer finishes before this loop
  // starts.
  while (!done.load() || reads == 0) {
    uint64_t game[4];
    read_block(shm, kGameClockBlock, game);
    ASSERT_TRUE(game[0] == game[1] && game[1] == game[2] && game[2] == game[3]) << game[0] << " " << game[3];
    // Successive reads may repeat a value but must not return an older one.
    ASSERT_GE(game[0], last) << "went back";
    last = game[0];
    uint64_t adjustment[7];
    read_block(shm, kAdjustmentBlock, adjustment);
    for (uint64_t w : adjustment) ASSERT_EQ(w, adjustment[0]);
    ++reads;
  }
  // The counter is read directly below, so the writer has to be finished first.
  writer.join();
  uint32_t counter;
  std::memcpy(&counter, shm + kGameClockBlock.counter, 4);
  EXPECT_EQ(counter, 200000u) << "one step per update";
}

}  // namespace
