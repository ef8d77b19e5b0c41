// The list of destroyed handles that what keeps descriptor sets reads:
// nothing is kept unwatched, every handle noted while watched comes out
// once, and a list that overflowed says any handle may have died.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nvn/gpu/nvn_gpu.h"

namespace {

namespace gpu = zolt::nvn::gpu;

class HandleDeaths : public ::testing::Test {
 protected:
  void TearDown() override { gpu::watch_destroyed(false); }
};

TEST_F(HandleDeaths, OnlyHandlesNotedWhileWatchedComeOutAndEachOnce) {
  std::vector<uint64_t> dead;
  const uint64_t before = gpu::destroyed_noted();
  gpu::note_destroyed_handle(0x10);
  EXPECT_EQ(gpu::destroyed_noted(), before) << "unwatched, nothing is kept";
  gpu::watch_destroyed(true);
  gpu::note_destroyed_handle(0);  // no object
  gpu::note_destroyed(std::vector<uint64_t>{0x20, 0x30});
  EXPECT_EQ(gpu::destroyed_noted(), before + 2);
  EXPECT_TRUE(gpu::take_destroyed(&dead));
  EXPECT_EQ(dead, (std::vector<uint64_t>{0x20, 0x30}));
  EXPECT_TRUE(gpu::take_destroyed(&dead));
  EXPECT_TRUE(dead.empty());
}

TEST_F(HandleDeaths, AListPastItsLengthSaysAnyHandleMayHaveDied) {
  gpu::watch_destroyed(true);
  std::vector<uint64_t> dead;
  for (uint64_t h = 1; h <= 65537; ++h) gpu::note_destroyed_handle(h);
  EXPECT_FALSE(gpu::take_destroyed(&dead));
  gpu::note_destroyed_handle(7);
  EXPECT_TRUE(gpu::take_destroyed(&dead)) << "the next list is whole again";
  EXPECT_EQ(dead, (std::vector<uint64_t>{7}));
}

TEST_F(HandleDeaths, WatchingEndsWithAnEmptyList) {
  gpu::watch_destroyed(true);
  gpu::note_destroyed_handle(5);
  gpu::watch_destroyed(false);
  gpu::watch_destroyed(true);
  std::vector<uint64_t> dead;
  EXPECT_TRUE(gpu::take_destroyed(&dead));
  EXPECT_TRUE(dead.empty());
}

}  // namespace
